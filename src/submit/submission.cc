#include "submit/submission.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/run_settings.h"
#include "driver/short_copy.h"
#include "driver/spool_file.h"
#include "submit/dot_stuffing.h"
#include "submit/failure_reasons.h"
#include "submit/reply_rules.h"
#include "submit/smtp_replies.h"

extern char** environ;

bool strict_dialogue = false;

namespace {

constexpr std::size_t command_buffer_bytes = 32768;
constexpr std::size_t output_buffer_bytes = 65536;
constexpr std::size_t direct_write_bytes = 16384;  // larger spans skip the copy
constexpr std::size_t spool_block_bytes = 1 << 18;
// A multiple of the page size; fewer, larger mappings cost less per
// envelope, and the window bounds the memory a large post takes.
constexpr std::size_t spool_window_bytes = 2 << 20;
constexpr int fixed_replies = 4;  // greeting, HELO, ONEX, MAIL

}  // namespace

struct submission {
  int fd;               // pipe to the child, standard error with -debug, or -1
  pid_t child;          // 0 when no child runs
  bool strict;          // CR LF, and HELO's answer awaited
  bool last_was_cr;     // for CR LF: the byte before the next one written
  int write_error;      // first failed write into the pipe; later writes dropped
  bool timed_out;       // the child was ended for making no progress
  int timeout_ms;       // the limit that ran out
  bool in_message;      // the message is going out: its own limit applies
  reply_reader replies;
  // What the answers said so far.
  int answered;         // complete replies judged
  int recipients;       // RCPT lines written
  bool data_written, message_written, quit_written;
  bool data_accepted, handed_over, failed;
  envelope_fate fate;
  std::uint32_t reason;
  bool dialogue_refused;
  std::vector<recipient_refusal> refused;
  std::size_t used;
  char buffer[output_buffer_bytes];
};

namespace {

submission the_submission;

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// phase_of - which command the n-th answer (from 0) belongs to. Answers come
// in the order the commands went out; one beyond them is unasked for.
bool phase_of(const submission& s, int n, smtp_phase& phase) {
  static constexpr smtp_phase fixed[fixed_replies] = {smtp_phase::greeting, smtp_phase::helo,
                                                      smtp_phase::onex, smtp_phase::mail};
  if (n < fixed_replies) {
    phase = fixed[n];
    return true;
  }
  n -= fixed_replies;
  if (n < s.recipients) return phase = smtp_phase::rcpt, true;
  n -= s.recipients;
  if (n == 0) return s.data_written && (phase = smtp_phase::data, true);
  if (n == 1 && s.message_written) return phase = smtp_phase::end_of_data, true;
  if (n == (s.message_written ? 2 : 1) && s.quit_written) return phase = smtp_phase::quit, true;
  return false;
}

void fail_envelope(submission& s, envelope_fate fate, std::uint32_t reason) {
  if (s.failed || s.handed_over) return;
  s.failed = true;
  s.fate = fate;
  s.reason = reason;
}

// judge - one answer, by the table in reply_rules.cc.
void judge(void* context, const smtp_reply& reply) {
  submission& s = *static_cast<submission*>(context);
  int n = s.answered++;
  std::string status = enhanced_status(reply);
  // "Other or undefined protocol status": the MTA refuses the form of the
  // dialogue, not the mail.
  if (status == "5.5.0" || status == "4.5.0") s.dialogue_refused = true;
  if (s.failed || s.handed_over) return;  // nothing after that changes the outcome
  smtp_phase phase;
  if (!phase_of(s, n, phase)) {
    // Unasked for: a server closing the session ("421 shutting down").
    if (reply.code >= 400)
      fail_envelope(s, reply.code >= 500 ? envelope_fate::failed_for_good
                                         : envelope_fate::failed_for_now,
                    reason_from_reply(reply));
    return;
  }
  reply_verdict verdict = judge_reply(phase, reply.code);
  if (verdict == reply_verdict::ignored) return;
  if (verdict == reply_verdict::accepted) {
    if (phase == smtp_phase::data) s.data_accepted = true;
    if (phase == smtp_phase::end_of_data) s.handed_over = true;
    return;
  }
  bool for_good = verdict == reply_verdict::failed_for_good;
  if (phase_failure_scope(phase) == failure_scope::recipient) {
    s.refused.push_back({n - fixed_replies, reply.code, for_good, reason_from_reply(reply)});
    return;
  }
  fail_envelope(s, for_good ? envelope_fate::failed_for_good : envelope_fate::failed_for_now,
                reason_from_reply(reply));
}

void stop_reading_replies(submission& s) {
  if (s.replies.fd >= 0) close(s.replies.fd);
  s.replies.fd = -1;
}

void read_some_replies(submission& s) {
  if (s.replies.fd >= 0 && read_replies(s.replies, judge, &s) == 0) stop_reading_replies(s);
}

// end_child - a child that made no progress within its limit: TERM, then
// KILL, to its whole process group (the shell and the MTA's program).
void end_child(submission& s, int limit_ms) {
  if (s.timed_out || !s.child) return;
  s.timed_out = true;
  s.timeout_ms = limit_ms;
  kill(-s.child, SIGTERM);
  long long deadline = now_ms() + limits.kill_grace_ms;
  int status;
  while (now_ms() < deadline && waitpid(s.child, &status, WNOHANG) == 0) {
    timespec nap{0, 20 * 1000000};
    nanosleep(&nap, nullptr);
  }
  kill(-s.child, SIGKILL);
  if (s.fd >= 0 && s.fd != 2) close(s.fd);
  s.fd = -1;
  s.write_error = ETIMEDOUT;
  stop_reading_replies(s);
}

int current_limit(const submission& s) {
  return s.in_message ? limits.data_block_ms : limits.command_ms;
}

// wait_for_child - until the pipe takes more (want_write) or an answer comes;
// meanwhile answers are read and judged, so a child blocked on writing them
// never stalls the dialogue. False when the limit ran out: the child is ended.
bool wait_for_child(submission& s, bool want_write, int limit_ms) {
  pollfd watch[2] = {{s.replies.fd, POLLIN, 0}, {want_write ? s.fd : -1, POLLOUT, 0}};
  int ready;
  do ready = poll(watch, 2, limit_ms);
  while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    end_child(s, limit_ms);
    return false;
  }
  if (ready > 0 && watch[0].revents) read_some_replies(s);
  return true;
}

