// delivery_report.h - the owner's report on copies that did not go.
//   send_delivery_report(owner, undelivered, total, for_each)
//       one submission from the null sender (MAIL FROM:<>, so that it can
//       never loop) to the owner: a delivery status notification in the
//       standard form (multipart/report; report-type=delivery-status): a
//       short text for people, one Final-Recipient / Action / Status /
//       Diagnostic-Code group per recipient that for_each hands over, and
//       the post's header as text/rfc822-headers. Its outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "submit/submission.h"

using undelivered_visitor = std::function<void(std::string_view address, std::uint32_t reason)>;

submission_outcome send_delivery_report(const char* owner, std::int64_t undelivered,
                                        std::int64_t total,
                                        const std::function<void(const undelivered_visitor&)>& for_each);
