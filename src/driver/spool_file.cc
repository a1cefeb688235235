#include "driver/spool_file.h"

#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "driver/fatal.h"

char spool_path[] = "/tmp/skerlaXXXXXX";
std::FILE* spool_file = nullptr;
int spool_fd = -1;

void create_spool() {
  int fd = mkostemp(spool_path, O_CLOEXEC);
  if (fd < 0)
    fatal(EX_TEMPFAIL, "skerla: error writing temp file:\n%s\n",
          std::strerror(errno));
  // From here on the post lives only as long as a descriptor holds it.
  unlink(spool_path);
  spool_fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  spool_file = spool_fd < 0 ? nullptr : fdopen(fd, "w+");
  if (!spool_file) {
    int error = errno;
    close(fd);
    fatal(EX_TEMPFAIL, "skerla: error writing temp file:\n%s\n",
          std::strerror(error));
  }
}

void close_spool_stream() {
  if (spool_file) std::fclose(spool_file);
  spool_file = nullptr;
}