// write_some - one write of the pieces, waiting while the pipe is full.
ssize_t write_some(submission& s, const iovec* pieces, int count) {
  for (;;) {
    ssize_t wrote = writev(s.fd, pieces, count);
    if (wrote >= 0 || errno == EINTR) return wrote < 0 ? 0 : wrote;
    if (errno != EAGAIN) return -1;
    if (!wait_for_child(s, true, current_limit(s))) return -1;
  }
}

// write_pieces - all of them, in order; the first failed write is kept and
// everything after it is dropped.
void write_pieces(submission& s, iovec* next, int left) {
  while (left > 0 && s.fd >= 0 && !s.write_error) {
    ssize_t wrote = write_some(s, next, left);
    if (wrote < 0) {
      if (!s.write_error) s.write_error = errno;
      return;
    }
    for (; left > 0 && static_cast<std::size_t>(wrote) >= next->iov_len; --left, ++next)
      wrote -= static_cast<ssize_t>(next->iov_len);
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + wrote;
      next->iov_len -= static_cast<std::size_t>(wrote);
    }
  }
}

void write_all(submission& s, const char* data, std::size_t length) {
  iovec piece{const_cast<char*>(data), length};
  write_pieces(s, &piece, 1);
}

void flush(submission& s) {
  write_all(s, s.buffer, s.used);
  s.used = 0;
}

void put_plain(submission& s, const char* data, std::size_t length) {
  if (length > sizeof s.buffer - s.used) flush(s);
  if (length >= direct_write_bytes) {
    flush(s);
    write_all(s, data, length);
    return;
  }
  std::memcpy(s.buffer + s.used, data, length);
  s.used += length;
}

// put_strict - the same bytes with every bare LF written as CR LF.
void put_strict(submission& s, const char* data, std::size_t length) {
  const char* end = data + length;
  while (data < end) {
    auto* lf = static_cast<const char*>(std::memchr(data, '\n', end - data));
    const char* stop = lf ? lf : end;
    if (stop > data) {
      put_plain(s, data, stop - data);
      s.last_was_cr = stop[-1] == '\r';
    }
    if (!lf) break;
    put_plain(s, s.last_was_cr ? "\n" : "\r\n", s.last_was_cr ? 1 : 2);
    s.last_was_cr = false;
    data = lf + 1;
  }
}

// put - buffer small pieces; hand large spans of the spool straight to write.
void put(submission& s, const char* data, std::size_t length) {
  if (s.strict)
    put_strict(s, data, length);
  else
    put_plain(s, data, length);
}

