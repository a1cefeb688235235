// fake_sendmail.cc - a stand-in for `sendmail -bs` in tests and benchmarks.
// Answers the dialogue on standard output as an SMTP server would (220, 250,
// 500 for ONEX, 354, 221) and reads everything it is given. Like a real MTA
// serving pipelined commands (Exim's -bs does so), it gathers its answers
// while more input is at hand and writes them when it must wait for input.
// From the environment:
//   FAKE_SENDMAIL_LOG    append "=== sendmail <args>\n" and the bytes received;
//                        $LOG.count counts the invocations, $LOG.delivered
//                        gets every recipient of a transaction whose "." was
//                        answered 2xx, one a line; $LOG.seen is greylist's
//   FAKE_SENDMAIL_MODES  comma list, one mode per invocation in order (counted
//                        in $LOG.count); missing ones are "ok"
//   FAKE_SENDMAIL_ALL    a mode applied to every invocation as well
// A mode is a '+'-joined list of directives (no ',' or '+' in their texts):
//   ok                   the plain dialogue
//   exit=N               exit status N after the session
//   signal=N             raise signal N after 4096 bytes of input
//   refuse               550 to every RCPT (so DATA gets 554)
//   early                exit 0 at once, reading nothing
//   mail=R data=R dot=R  reply R to MAIL, DATA, the final "."; R is a code with
//                        optional text ("552 5.3.4 message too big"); a bare
//                        code gets a text of its class
//   greeting=R           R as the greeting; after a 421 it ends the session
//                        at once, after another refusal it answers every
//                        command but QUIT with 503
//   rcpt=ADDR:R          reply R to RCPT TO:<ADDR> (repeatable); ADDR "*x"
//                        names every address ending in x; "{}" in R stands
//                        for the address
//   rcptmax=N            452 4.5.3 to the RCPTs after the Nth of a transaction
//   silent=POINT         no reply from POINT on (greeting, helo, mail, rcpt,
//                        data, dot); reads to its end, then sleeps until killed
//   stopread=N           stops reading after N bytes (replies owed so far
//                        written), then sleeps until killed
//   ignoreterm           SIGTERM ignored: only a KILL ends its sleep
//   wrapper              dated log lines (digits first, no replies) before
//                        the greeting and among the replies
//   multiline            multi-line replies to HELO, MAIL and RCPT, with
//                        CR LF and LF line ends
//   greylist             451 4.7.1 to an address the first time any
//                        invocation of the run sees it in a RCPT
//   strict8              as Sendmail 8.17 of Debian 12: a command pipelined
//                        after HELO gets 554 5.5.0 and every later one 550
//                        5.0.0; a message line ending in a bare LF gets 421
//                        4.5.0 and the session ends
//   lockstep             as Postfix's -bs run by its own user: a command
//                        with more input already at hand gets 554 5.5.0
//                        and the session ends
// A sleeping stand-in ends itself once its parent is gone (unless it
// ignores SIGTERM), or after two minutes, so that no test leaves one behind.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

enum point { nowhere, at_greeting, at_helo, at_mail, at_rcpt, at_data, at_dot };

struct directives {
  bool refuse = false, early = false, wrapper = false, multiline = false;
  bool greylist = false, strict8 = false, lockstep = false, ignore_term = false;
  int exit_status = 0;
  int kill_signal = 0;
  std::string greeting, mail_reply, data_reply, dot_reply;  // empty: the usual reply
  std::vector<std::pair<std::string, std::string>> rcpt_replies;
  long rcpt_max = 0;  // 0: no limit
  point silent_from = nowhere;
  long stop_reading_at = -1;
};

[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr, "fake_sendmail: bad directive \"%s\"\n", what.c_str());
  std::exit(2);
}

// as_reply - "CODE[ text]" as one reply line; a bare code gets a text.
std::string as_reply(const std::string& given) {
  if (given.size() < 3 || given.find_first_not_of("0123456789") < 3) usage_error(given);
  if (given.size() > 3) return given + "\n";
  const char* text = given[0] == '2' ? " ok" : given[0] == '3' ? " go ahead"
                     : given[0] == '4' ? " try again later" : " refused";
  return given + text + "\n";
}

point point_named(const std::string& name) {
  static const char* const names[] = {"", "greeting", "helo", "mail", "rcpt", "data", "dot"};
  for (int i = 1; i <= at_dot; ++i)
    if (name == names[i]) return static_cast<point>(i);
  usage_error("silent=" + name);
}

