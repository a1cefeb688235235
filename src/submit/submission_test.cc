#include "submit/submission.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/run_settings.h"
#include "driver/spool_file.h"
#include "submit/failure_reasons.h"
#include "submit/owner_notice.h"

namespace {

using namespace std::string_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// capture - run `work` with descriptor fd sent to a file; returns the bytes.
template <typename Work>
std::string capture(int fd, Work work) {
  char path[] = "/tmp/skerla_test_captureXXXXXX";
  int file = mkstemp(path);
  int saved = dup(fd);
  dup2(file, fd);
  work();
  dup2(saved, fd);
  close(saved);
  close(file);
  std::string bytes = read_file(path);
  unlink(path);
  return bytes;
}

const std::string head =
    "HELO localhost\nONEX\nMAIL FROM:<list-bounces@example.org>\nRCPT TO:<a@b.example>\n";

// One whole envelope to a@b.example, and to b@b.example when `two`.
submission_outcome envelope(bool two = false) {
  return submit_transaction(settings.envelope_from, [two](submission* s) {
    write_recipient(s, "a@b.example");
    if (two) write_recipient(s, "b@b.example");
    send_spool_data(s);
  });
}

std::string reason_text(const submission_outcome& outcome) {
  return failure_reason_of(outcome.reason).text;
}

class submission_test : public testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    settings = run_settings{};
    settings.envelope_from = "list-bounces@example.org";
    settings.debug = 1;
    strict_dialogue = false;
    // An unnamed spool, as the run has it.
    char path[] = "/tmp/skerla_test_spoolXXXXXX";
    spool_fd = mkostemp(path, O_CLOEXEC);
    unlink(path);
    log_path = std::string(path) + ".sendmail";
    setenv("FAKE_SENDMAIL_LOG", log_path.c_str(), 1);
    unsetenv("FAKE_SENDMAIL_MODES");
    unsetenv("FAKE_SENDMAIL_ALL");
  }
  void TearDown() override {
    close(spool_fd);
    for (const char* suffix : {"", ".count", ".delivered", ".seen"})
      unlink((log_path + suffix).c_str());
  }

  void spool(const std::string& bytes) {
    ASSERT_EQ(0, ftruncate(spool_fd, 0));
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              pwrite(spool_fd, bytes.data(), bytes.size(), 0));
  }

  // A run with the stand-in: its modes, and nothing may reach standard output.
  submission_outcome real_envelope(const char* modes, bool two = false) {
    settings.debug = 0;
    if (modes) setenv("FAKE_SENDMAIL_MODES", modes, 1);
    submission_outcome outcome{};
    std::string out = capture(1, [&] { outcome = envelope(two); });
    EXPECT_EQ("", out) << "the child's answers reached standard output";
    return outcome;
  }

  std::string log_path;
};

TEST_F(submission_test, dot_stuffs_with_lf_as_the_only_line_end) {
  const std::string block(262143, 'a');  // one byte short of the read block
  const std::string window(262144 + 4 * 1048576 - 1, 'w');  // ... and of the fourth mapped window
  const struct {
    std::string spool;
    std::string data;  // what must stand between DATA and the final "."
  } cases[] = {
      {"", ""},
      {"a\n", "a\n"},
      {"a", "a\n"},  // a final LF is added only when missing
      {".\n", "..\n"},
      {"..x\n", "...x\n"},
      {"a.b\n.c\n.", "a.b\n..c\n..\n"},
      {"a\r.b\r\n.c\r\n", "a\r.b\r\n..c\r\n"},  // a stop after a bare CR stays single
      {"x\0.\n\n.\0"s, "x\0.\n\n..\0\n"s},
      {"\xff.\n.\xfe", "\xff.\n..\xfe\n"},
      {block + "\n.x\n", block + "\n..x\n"},   // LF ends one read block, "." starts the next
      {block + "a.\n", block + "a.\n"},         // a stop that starts a block mid-line
      {window + "\n.y\n.", window + "\n..y\n..\n"},  // the same across mapped windows
      {std::string(20000, 'b') + "\n." + std::string(20000, 'c'),
       std::string(20000, 'b') + "\n.." + std::string(20000, 'c') + "\n"},
  };
  for (const auto& c : cases) {
    spool(c.spool);
    std::string got = capture(2, [&] {
      EXPECT_EQ(envelope_fate::handed_over, envelope().fate);
    });
    EXPECT_EQ(head + "DATA\n" + c.data + ".\nQUIT\n", got)
        << "spool of " << c.spool.size() << " bytes: " << c.spool.substr(0, 20);
  }
}

