#include "submit/smtp_replies.h"

#include <gtest/gtest.h>

#include <string>

#include "submit/failure_reasons.h"
#include "submit/reply_rules.h"

namespace {

// Every reply the reader hands over, as "code|text" lines.
std::string replies_in(const std::string& bytes, std::size_t piece = 0) {
  reply_reader r;
  std::string got;
  auto collect = [](void* context, const smtp_reply& reply) {
    *static_cast<std::string*>(context) +=
        std::to_string(reply.code) + "|" + std::string(reply.text, reply.length) + "\n";
  };
  if (piece == 0) piece = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    take_reply_bytes(r, bytes.data() + at, std::min(piece, bytes.size() - at), collect, &got);
  return got;
}

TEST(smtp_replies, are_read_as_rfc_5321_shapes_them) {
  const struct {
    const char* input;
    const char* want;
  } cases[] = {
      {"220 ready\n250 ok\r\n", "220|220 ready\n250|250 ok\n"},
      {"354\n", "354|354\n"},
      // A multi-line reply is one reply; its lines' texts are joined.
      {"250-first\r\n250-second\r\n250 last\r\n", "250|250 first second last\n"},
      // Lines that merely start with digits are no replies.
      {"2026-12-13 10:00:00 wrapper started\n220 ok\n", "220|220 ok\n"},
      {"12 ok\n250x\n2500 ok\n650 nine\n250 ok\n", "250|250 ok\n"},
      // A new code before the last line: the cut-short reply stands alone.
      {"452-a\n250 b\n", "452|452 a\n250|250 b\n"},
      // Control bytes are shown, never passed on.
      {"550 bad\x1b[2J\tx\n", "550|550 bad?[2J?x\n"},
      // An unended line is no reply yet.
      {"250 ok\n250 half", "250|250 ok\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, replies_in(c.input)) << c.input;
    EXPECT_EQ(c.want, replies_in(c.input, 1)) << "byte by byte: " << c.input;
  }
}

TEST(smtp_replies, long_replies_are_cut_to_what_a_report_needs) {
  std::string got = replies_in("550 " + std::string(5000, 'x') + "\n");
  EXPECT_EQ(std::string("550|550 ") + std::string(196, 'x') + "\n", got);
}

TEST(reply_rules, judge_each_phase) {
  using v = reply_verdict;
  using p = smtp_phase;
  const struct {
    p phase;
    int code;
    v want;
  } cases[] = {
      {p::greeting, 220, v::accepted},      {p::greeting, 554, v::failed_for_good},
      {p::helo, 250, v::accepted},          {p::helo, 421, v::failed_for_now},
      {p::onex, 500, v::ignored},           {p::onex, 250, v::ignored},
      {p::mail, 250, v::accepted},          {p::mail, 451, v::failed_for_now},
      {p::mail, 553, v::failed_for_good},   {p::rcpt, 251, v::accepted},
      {p::rcpt, 452, v::failed_for_now},    {p::rcpt, 550, v::failed_for_good},
      {p::data, 354, v::accepted},          {p::data, 250, v::failed_for_now},
      {p::data, 554, v::failed_for_good},   {p::end_of_data, 250, v::accepted},
      {p::end_of_data, 451, v::failed_for_now}, {p::end_of_data, 552, v::failed_for_good},
      {p::quit, 421, v::ignored},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, judge_reply(c.phase, c.code)) << phase_name(c.phase) << " " << c.code;
  EXPECT_EQ(failure_scope::recipient, phase_failure_scope(p::rcpt));
  EXPECT_EQ(failure_scope::envelope, phase_failure_scope(p::end_of_data));
}

TEST(failure_reasons, status_is_the_replys_enhanced_code_or_its_class) {
  const struct {
    int code;
    const char* text;
    const char* status;
  } cases[] = {
      {552, "552 5.3.4 Message size exceeds fixed limit", "5.3.4"},
      {452, "452 4.5.3 Error: too many recipients", "4.5.3"},
      {550, "550 no such user", "5.0.0"},
      {451, "451 4.7.1", "4.7.1"},
      {451, "451 5.7.1 a code of the wrong class", "4.0.0"},
      {250, "250 2.0.0 not what DATA wants", "4.0.0"},
      {550, "550 5.1.1234 too many digits", "5.0.0"},
  };
  for (const auto& c : cases) {
    smtp_reply reply;
    reply.code = c.code;
    reply.length = std::string(c.text).size();
    std::string(c.text).copy(reply.text, reply.length);
    const failure_reason& why = failure_reason_of(reason_from_reply(reply));
    EXPECT_EQ(c.status, why.status) << c.text;
    EXPECT_EQ(c.text, why.text);
    EXPECT_TRUE(why.from_reply);
  }
  // Equal texts are one reason, so their recipients are told together.
  EXPECT_EQ(reason_without_reply("no reply to DATA (exit status 1)", "4.4.2"),
            reason_without_reply("no reply to DATA (exit status 1)", "4.4.2"));
}

}  // namespace
