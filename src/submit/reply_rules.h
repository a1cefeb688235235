// reply_rules.h - what each reply of the dialogue means, in one table.
//   judge_reply(phase, code)   accepted, failed for now or for good, or
//                              ignored (ONEX and QUIT: any answer will do)
//   phase_name(phase)          how a report names the awaited reply
//   phase_failure_scope(phase) whether a refusal fails one recipient or the
//                              whole envelope
// A refusal with 5xx is for good; anything else unexpected (4xx, a 2xx where
// 354 was wanted, a code no server should send) is only for now.
#pragma once

enum class smtp_phase { greeting, helo, onex, mail, rcpt, data, end_of_data, quit };
enum class reply_verdict { accepted, failed_for_now, failed_for_good, ignored };
enum class failure_scope { envelope, recipient, none };

reply_verdict judge_reply(smtp_phase phase, int code);
const char* phase_name(smtp_phase phase);
failure_scope phase_failure_scope(smtp_phase phase);