// gathered_write - pieces of one block handed to writev together.
struct gathered_write {
  static constexpr int most_pieces = 256;
  submission& s;
  iovec pieces[most_pieces] = {};
  int count = 0;

  void add(const char* data, std::size_t length) {
    if (count == most_pieces) send();
    pieces[count++] = iovec{const_cast<char*>(data), length};
  }

  void send() {
    write_pieces(s, pieces, count);
    count = 0;
  }
};

// start_child - "<sendmail> -bs <flags>" run by the shell, as popen would,
// with a pipe to its standard input and one from its standard output, in a
// process group of its own so that a child past its limit can be ended
// whole. Both of our ends are non-blocking. False, with errno set, when the
// child cannot be started.
bool start_child(submission& s) {
  // The administrator's flags may be long; the command is cut here, once,
  // to what the buffer holds.
  char command[command_buffer_bytes];
  std::snprintf(command, sizeof command, "%s -bs %s", sendmail_program,
                settings.sendmail_flags);

  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    int error = errno;
    close(to_child[0]);
    close(to_child[1]);
    errno = error;
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // Its complaints come back with its answers, never to our standard error,
  // which the MTA may limit; the last one explains a child that never answered.
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 2);
  posix_spawnattr_init(&attributes);
  // SIGPIPE and SIGXFSZ are ignored here; the MTA gets the defaults back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  char shell_name[] = "sh", dash_c[] = "-c";
  char* argv[] = {shell_name, dash_c, command, nullptr};
  int error = posix_spawn(&s.child, "/bin/sh", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(to_child[0]);
  close(from_child[1]);
  if (error != 0) {
    close(to_child[1]);
    close(from_child[0]);
    s.child = 0;
    errno = error;
    return false;
  }
  fcntl(to_child[1], F_SETFL, O_NONBLOCK);
  fcntl(from_child[0], F_SETFL, O_NONBLOCK);
  s.fd = to_child[1];
  reset_reply_reader(s.replies, from_child[0]);
  return true;
}

// await_answers - until `count` answers are in, the envelope has failed, or
// the child fell silent for the limit or ended. Everything written so far
// goes out first.
void await_answers(submission& s, int count, int limit_ms) {
  flush(s);
  while (s.answered < count && !s.failed && s.replies.fd >= 0)
    if (!wait_for_child(s, false, limit_ms)) break;
}

// no_reply_reason - the child ended or fell silent before its answer.
std::uint32_t no_reply_reason(const submission& s, int status) {
  smtp_phase phase = smtp_phase::quit;  // unless an answer is owed to another
  phase_of(s, s.answered, phase);
  char how[64];
  if (s.timed_out)
    std::snprintf(how, sizeof how, "timed out after %d seconds", s.timeout_ms / 1000);
  else if (WIFSIGNALED(status))
    std::snprintf(how, sizeof how, "killed by signal %d", WTERMSIG(status));
  else if (WIFEXITED(status) && WEXITSTATUS(status) > 128 && WEXITSTATUS(status) - 128 < NSIG)
    // The shell tells of a program killed by signal N with 128 + N.
    std::snprintf(how, sizeof how, "killed by signal %d", WEXITSTATUS(status) - 128);
  else
    std::snprintf(how, sizeof how, "exit status %d", WIFEXITED(status) ? WEXITSTATUS(status) : 0);
  std::string text = std::string("no reply to ") + phase_name(phase) + " (" + how;
  if (s.replies.other[0]) text += std::string("; sendmail said: ") + s.replies.other;
  return reason_without_reply(text + ")", "4.4.2");
}

// child_exited - whether the child has ended, waiting at most `ms` for it.
// A descriptor for the process lets the wait have a limit; where the
// system has none, short naps do.
bool child_exited(submission& s, int& status, int ms) {
  auto reaped = [&s, &status] {
    pid_t got = waitpid(s.child, &status, WNOHANG);
    return got == s.child || (got < 0 && errno != EINTR);
  };
  if (reaped()) return true;
  static bool process_fd_missing = false;
  int process = process_fd_missing ? -1 : static_cast<int>(syscall(SYS_pidfd_open, s.child, 0));
  if (process >= 0) {
    pollfd watch{process, POLLIN, 0};
    while (poll(&watch, 1, ms) < 0 && errno == EINTR) {
    }
    close(process);
  } else {
    process_fd_missing = true;
    timespec nap{0, std::min(ms, 10) * 1000000L};
    nanosleep(&nap, nullptr);
  }
  return reaped();
}

