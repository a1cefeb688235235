#include "recipients/prefrobnicate.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

const char prefrobnicate_refused[] = "";

namespace {

constexpr std::size_t canonical_buffer_bytes = 1024;
constexpr std::size_t longest_result_bytes = canonical_buffer_bytes - 1;

char canonical_buffer[canonical_buffer_bytes];

// Each state between angle brackets is its outer twin plus 3; the comment
// and quote states fall back to the twin they came from.
enum scan_state {
  top_level = 0,
  in_comment = 1,
  in_quotes = 2,
  in_route = 3,
  in_route_comment = 4,
  in_route_quotes = 5,
};

constexpr bool is_white(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// plain_bytes - what top_level and in_route copy without a decision: all but
// NUL, white space, angle brackets, opening parenthesis, quote and backslash.
// Most list lines are made of nothing else, so they take the short loop.
constexpr auto plain_bytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 1; c < 256; ++c)
    plain[c] = !is_white(static_cast<unsigned char>(c)) && c != '<' && c != '>' &&
               c != '(' && c != '"' && c != '\\';
  return plain;
}();

// A refused text is over 1023 bytes; its report quotes only the start.
constexpr int quoted_bytes = 100;

const char* refuse(const char* text) {
  std::fprintf(stderr, "prefrobnicate: line too long \"%.*s...\"\n", quoted_bytes, text);
  return prefrobnicate_refused;
}

enum class scan_end { at_nul, closed, too_long };

// pair_follows - whether the backslash at `in` has its pair byte; one just
// before the end of a piece waits for it in the next.
inline bool pair_follows(const unsigned char* in, const unsigned char* piece_end,
                         prefrobnicate_scan& at) {
  if (in[1]) return true;
  at.pair_open = in + 1 == piece_end;
  return false;
}

// scan - go on with a scan into canonical_buffer from `in` up to a NUL,
// a closing angle bracket or a refusal; `in` is left where it stopped.
// `piece_end`: a NUL there ends one piece of a longer text, not the text,
// and a backslash just before it waits for its pair byte in the next piece
// (nullptr: every NUL ends the text).
scan_end scan(prefrobnicate_scan& at, const unsigned char*& from, const unsigned char* piece_end) {
  // Locals only in the loop: a byte stored through `out` could alias them.
  const unsigned char* in = from;
  char* out = canonical_buffer;
  int state = at.state;
  int comment_depth = at.comment_depth;
  std::size_t length = at.length;
  scan_end end = scan_end::at_nul;

  if (at.pair_open && *in) {  // the second byte of a pair, without a test
    at.pair_open = false;
    if (state != in_comment && state != in_route_comment) out[length++] = static_cast<char>(*in);
    ++in;
  }

  // The length test comes before every byte, whatever the byte would do, so
  // a full buffer refuses even white space or a closing bracket. A backslash
  // pair taken at length 1022 is the one way past 1023; the end test sees it.
  for (; *in; ++in) {
    if (state == top_level || state == in_route) {
      for (; plain_bytes[*in]; ++in) {
        if (length >= longest_result_bytes) {
          end = scan_end::too_long;
          goto scan_ended;
        }
        out[length++] = static_cast<char>(*in);
      }
      if (!*in) break;
    }
    if (length >= longest_result_bytes) {
      end = scan_end::too_long;
      goto scan_ended;
    }
    unsigned char c = *in;
    switch (state) {
      case top_level:
      case in_route:
        if (c == '<') {
          if (state == in_route) {
            out[length++] = static_cast<char>(c);
          } else {
            length = 0;  // the display name goes
            state = in_route;
          }
        } else if (c == '>') {
          if (state == in_route) {  // the first route wins
            end = scan_end::closed;
            goto scan_ended;
          }
          out[length++] = static_cast<char>(c);
        } else if (c == '(') {
          comment_depth = 1;
          state += in_comment;
        } else if (c == '"') {
          out[length++] = static_cast<char>(c);
          state += in_quotes;
        } else if (c == '\\') {
          out[length++] = static_cast<char>(c);
          if (pair_follows(in, piece_end, at)) out[length++] = static_cast<char>(*++in);
        } else if (!is_white(c)) {
          out[length++] = static_cast<char>(c);
        }
        break;
      case in_quotes:
      case in_route_quotes:
        out[length++] = static_cast<char>(c);
        if (c == '"')
          state -= in_quotes;
        else if (c == '\\' && pair_follows(in, piece_end, at))
          out[length++] = static_cast<char>(*++in);
        break;
      default:  // in_comment, in_route_comment
        if (c == '(') {
          ++comment_depth;
        } else if (c == ')') {
          if (--comment_depth == 0) state -= in_comment;
        } else if (c == '\\' && pair_follows(in, piece_end, at)) {
          ++in;
        }
        break;
    }
  }
scan_ended:
  from = in;
  at.state = state;
  at.comment_depth = comment_depth;
  at.length = length;
  return end;
}

