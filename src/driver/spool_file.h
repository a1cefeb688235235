// spool_file.h - the temporary file that holds the rewritten message.
//   spool_path      "/tmp/skerlaXXXXXX", made unique in place by create_spool;
//                   the file has that name only for an instant
//   spool_file      read-write stream the intake writes the message through
//   spool_fd        the file's descriptor, open for the whole run; every
//                   reader takes it at explicit offsets (pread, mmap), so no
//                   reader disturbs another
//   create_spool()  mkstemp (owner-only, close-on-exec), unlink at once, and
//                   open the stream; exits EX_TEMPFAIL "skerla: error writing
//                   temp file:\n%s\n". SIGXFSZ is ignored from here on, so
//                   a file-size limit makes a write error, not a killed run
//   close_spool_stream()  flush and close the writing stream; spool_fd stays;
//                   SIGXFSZ as it was before create_spool
//   spool_size()    its size in bytes, or -1 when it cannot be taken
// The file has no name once created, so nothing of a post stays on disk
// however the run ends: exit, signal or crash.
#pragma once

#include <cstdint>
#include <cstdio>

extern char spool_path[];
extern std::FILE* spool_file;
extern int spool_fd;

void create_spool();
void close_spool_stream();
std::int64_t spool_size();
