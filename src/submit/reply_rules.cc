#include "submit/reply_rules.h"

namespace {

// wanted: the reply that lets the dialogue go on; 2 for any 2xx, 354 for
// exactly that, 0 for any reply at all.
struct reply_rule {
  smtp_phase phase;
  const char* name;
  int wanted;
  failure_scope scope;
};

constexpr reply_rule rules[] = {
    {smtp_phase::greeting, "greeting", 2, failure_scope::envelope},
    {smtp_phase::helo, "HELO", 2, failure_scope::envelope},
    {smtp_phase::onex, "ONEX", 0, failure_scope::none},  // unknown to most MTAs
    {smtp_phase::mail, "MAIL", 2, failure_scope::envelope},
    {smtp_phase::rcpt, "RCPT", 2, failure_scope::recipient},
    {smtp_phase::data, "DATA", 354, failure_scope::envelope},  // else the message waits
    {smtp_phase::end_of_data, "end of data", 2, failure_scope::envelope},  // 2xx: handed over
    {smtp_phase::quit, "QUIT", 0, failure_scope::none},
};

const reply_rule& rule_of(smtp_phase phase) { return rules[static_cast<int>(phase)]; }

}  // namespace

reply_verdict judge_reply(smtp_phase phase, int code) {
  const reply_rule& rule = rule_of(phase);
  if (rule.wanted == 0) return reply_verdict::ignored;
  bool wanted = rule.wanted < 10 ? code / 100 == rule.wanted : code == rule.wanted;
  if (wanted) return reply_verdict::accepted;
  return code / 100 == 5 ? reply_verdict::failed_for_good : reply_verdict::failed_for_now;
}

const char* phase_name(smtp_phase phase) { return rule_of(phase).name; }

failure_scope phase_failure_scope(smtp_phase phase) { return rule_of(phase).scope; }