// scan_result - the canonical address once the scan has ended, or the
// refusal.
std::string_view scan_result(const prefrobnicate_scan& at, scan_end end, const char* text) {
  if (end == scan_end::too_long || at.length > longest_result_bytes) return {refuse(text), 0};
  canonical_buffer[at.length] = '\0';
  return {canonical_buffer, at.length};
}

// first_maybe_special - where the plain run at the start of text[0, length)
// may end: the first byte up to space, quote, parenthesis, angle bracket or
// backslash, else `length`. Sixteen bytes at a time, the last round
// overlapping the one before, so nothing past `length` is read; a shorter
// text gets 0. The bytes below space that are plain after all (all but
// NUL and white space) are left to the table, which has the last word.
std::size_t first_maybe_special(const char* text, std::size_t length) {
#ifdef __SSE2__
  if (length < 16) return 0;
  auto hits_at = [text](std::size_t at) {
    return maybe_plain_end_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)));
  };
  std::size_t at = 0;
  for (; at + 16 <= length; at += 16)
    if (unsigned hits = hits_at(at)) return at + __builtin_ctz(hits);
  if (at < length)
    if (unsigned hits = hits_at(length - 16)) return length - 16 + __builtin_ctz(hits);
  return length;
#else
  (void)text;
  (void)length;
  return 0;
#endif
}

}  // namespace

const char* prefrobnicate(const char* text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  prefrobnicate_scan at;
  return scan_result(at, scan(at, in, nullptr), text).data();
}

std::string_view prefrobnicate_view(const char* text, std::size_t length) {
  // Most list lines are bare addresses: nothing to drop, so no copy.
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  std::size_t plain = first_maybe_special(text, length);
  while (plain_bytes[in[plain]]) ++plain;
  if (in[plain] == '\0' && plain <= longest_result_bytes) return {text, plain};
  // The scan would refuse before its next byte.
  if (plain >= longest_result_bytes) return {refuse(text), 0};
  std::memcpy(canonical_buffer, text, plain);
  prefrobnicate_scan at;
  at.length = plain;
  in += plain;
  return scan_result(at, scan(at, in, nullptr), text);
}

void prefrobnicate_feed(prefrobnicate_stream& s, char* piece, std::size_t length) {
  if (s.head_length < sizeof s.head - 1) {  // the start, for a refusal's report
    std::size_t more = std::min(length, sizeof s.head - 1 - s.head_length);
    std::memcpy(s.head + s.head_length, piece, more);
    s.head_length += more;
    s.head[s.head_length] = '\0';
  }
  if (s.ended) return;
  piece[length] = '\0';
  const auto* in = reinterpret_cast<const unsigned char*>(piece);
  const auto* piece_end = in + length;
  scan_end end = scan(s.at, in, piece_end);
  s.too_long = end == scan_end::too_long;
  // A NUL inside the piece ends the text as well.
  s.ended = end != scan_end::at_nul || in != piece_end;
}

std::string_view prefrobnicate_finish(prefrobnicate_stream& s) {
  return scan_result(s.at, s.too_long ? scan_end::too_long : scan_end::at_nul, s.head);
}
