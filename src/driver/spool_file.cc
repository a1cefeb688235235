#include "driver/spool_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "driver/fatal.h"

char spool_path[] = "/tmp/skerlaXXXXXX";
std::FILE* spool_file = nullptr;
int spool_fd = -1;

namespace {

struct sigaction file_size_action_before;

}  // namespace

void create_spool() {
  // A file-size limit (ulimit -f) would kill the run half-way through the
  // spool; ignored, it is a write error like a full disk, and the MTA is
  // told 75. Only while the spool is written: the MTA's sendmail, started
  // later, gets the disposition we were given.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &file_size_action_before);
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

std::int64_t spool_size() {
  struct stat status;
  return fstat(spool_fd, &status) == 0 ? status.st_size : -1;
}

void close_spool_stream() {
  if (spool_file) {
    std::fclose(spool_file);
    sigaction(SIGXFSZ, &file_size_action_before, nullptr);
  }
  spool_file = nullptr;
}
