// submission.h - one SMTP transaction with a `sendmail -bs` child, every
// reply read and judged (reply_rules.h), nothing passed on.
//   open_submission(sender)  start "<sendmail> -bs <flags>" through the shell
//                            (standard error with -debug), write HELO, ONEX
//                            and "MAIL FROM:<sender>"
//   write_recipient(s, a)    "RCPT TO:<a>\n"
//   write_recipient_at(s, l, d)  "RCPT TO:<l@d>\n", composed from its parts
//   send_spool_data(s)       DATA; once it is answered 354, the spool
//                            dot-stuffed and "."
//   close_submission(s)      QUIT; read what is still owed, reap the child;
//                            the outcome: handed over (the final "." was
//                            answered 2xx, whatever the child's status) or
//                            failed, for now or for good, with the reason,
//                            and the recipients it refused
// Commands go out without waiting, except that the message waits for DATA's
// answer. Every wait has a limit (submission_limits); a child past it is
// ended, TERM then KILL, and its envelope has failed for now.
// The strict form, for MTAs that refuse pipelining (before HELO's answer,
// or at all) or a bare line feed: each command waits for the answer to the
// one before, and every line goes out ending in CR LF.
// At most one submission is open; its storage is static.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct submission;

extern const char sendmail_program[];  // fixed at build time

struct submission_limits {
  int command_ms;       // for the answer to a command
  int data_block_ms;    // for any progress while the message goes out
  int end_of_data_ms;   // for the answer to the final "."
  int kill_grace_ms;    // between TERM and KILL
  int pause_ms[2];      // before the second and the third round
};
extern const submission_limits limits;  // fixed at build time

enum class envelope_fate { handed_over, failed_for_now, failed_for_good };

struct recipient_refusal {
  std::int32_t index;  // in the order the recipients were written
  int code;              // the MTA's reply
  bool for_good;
  std::uint32_t reason;  // failure_reasons.h
};

struct submission_outcome {
  envelope_fate fate;
  std::uint32_t reason;  // when it failed
  // Refused recipients keep their own reason; the others share the fate.
  const std::vector<recipient_refusal>* refused;
  // Some answer said the form of the dialogue was refused (X.5.0).
  bool dialogue_refused;
};

extern bool strict_dialogue;  // the form the run uses now

submission* open_submission(const char* sender);
void write_recipient(submission* s, std::string_view address);
void write_recipient_at(submission* s, std::string_view local_part, std::string_view domain);
void send_spool_data(submission* s);
submission_outcome close_submission(submission* s);

// For messages that wrap the spool in lines of their own.
void write_text(submission* s, std::string_view text);
bool start_data(submission* s);  // "DATA\n"; false when it was not answered 354
// The spool's bytes [from, to) dot-stuffed, the first starting a line;
// an LF is added when they do not end in one. False, and the envelope
// failed, when the spool cannot be read.
bool write_stuffed_spool(submission* s, std::int64_t from, std::int64_t to);
void end_data(submission* s);    // ".\n"

// submit_transaction(sender, fill) - one whole transaction: open, fill(s)
// writes its recipients and data, close. When the MTA refused the form of
// the dialogue, it is tried again at once in the strict form, which the run
// keeps once it served.
template <typename Fill>
submission_outcome submit_transaction(const char* sender, Fill fill) {
  submission* s = open_submission(sender);
  fill(s);
  submission_outcome outcome = close_submission(s);
  if (outcome.fate == envelope_fate::handed_over || !outcome.dialogue_refused || strict_dialogue)
    return outcome;
  strict_dialogue = true;
  s = open_submission(sender);
  fill(s);
  outcome = close_submission(s);
  if (outcome.fate != envelope_fate::handed_over) strict_dialogue = false;
  return outcome;
}