TEST_F(submission_test, owner_notice_in_full) {
  settings.envelope_from = "";
  spool("Subject: x\n\n.hi\n");
  std::string got = capture(2, [] {
    EXPECT_EQ(envelope_fate::handed_over,
              send_to_owner("owner@example.org", "this looks like a bounced message").fate);
  });
  EXPECT_EQ(
      "HELO localhost\nONEX\nMAIL FROM:<>\nRCPT TO:<owner@example.org>\nDATA\n"
      "To: owner@example.org\nSubject: this looks like a bounced message\n"
      "Content-type: message/rfc822\nMIME-Version: 1.0\n\n"
      "Subject: x\n\n..hi\n.\nQUIT\n",
      got);
}

TEST_F(submission_test, the_child_gets_the_dialogue_and_its_answers_stay_inside) {
  settings.sendmail_flags = "-odi  -oi";
  spool("Subject: x\n\nbody\n");
  submission_outcome outcome = real_envelope(nullptr);
  EXPECT_EQ(envelope_fate::handed_over, outcome.fate);
  EXPECT_TRUE(outcome.refused->empty());
  EXPECT_EQ("=== sendmail [-bs] [-odi] [-oi]\n" + head + "DATA\nSubject: x\n\nbody\n.\nQUIT\n",
            read_file(log_path));
}

TEST_F(submission_test, empty_flags_leave_a_trailing_blank_for_the_shell) {
  spool("");
  real_envelope(nullptr);
  EXPECT_THAT(read_file(log_path), testing::StartsWith("=== sendmail [-bs]\n"));
}

// The outcome comes from the answers; the child's exit status only words a
// failure that had no answer.
TEST_F(submission_test, outcome_of_each_kind_of_child) {
  const std::string big(1 << 20, 'x');  // more than a pipe holds
  const struct {
    const char* mode;
    std::string spool;
    envelope_fate fate;
    const char* reason;
  } cases[] = {
      {"exit=3", "small\n", envelope_fate::handed_over, ""},
      {"signal=9", big, envelope_fate::failed_for_now, "no reply to end of data (killed by signal 9"},
      {"early", big, envelope_fate::failed_for_now, "no reply to greeting (exit status 0)"},
  };
  for (const auto& c : cases) {
    unlink((log_path + ".count").c_str());
    spool(c.spool);
    submission_outcome outcome = real_envelope(c.mode);
    EXPECT_EQ(c.fate, outcome.fate) << c.mode;
    if (outcome.fate != envelope_fate::handed_over) {
      EXPECT_THAT(reason_text(outcome), testing::StartsWith(c.reason)) << c.mode;
    }
  }
}

// After a refused DATA the MTA reads further lines as commands: a header
// line "RCPT TO:<x>" would add a recipient. The message is held back, and
// each recipient keeps its own refusal.
TEST_F(submission_test, holds_the_message_back_when_data_is_refused) {
  spool("RCPT TO:<victim@example.net>\nDATA\n\nspam\n");
  submission_outcome outcome = real_envelope("refuse", true);
  EXPECT_EQ(envelope_fate::failed_for_good, outcome.fate);
  EXPECT_EQ("554 no valid recipients", reason_text(outcome));
  ASSERT_EQ(2u, outcome.refused->size());
  EXPECT_EQ(1, (*outcome.refused)[1].index);
  EXPECT_TRUE((*outcome.refused)[1].for_good);
  EXPECT_EQ("550 no such user", failure_reason_of((*outcome.refused)[1].reason).text);
  EXPECT_EQ("=== sendmail [-bs]\n" + head + "RCPT TO:<b@b.example>\nDATA\nQUIT\n",
            read_file(log_path));
}

// A responder of the test's own runs in place of the stand-in: the stand-in
// is given nothing and says nothing, then the shell runs the responder.
std::string responder(const std::string& script) {
  return "</dev/null >/dev/null; exec /bin/sh -c '" + script + "'";
}

