#include "recipients/envelopes.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/fatal.h"
#include "driver/run_settings.h"
#include "recipients/big_block.h"
#include "recipients/recipient_list.h"
#include "recipients/undelivered.h"
#include "submit/submission.h"

bool opens_envelope(envelope_counts& open, bool same_key, std::int32_t max_rcpts,
                    std::int32_t max_domains) {
  // The recipient limit comes before the key: a full envelope is finished
  // even when the next entry's domain is already in it.
  if (open.domains == 0 || open.recipients >= max_rcpts) {
    open = {1, 1};
    return true;
  }
  if (same_key) {
    ++open.recipients;
    return false;
  }
  if (open.domains >= max_domains) {
    open = {1, 1};
    return true;
  }
  ++open.recipients;
  ++open.domains;
  return false;
}

namespace {

struct ranked_key {
  std::uint64_t head;
  std::uint32_t number;
};

}  // namespace

void sort_by_domain_key() {
  recipient_table& t = recipients;
  std::uint32_t key_count = t.keys.count;
  const char* const* keys = t.keys.texts;

  // The distinct keys are few beside the entries: sort them once, then
  // place every entry by its key's rank (a counting sort, stable, so equal
  // keys keep file order and the envelopes come out the same every run).
  // Each key's first eight bytes, read as a big-endian number, order most
  // pairs without following the pointers to the texts.
  auto* by_text = static_cast<ranked_key*>(alloc_or_exit(key_count * sizeof(ranked_key)));
  for (std::uint32_t k = 0; k < key_count; ++k) {
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8 && keys[k][i]; ++i)
      head |= std::uint64_t{static_cast<unsigned char>(keys[k][i])} << (56 - 8 * i);
    by_text[k] = {head, k};
  }
  std::sort(by_text, by_text + key_count, [keys](const ranked_key& a, const ranked_key& b) {
    if (a.head != b.head) return a.head < b.head;
    return std::strcmp(keys[a.number], keys[b.number]) < 0;
  });

  // next[k]: where the next entry of key k goes. The entries of each key
  // were counted by domain as they were stored.
  auto* next = static_cast<std::size_t*>(alloc_or_exit(key_count * sizeof(std::size_t)));
  std::memset(next, 0, key_count * sizeof(std::size_t));
  for (std::uint32_t d = 0; d < t.domains.count; ++d) next[t.key_of_domain[d]] += t.entries_of_domain[d];
  std::size_t position = 0;
  for (std::uint32_t rank = 0; rank < key_count; ++rank) {
    std::size_t entries_of_key = next[by_text[rank].number];
    next[by_text[rank].number] = position;
    position += entries_of_key;
  }

  // One pass over the entries in file order, each placed by its key.
  auto* sorted = static_cast<recipient*>(
      big_block(static_cast<std::size_t>(t.count) * sizeof(recipient)));
  recipient r = first_recipient();
  for (std::int32_t i = 0; i < t.count; ++i, r = next_recipient(r))
    sorted[next[key_number(r)]++] = r;
  std::free(t.entries);
  t.entries = sorted;
  std::free(next);
  std::free(by_text);
}