void add_directives(directives& d, const std::string& mode) {
  std::size_t start = 0;
  while (start <= mode.size()) {
    std::size_t end = mode.find('+', start);
    if (end == std::string::npos) end = mode.size();
    std::string word = mode.substr(start, end - start);
    start = end + 1;
    std::size_t equals = word.find('=');
    std::string name = word.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
    if (word.empty() || word == "ok") continue;
    if (word == "refuse") d.refuse = true;
    else if (word == "early") d.early = true;
    else if (word == "wrapper") d.wrapper = true;
    else if (word == "multiline") d.multiline = true;
    else if (word == "greylist") d.greylist = true;
    else if (word == "strict8") d.strict8 = true;
    else if (word == "lockstep") d.lockstep = true;
    else if (word == "ignoreterm") d.ignore_term = true;
    else if (name == "exit") d.exit_status = std::atoi(value.c_str());
    else if (name == "signal") d.kill_signal = std::atoi(value.c_str());
    else if (name == "greeting") d.greeting = as_reply(value);
    else if (name == "mail") d.mail_reply = as_reply(value);
    else if (name == "data") d.data_reply = as_reply(value);
    else if (name == "dot") d.dot_reply = as_reply(value);
    else if (name == "rcptmax") d.rcpt_max = std::atol(value.c_str());
    else if (name == "silent") d.silent_from = point_named(value);
    else if (name == "stopread") d.stop_reading_at = std::atol(value.c_str());
    else if (name == "rcpt" && value.find(':') != std::string::npos)
      d.rcpt_replies.emplace_back(value.substr(0, value.find(':')),
                                  as_reply(value.substr(value.find(':') + 1)));
    else usage_error(word);
  }
}

std::string mode_for_this_run(const char* log) {
  const char* modes = std::getenv("FAKE_SENDMAIL_MODES");
  if (!modes || !log) return "ok";
  std::string counter = std::string(log) + ".count";
  int run = 0;
  if (FILE* f = std::fopen(counter.c_str(), "r")) {
    if (std::fscanf(f, "%d", &run) != 1) run = 0;
    std::fclose(f);
  }
  if (FILE* f = std::fopen(counter.c_str(), "w")) {
    std::fprintf(f, "%d\n", run + 1);
    std::fclose(f);
  }
  std::string all = modes;
  std::size_t start = 0;
  for (int i = 0; i < run; ++i) {
    start = all.find(',', start);
    if (start == std::string::npos) return "ok";
    ++start;
  }
  return all.substr(start, all.find(',', start) - start);
}

std::string replies;  // answers not yet written

void write_replies() {
  const char* next = replies.data();
  std::size_t left = replies.size();
  while (left > 0) {
    ssize_t done = write(1, next, left);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    next += done;
    left -= static_cast<std::size_t>(done);
  }
  replies.clear();
}

struct session {
  directives d;
  FILE* log = nullptr;
  std::string delivered_path, seen_path;  // empty without a log
  std::set<std::string> seen;             // greylist's addresses
  bool silenced = false;
  bool in_data = false;
  bool helo_done = false;
  bool rejecting = false;  // strict8, after a protocol error
  bool unwelcome = false;  // after a greeting that refused the session
  bool sender_given = false;
  long rcpts = 0;  // in this transaction
  std::vector<std::string> accepted;  // kept only where deliveries are logged
  long received = 0;
};

void reply(session& s, point at, std::string_view text) {
  if (at != nowhere && s.d.silent_from == at) s.silenced = true;
  if (!s.silenced) replies.append(text);
}

void wrapper_line(session& s, const char* text) {
  if (s.d.wrapper && !s.silenced) replies.append(text);
}

// A multi-line form of the reply "CODE REST\n", as MTAs give to EHLO or
// with long texts: line ends of both kinds, a continuation without text, a
// last line that is the code alone.
std::string multi_line(const std::string& one, point at) {
  std::string code = one.substr(0, 3);
  std::string rest = one.substr(4, one.size() - 5);
  if (at == at_helo && code[0] == '2')
    return code + "-localhost Hello localhost\r\n" + code + "-PIPELINING\r\n" + code + "-\r\n" +
           code + " HELP\r\n";
  if (code[0] == '2') return code + "-" + rest + "\r\n" + code + "\n";
  return code + "-" + rest + "\r\n" + code + " end of reply\n";
}