// finish_child - after QUIT: read what is still owed, until the child ends
// its output and has exited, or makes no progress within the limit.
int finish_child(submission& s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  int status = 0;
  bool reaped = false;
  int limit = s.message_written && !s.handed_over && !s.failed ? limits.end_of_data_ms
                                                                : limits.command_ms;
  long long deadline = now_ms() + limit;
  while (!reaped && !s.timed_out) {
    long long left = deadline - now_ms();
    if (left <= 0) {
      end_child(s, limit);
      break;
    }
    if (s.replies.fd >= 0) {
      pollfd watch{s.replies.fd, POLLIN, 0};
      int ready = poll(&watch, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (ready > 0) {
        read_some_replies(s);
        deadline = now_ms() + limit;
      } else if (ready == 0) {
        reaped = child_exited(s, status, 0);
      }
    } else {
      reaped = child_exited(s, status, static_cast<int>(left));
    }
  }
  if (!reaped)
    while (waitpid(s.child, &status, 0) < 0 && errno == EINTR) {
    }
  // What a finished child left in the pipe is still read, unwaited.
  while (s.replies.fd >= 0 && read_replies(s.replies, judge, &s) == 1) {
  }
  stop_reading_replies(s);
  return status;
}

// write_stuffed_chunk - one chunk of the spool, stuffed; returns whether it
// ended in LF, the only state carried from one chunk to the next. A small
// post, the common case, joins the commands in the buffer, so the whole
// envelope goes out in one write (stuffing adds at most half again). A
// larger chunk goes out in one gathered write straight from where it lies,
// after what the command buffer holds.
bool write_stuffed_chunk(submission& s, const char* chunk, std::size_t length,
                         bool at_line_start) {
  if (s.strict)
    return for_each_stuffed_piece(chunk, length, at_line_start,
                                  [&s](const char* piece, std::size_t piece_length) {
                                    put_strict(s, piece, piece_length);
                                  });
  if (length <= direct_write_bytes && length + length / 2 + 1 <= sizeof s.buffer - s.used) {
    return for_each_stuffed_piece(chunk, length, at_line_start,
                                  [&s](const char* piece, std::size_t piece_length) {
                                    std::memcpy(s.buffer + s.used, piece, piece_length);
                                    s.used += piece_length;
                                  });
  }
  gathered_write pieces{s};
  if (s.used) pieces.add(s.buffer, s.used);
  bool ends_line = for_each_stuffed_piece(
      chunk, length, at_line_start,
      [&pieces](const char* piece, std::size_t piece_length) { pieces.add(piece, piece_length); });
  pieces.send();
  s.used = 0;
  return ends_line;
}

void spool_unreadable(submission& s) {
  fail_envelope(s, envelope_fate::failed_for_now,
                reason_without_reply(std::string("can't read the spool (") +
                                         std::strerror(errno) + ")",
                                     "4.3.0"));
}

}  // namespace

submission* open_submission(const char* sender) {
  submission& s = the_submission;
  s.fd = 2;
  s.child = 0;
  s.strict = strict_dialogue && !settings.debug;
  s.last_was_cr = false;
  s.write_error = 0;
  s.timed_out = false;
  s.timeout_ms = 0;
  s.in_message = false;
  s.replies = reply_reader{};
  s.answered = s.recipients = 0;
  s.data_written = s.message_written = s.quit_written = false;
  s.data_accepted = s.handed_over = s.failed = false;
  s.fate = envelope_fate::failed_for_now;
  s.reason = 0;
  s.dialogue_refused = false;
  s.refused.clear();
  s.used = 0;
  if (!settings.debug) {
    s.fd = -1;
    if (!start_child(s)) {
      fail_envelope(s, envelope_fate::failed_for_now,
                    reason_without_reply(std::string("can't open pipe to sendmail: ") +
                                             std::strerror(errno),
                                         "4.3.0"));
      s.write_error = errno ? errno : EPIPE;
    }
  }
  if (s.strict) {
    await_answers(s, 1, limits.command_ms);
    write_text(&s, "HELO localhost\n");
    await_answers(s, 2, limits.command_ms);
    write_text(&s, "ONEX\n");
    await_answers(s, 3, limits.command_ms);
    write_text(&s, "MAIL FROM:<");
  } else {
    write_text(&s, "HELO localhost\nONEX\nMAIL FROM:<");
  }
  write_text(&s, sender);
  write_text(&s, ">\n");
  if (s.strict) await_answers(s, fixed_replies, limits.command_ms);
  return &s;
}

void write_text(submission* s, std::string_view text) {
  put(*s, text.data(), text.size());
}

