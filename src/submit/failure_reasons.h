// failure_reasons.h - why copies did not go, kept for the report on
// standard error and the owner's delivery report. Equal texts share one
// number, so the recipients of one cause can be told together.
//   reason_from_reply(reply)   the MTA's own words; the status is the
//                              reply's enhanced code, or X.0.0 by its class
//   reason_without_reply(text, status)   a failure the MTA did not word
//   failure_reason_of(id)      the text, the status ("5.1.1") and whether
//                              the MTA gave it
#pragma once

#include <cstdint>
#include <string>

#include "submit/smtp_replies.h"

struct failure_reason {
  std::string text;
  std::string status;
  bool from_reply;
};

std::uint32_t reason_from_reply(const smtp_reply& reply);
std::uint32_t reason_without_reply(const std::string& text, const char* status);
const failure_reason& failure_reason_of(std::uint32_t id);
// The enhanced status code a reply carries ("5.5.0"), or "" without one.
std::string enhanced_status(const smtp_reply& reply);