namespace {

// The entries now lie in key order while their local parts lie in file
// order, so each address is a cache miss unless fetched ahead of time.
constexpr std::int32_t prefetch_distance = 16;

struct for_retry {
  std::int32_t position;
  std::uint32_t reason;  // why it failed last
};

// One round's recipients: every entry in the first round, then those that
// failed only for now. Envelopes are cut from it by the same rules.
struct round_list {
  const std::vector<for_retry>* retry;  // null: the whole table
  std::int32_t count;
  std::int32_t position(std::int32_t i) const { return retry ? (*retry)[i].position : i; }
};

// The MTA's own limit on recipients per transaction, once it has shown it:
// it took the first k RCPTs of an envelope and answered 452 to every one
// after them (Exim's recipients_max, Postfix's smtpd_recipient_limit).
// Later envelopes hold no more than k, so that only the recipients of the
// envelope that showed it wait for the next round.
std::int32_t max_rcpts_now = 0;

void learn_recipient_limit(const std::vector<recipient_refusal>& refused, std::int32_t sent) {
  if (refused.empty() || refused.front().index == 0) return;
  std::int32_t first = refused.front().index;
  if (static_cast<std::int32_t>(refused.size()) != sent - first) return;  // not the whole tail
  for (const recipient_refusal& r : refused)
    if (r.code != 452) return;
  max_rcpts_now = std::min(max_rcpts_now, first);
}

void write_recipients(submission* s, const round_list& list, std::int32_t begin,
                      std::int32_t end) {
  for (std::int32_t i = begin; i < end; ++i) {
    if (i + prefetch_distance < end)
      __builtin_prefetch(recipients.local_parts +
                         recipients.entries[list.position(i + prefetch_distance)].local_part);
    address_in_parts address = address_parts(recipients.entries[list.position(i)]);
    if (address.has_domain)
      write_recipient_at(s, address.before_at, address.domain);
    else
      write_recipient(s, address.before_at);
  }
}

// send_envelope - list[begin, end) in one transaction; each recipient's
// fate is noted: its copy went, it failed for good, or it is kept in
// `again` for the next round.
void send_envelope(const round_list& list, std::int32_t begin, std::int32_t end,
                   std::vector<for_retry>& again) {
  submission_outcome outcome =
      submit_transaction(settings.envelope_from, [&](submission* s) {
        write_recipients(s, list, begin, end);
        send_spool_data(s);
      });
  const std::vector<recipient_refusal>& refused = *outcome.refused;
  bool went = outcome.fate == envelope_fate::handed_over;
  if (went) learn_recipient_limit(refused, end - begin);
  if (went && refused.empty()) {
    copies_handed_over += end - begin;
    return;
  }
  std::size_t next_refusal = 0;
  for (std::int32_t i = begin; i < end; ++i) {
    std::int32_t position = list.position(i);
    const recipient_refusal* refusal = nullptr;
    if (next_refusal < refused.size() && refused[next_refusal].index == i - begin)
      refusal = &refused[next_refusal++];
    bool for_good = refusal ? refusal->for_good : outcome.fate == envelope_fate::failed_for_good;
    std::uint32_t reason = refusal ? refusal->reason : outcome.reason;
    if (went && !refusal)
      ++copies_handed_over;
    else if (for_good)
      note_undelivered(position, reason);
    else
      again.push_back({position, reason});
  }
}

void send_round(const round_list& list, std::vector<for_retry>& again) {
  envelope_counts open;
  std::uint32_t previous_key = 0;
  std::int32_t begin = 0;
  for (std::int32_t i = 0; i < list.count; ++i) {
    std::uint32_t key = key_number(recipients.entries[list.position(i)]);
    if (opens_envelope(open, i > 0 && key == previous_key, max_rcpts_now,
                       settings.max_domains) &&
        i > 0) {
      send_envelope(list, begin, i, again);
      begin = i;
    }
    previous_key = key;
  }
  if (list.count > 0) send_envelope(list, begin, list.count, again);
}

void pause_ms(int milliseconds) {
  timespec nap{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&nap, &nap) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::int64_t copies_handed_over = 0;

void deliver_in_envelopes() {
  if (recipients.count == 0) return;
  sort_by_domain_key();
  max_rcpts_now = settings.max_rcpts;

  // Failures for now are tried again after the others, in fresh envelopes,
  // twice at most, each time after a longer pause; failures for good never.
  std::vector<for_retry> retry, again;
  send_round({nullptr, recipients.count}, retry);
  for (int pause : limits.pause_ms) {
    if (retry.empty()) break;
    pause_ms(pause);
    send_round({&retry, static_cast<std::int32_t>(retry.size())}, again);
    retry.swap(again);
    again.clear();
  }
  for (const for_retry& r : retry) note_undelivered(r.position, r.reason);
}