namespace {

// One line per subscriber, composed in the buffer with a single check
// straight from where its parts lie; `at` is 0 or 1, for an address built
// of a local part and a domain.
void put_recipient(submission& s, std::string_view address, std::size_t at,
                   std::string_view domain) {
  constexpr std::string_view open = "RCPT TO:<", close = ">\n";
  std::size_t length = open.size() + address.size() + at + domain.size() + close.size();
  ++s.recipients;
  if (length > sizeof s.buffer - s.used) flush(s);
  if (length > sizeof s.buffer || s.strict) {
    put(s, open.data(), open.size());
    put(s, address.data(), address.size());
    put(s, "@", at);
    put(s, domain.data(), domain.size());
    put(s, close.data(), close.size());
    if (s.strict) await_answers(s, fixed_replies + s.recipients, limits.command_ms);
    return;
  }
  char* out = s.buffer + s.used;
  std::memcpy(out, open.data(), open.size());
  out += open.size();
  copy_short(out, address.data(), address.size());
  out += address.size();
  *out = '@';  // overwritten by what follows when there is no domain
  out += at;
  copy_short(out, domain.data(), domain.size());
  out += domain.size();
  std::memcpy(out, close.data(), close.size());
  s.used += length;
}

}  // namespace

void write_recipient(submission* s, std::string_view address) {
  put_recipient(*s, address, 0, "");
}

void write_recipient_at(submission* s, std::string_view local_part, std::string_view domain) {
  put_recipient(*s, local_part, 1, domain);
}

// A small spool, as most posts are, is read in one call. A larger one is
// mapped a window at a time, which spares copying every byte once more for
// every envelope; where mapping fails, reading goes on. Every read names
// its offset, so nothing else that reads the spool is disturbed.
bool write_stuffed_spool(submission* s, std::int64_t from, std::int64_t to) {
  static char block[spool_block_bytes];
  bool at_line_start = true;
  std::int64_t offset = from;
  s->in_message = true;
  while (offset < to && !s->failed) {
    std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(to - offset, sizeof block));
    bool aligned = offset % static_cast<std::int64_t>(spool_block_bytes) == 0;
    if (offset > from && aligned && to - offset >= static_cast<std::int64_t>(spool_block_bytes)) {
      std::size_t length =
          static_cast<std::size_t>(std::min<std::int64_t>(spool_window_bytes, to - offset));
      void* window = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, spool_fd, offset);
      if (window != MAP_FAILED) {
        at_line_start = write_stuffed_chunk(*s, static_cast<const char*>(window), length,
                                            at_line_start);
        munmap(window, length);
        offset += static_cast<std::int64_t>(length);
        continue;
      }
    }
    ssize_t got = pread(spool_fd, block, wanted, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // shorter than it was: not the whole post
      // Without its final stop the MTA drops the transaction: a message
      // cut short must not go out as if whole.
      spool_unreadable(*s);
      s->in_message = false;
      return false;
    }
    at_line_start = write_stuffed_chunk(*s, block, static_cast<std::size_t>(got), at_line_start);
    offset += got;
  }
  if (!at_line_start) put(*s, "\n", 1);
  s->in_message = false;
  return !s->failed;
}

bool start_data(submission* s) {
  write_text(s, "DATA\n");
  s->data_written = true;
  if (settings.debug) return true;
  // The message waits for the answer: after a refused DATA the MTA would
  // read its lines as commands.
  await_answers(*s, fixed_replies + s->recipients + 1, limits.command_ms);
  return s->data_accepted && !s->failed;
}

void end_data(submission* s) {
  write_text(s, ".\n");
  s->message_written = true;
  if (s->strict)
    await_answers(*s, fixed_replies + s->recipients + 2, limits.end_of_data_ms);
}

void send_spool_data(submission* s) {
  if (start_data(s) && write_stuffed_spool(s, 0, spool_size())) end_data(s);
}

submission_outcome close_submission(submission* s) {
  write_text(s, "QUIT\n");
  s->quit_written = true;
  flush(*s);
  if (settings.debug) return {envelope_fate::handed_over, 0, &s->refused, false};
  int status = s->child ? finish_child(*s) : 0;
  if (!s->handed_over && !s->failed)
    fail_envelope(*s, envelope_fate::failed_for_now, no_reply_reason(*s, status));
  if (s->handed_over) return {envelope_fate::handed_over, 0, &s->refused, s->dialogue_refused};
  return {s->fate, s->reason, &s->refused, s->dialogue_refused};
}