TEST_F(submission_test, answers_are_matched_to_their_commands_in_order) {
  std::string flags = responder(
      "printf \"2026-12-13 10:00:00 wrapper: starting\\n220-hello\\r\\n220 ready\\r\\n\"; "
      "while read -r line; do case $line in "
      "HELO*) printf \"250 hi\\n2026-12-13 10:00:01 wrapper: HELO\\n\";; "
      "ONEX*) printf \"500 what\\n\";; "
      "MAIL*) printf \"250-sender\\n250 ok\\n\";; "
      "RCPT*a@*) printf \"250 ok\\n\";; "
      "RCPT*) printf \"452 4.5.3 Error: too many recipients\\n\";; "
      "DATA*) printf \"354 go\\n\";; "
      ".) printf \"250 2.0.0 queued\\n\";; "
      "QUIT*) printf \"221 bye\\n\"; exit 0;; esac; done");
  settings.sendmail_flags = flags.c_str();
  spool("x\n");
  submission_outcome outcome = real_envelope(nullptr, true);
  EXPECT_EQ(envelope_fate::handed_over, outcome.fate) << reason_text(outcome);
  ASSERT_EQ(1u, outcome.refused->size());
  EXPECT_EQ(1, (*outcome.refused)[0].index);
  EXPECT_FALSE((*outcome.refused)[0].for_good);
  const failure_reason& why = failure_reason_of((*outcome.refused)[0].reason);
  EXPECT_EQ("452 4.5.3 Error: too many recipients", why.text);
  EXPECT_EQ("4.5.3", why.status);
}

TEST_F(submission_test, a_silent_child_is_ended_at_its_limit) {
  std::string flags = responder("exec sleep 60");
  settings.sendmail_flags = flags.c_str();
  spool("x\n");
  submission_outcome outcome = real_envelope(nullptr);
  EXPECT_EQ(envelope_fate::failed_for_now, outcome.fate);
  EXPECT_EQ("no reply to greeting (timed out after 2 seconds)", reason_text(outcome));
}

TEST_F(submission_test, the_strict_form_waits_for_helo_and_ends_lines_in_cr_lf) {
  strict_dialogue = true;
  spool("a\r\nb\n.c\n");
  real_envelope(nullptr);
  // The stand-in takes only LF as a line end, so it never sees the final
  // stop; what went over the wire is what matters here.
  EXPECT_EQ(
      "=== sendmail [-bs]\nHELO localhost\r\nONEX\r\nMAIL FROM:<list-bounces@example.org>\r\n"
      "RCPT TO:<a@b.example>\r\nDATA\r\na\r\nb\r\n..c\r\n.\r\nQUIT\r\n",
      read_file(log_path));
}

TEST_F(submission_test, a_spool_that_cannot_be_read_leaves_out_the_final_stop) {
  close(spool_fd);
  spool_fd = open("/tmp", O_RDONLY | O_DIRECTORY);  // reads fail
  // A directory has a size of its own, so there is something to read.
  submission_outcome outcome{};
  settings.debug = 0;
  capture(1, [&] {
    outcome = submit_transaction(settings.envelope_from, [](submission* s) {
      write_recipient(s, "a@b.example");
      if (start_data(s) && write_stuffed_spool(s, 0, 100)) end_data(s);
    });
  });
  EXPECT_EQ(envelope_fate::failed_for_now, outcome.fate);
  EXPECT_EQ("can't read the spool (Is a directory)", reason_text(outcome));
  EXPECT_EQ("=== sendmail [-bs]\n" + head + "DATA\nQUIT\n", read_file(log_path));
}

TEST_F(submission_test, a_child_that_cannot_be_started_has_failed_for_now) {
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit few = {3, saved.rlim_max};  // no descriptor left for the pipe
  spool("x\n");
  submission_outcome outcome{};
  settings.debug = 0;
  setrlimit(RLIMIT_NOFILE, &few);
  outcome = envelope();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(envelope_fate::failed_for_now, outcome.fate);
  EXPECT_EQ("can't open pipe to sendmail: Too many open files", reason_text(outcome));
}

}  // namespace
