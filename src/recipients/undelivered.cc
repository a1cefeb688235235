#include "recipients/undelivered.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "recipients/recipient_list.h"
#include "submit/failure_reasons.h"

namespace {

struct undelivered_entry {
  std::int32_t position;  // in recipients.entries, key order
  std::uint32_t reason;
};

std::vector<undelivered_entry> entries;
bool in_order = true;

// Enough for the MTA's log and the bounce to say what went wrong, far
// below any MTA's limit on a command's output.
constexpr std::size_t reasons_told_in_full = 5;

void sort_entries() {
  if (!in_order)
    std::stable_sort(entries.begin(), entries.end(),
                     [](const undelivered_entry& a, const undelivered_entry& b) {
                       return a.position < b.position;
                     });
  in_order = true;
}

std::string address_at(std::int32_t position) {
  std::string address(recipients.longest_address + 1, '\0');
  address.resize(write_address(recipients.entries[position], address.data()));
  return address;
}

}  // namespace

void note_undelivered(std::int32_t position, std::uint32_t reason) {
  if (!entries.empty() && entries.back().position > position) in_order = false;
  entries.push_back({position, reason});
}

std::size_t undelivered_count() { return entries.size(); }

bool undelivered_for_now() {
  for (const undelivered_entry& e : entries)
    if (failure_reason_of(e.reason).status[0] == '4') return true;
  return false;
}

void report_undelivered() {
  sort_entries();
  struct group {
    std::int32_t first;
    std::uint32_t reason;
    std::size_t count;
  };
  std::vector<group> groups;
  std::unordered_map<std::uint32_t, std::size_t> group_of;
  for (const undelivered_entry& e : entries) {
    auto [at, added] = group_of.emplace(e.reason, groups.size());
    if (added) groups.push_back({e.position, e.reason, 0});
    ++groups[at->second].count;
  }
  std::size_t rest = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g >= reasons_told_in_full) {
      rest += groups[g].count;
      continue;
    }
    std::string address = address_at(groups[g].first);
    const char* why = failure_reason_of(groups[g].reason).text.c_str();
    if (groups[g].count == 1)
      std::fprintf(stderr, "skerla: not delivered to <%s>: %s\n", address.c_str(), why);
    else
      std::fprintf(stderr, "skerla: not delivered to <%s> and %zu others: %s\n", address.c_str(),
                   groups[g].count - 1, why);
  }
  if (rest > 0) std::fprintf(stderr, "skerla: not delivered to %zu more recipients\n", rest);
}

void for_each_undelivered(const std::function<void(std::string_view, std::uint32_t)>& visit) {
  sort_entries();
  for (const undelivered_entry& e : entries) visit(address_at(e.position), e.reason);
}