void answer_with(session& s, point at, const std::string& one) {
  if (s.d.multiline && (at == at_helo || at == at_mail || at == at_rcpt))
    reply(s, at, multi_line(one, at));
  else
    reply(s, at, one);
}

void append_line(const std::string& path, std::string_view text) {
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

std::string address_in(const char* line, std::size_t length) {
  std::string_view text(line, length);
  std::size_t open = text.find('<'), close = text.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
  return std::string(text.substr(open + 1, close - open - 1));
}

std::string rcpt_reply(session& s, const std::string& address) {
  if (!s.sender_given) return "503 5.5.1 Error: need MAIL command\n";
  if (s.d.rcpt_max > 0 && s.rcpts > s.d.rcpt_max) return "452 4.5.3 Error: too many recipients\n";
  for (const auto& [name, given] : s.d.rcpt_replies) {
    bool matches = name[0] == '*' ? address.size() >= name.size() - 1 &&
                                        address.compare(address.size() - (name.size() - 1),
                                                        std::string::npos, name, 1) == 0
                                  : address == name;
    if (!matches) continue;
    std::string text = given;
    for (std::size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, address);
    return text;
  }
  if (s.d.greylist && s.seen.insert(address).second) {
    append_line(s.seen_path, address);
    return "451 4.7.1 greylisted, try again later\n";
  }
  if (s.d.refuse) return "550 no such user\n";
  return "250 ok\n";
}

[[noreturn]] void sleep_until_killed(session& s) {
  write_replies();
  if (s.log) std::fflush(s.log);
  pid_t parent = getppid();
  for (int i = 0; i < 1200 && (s.d.ignore_term || getppid() == parent); ++i) usleep(100 * 1000);
  std::_Exit(0);
}

bool input_at_hand(int wait_ms) {
  pollfd watch{0, POLLIN, 0};
  return poll(&watch, 1, wait_ms) > 0;
}

void end_of_data(session& s) {
  s.in_data = false;
  wrapper_line(s, "20261213 100002 wrapper: message read\n");
  std::string text = s.d.dot_reply.empty() ? "250 accepted\n" : s.d.dot_reply;
  reply(s, at_dot, text);
  if (text[0] == '2' && !s.silenced && !s.delivered_path.empty())
    for (const auto& address : s.accepted) append_line(s.delivered_path, address);
  s.accepted.clear();
  s.sender_given = false;
  s.rcpts = 0;
}

// answer - one line of input; more_at_hand tells whether input follows it
// in what has been read already.
void answer(session& s, const char* line, std::size_t length, bool more_at_hand) {
  if (s.log) std::fwrite(line, 1, length, s.log);
  s.received += static_cast<long>(length);
  if (s.d.kill_signal && s.received >= 4096) {
    write_replies();
    if (s.log) std::fclose(s.log);
    raise(s.d.kill_signal);
  }
  if (s.in_data) {
    if (s.d.strict8 && (length < 2 || line[length - 2] != '\r')) {
      replies.append("421 4.5.0 Bare linefeed (LF) not allowed\n");
      write_replies();
      if (s.log) std::fclose(s.log);
      std::exit(0);
    }
    if (line[0] == '.' && (length == 2 || (length == 3 && line[1] == '\r'))) end_of_data(s);
    return;
  }
  auto starts = [&](const char* word) { return length >= 4 && std::strncmp(line, word, 4) == 0; };
  if (s.d.lockstep && (more_at_hand || input_at_hand(20))) {
    replies.append("554 5.5.0 Error: SMTP protocol synchronization\n");
    write_replies();
    if (s.log) std::fclose(s.log);
    std::exit(0);
  }
  if (s.unwelcome) {
    reply(s, nowhere, starts("QUIT") ? "221 bye\n" : "503 5.5.1 Error: bad sequence of commands\n");
  } else if (s.rejecting) {
    reply(s, nowhere, "550 5.0.0 Command rejected\n");
  } else if (starts("HELO")) {
    if (s.d.strict8 && !s.helo_done && (more_at_hand || input_at_hand(20))) {
      s.rejecting = true;
      reply(s, at_helo, "554 5.5.0 SMTP protocol error\n");
    } else {
      answer_with(s, at_helo, "250 ok\n");
    }
    s.helo_done = true;
  } else if (starts("ONEX")) {
    reply(s, nowhere, "500 unrecognized command\n");
  } else if (starts("MAIL")) {
    wrapper_line(s, "2026-12-13 10:00:01 wrapper: 3 commands so far\n");
    std::string text = s.d.mail_reply.empty() ? "250 ok\n" : s.d.mail_reply;
    s.sender_given = text[0] == '2';
    answer_with(s, at_mail, text);
  } else if (starts("RCPT")) {
    ++s.rcpts;
    std::string address = address_in(line, length);
    std::string text = rcpt_reply(s, address);
    if (text[0] == '2' && !s.silenced && !s.delivered_path.empty()) s.accepted.push_back(address);
    if (text[0] == '2' && s.delivered_path.empty()) s.accepted.emplace_back();
    answer_with(s, at_rcpt, text);
  } else if (starts("DATA")) {
    wrapper_line(s, "2026-12-13 10:00:01 wrapper: data\n");
    std::string text = !s.d.data_reply.empty() ? s.d.data_reply
                       : !s.sender_given      ? "503 5.5.1 Error: need RCPT command\n"
                       : s.accepted.empty()   ? "554 no valid recipients\n"
                                              : "354 go ahead\n";
    s.in_data = text.compare(0, 3, "354") == 0;  // else what follows is read as commands
    reply(s, at_data, text);
  } else if (starts("QUIT")) {
    reply(s, nowhere, "221 bye\n");
  } else if (starts("RSET") || starts("NOOP")) {
    reply(s, nowhere, "250 ok\n");
  } else {
    reply(s, nowhere, "500 5.5.2 Error: command not recognized\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* log_path = std::getenv("FAKE_SENDMAIL_LOG");
  session s;
  if (const char* all = std::getenv("FAKE_SENDMAIL_ALL")) add_directives(s.d, all);
  add_directives(s.d, mode_for_this_run(log_path));
  s.log = log_path ? std::fopen(log_path, "a") : nullptr;
  if (log_path) {
    s.delivered_path = std::string(log_path) + ".delivered";
    s.seen_path = std::string(log_path) + ".seen";
  }
  if (s.log) {
    std::fputs("=== sendmail", s.log);
    for (int i = 1; i < argc; ++i) std::fprintf(s.log, " [%s]", argv[i]);
    std::fputs("\n", s.log);
  }
  if (s.d.greylist && !s.seen_path.empty()) {
    if (FILE* f = std::fopen(s.seen_path.c_str(), "r")) {
      char address[4096];
      while (std::fgets(address, sizeof address, f)) {
        address[std::strcspn(address, "\n")] = '\0';
        s.seen.insert(address);
      }
      std::fclose(f);
    }
  }

  if (s.d.early) return 0;
  if (s.d.ignore_term) signal(SIGTERM, SIG_IGN);
  wrapper_line(s, "2026-12-13 10:00:00 wrapper: starting\n");
  std::string greeting = s.d.greeting.empty() ? "220 localhost ESMTP stand-in\n" : s.d.greeting;
  reply(s, at_greeting, greeting);
  if (greeting.compare(0, 3, "421") == 0) {
    write_replies();
    return 0;
  }
  s.unwelcome = greeting[0] != '2';
  static char block[65536];
  std::string partial;  // a line begun in an earlier block
  for (;;) {
    write_replies();
    std::size_t room = sizeof block;
    if (s.d.stop_reading_at >= 0) {
      if (s.received + static_cast<long>(partial.size()) >= s.d.stop_reading_at)
        sleep_until_killed(s);
      room = std::min<std::size_t>(room, s.d.stop_reading_at - s.received - partial.size());
    }
    if (s.log) std::fflush(s.log);
    ssize_t got = read(0, block, room);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const char* next = block;
    const char* end = block + got;
    while (next < end) {
      auto* lf = static_cast<const char*>(std::memchr(next, '\n', end - next));
      if (!lf) {
        partial.append(next, end);
        break;
      }
      if (partial.empty()) {
        answer(s, next, lf + 1 - next, lf + 1 < end);
      } else {
        partial.append(next, lf + 1);
        answer(s, partial.data(), partial.size(), lf + 1 < end);
        partial.clear();
      }
      next = lf + 1;
    }
  }
  if (!partial.empty()) answer(s, partial.data(), partial.size(), false);
  if (s.silenced) sleep_until_killed(s);
  write_replies();
  if (s.log) std::fclose(s.log);
  return s.d.exit_status;
}
