#include "submit/failure_reasons.h"

#include <unordered_map>
#include <vector>

namespace {

std::vector<failure_reason> reasons;
std::unordered_map<std::string, std::uint32_t> numbers;

std::uint32_t intern(const std::string& text, const std::string& status, bool from_reply) {
  auto found = numbers.find(text);
  if (found != numbers.end()) return found->second;
  auto id = static_cast<std::uint32_t>(reasons.size());
  reasons.push_back({text, status, from_reply});
  numbers.emplace(text, id);
  return id;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string enhanced_status(const smtp_reply& reply) {
  // "NNN C.SSS.DDD ...": class, then one to three digits, twice.
  const char* p = reply.text + 4;
  if (reply.length < 9 || reply.text[3] != ' ' || (p[0] != '2' && p[0] != '4' && p[0] != '5') ||
      p[1] != '.')
    return "";
  std::size_t i = 2;
  for (int part = 0; part < 2; ++part) {
    std::size_t digits = 0;
    while (digits < 3 && is_digit(p[i])) ++i, ++digits;
    if (digits == 0) return "";
    if (part == 0 && p[i++] != '.') return "";
  }
  if (p[i] != ' ' && p[i] != '\0') return "";
  return std::string(p, i);
}

std::uint32_t reason_from_reply(const smtp_reply& reply) {
  std::string status = enhanced_status(reply);
  char wanted_class = reply.code / 100 == 5 ? '5' : '4';
  if (status.empty() || status[0] != wanted_class) status = std::string(1, wanted_class) + ".0.0";
  return intern(std::string(reply.text, reply.length), status, true);
}

std::uint32_t reason_without_reply(const std::string& text, const char* status) {
  return intern(text, status, false);
}

const failure_reason& failure_reason_of(std::uint32_t id) { return reasons[id]; }
