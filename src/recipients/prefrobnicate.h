// prefrobnicate.h - reduce a written address to the bare address.
//   prefrobnicate(text)  drops comments, white space and any display name,
//                        keeps quoted strings and backslash pairs as written;
//                        result in a static buffer overwritten by the next
//                        call, or prefrobnicate_refused after writing
//                        "prefrobnicate: line too long \"%s...\"\n" with
//                        the text's first 100 bytes when the result would
//                        exceed 1023 bytes
//   prefrobnicate_view(text, length)  the same address with its length, for
//                        callers that measure it; it may point into `text`
//                        itself (nothing to drop), else into the static
//                        buffer. text[0] to text[length] must be readable;
//                        a NUL still ends the text wherever it lies
//   prefrobnicate_feed(stream, piece, length)  the same scan over a text that
//                        comes in pieces (a list line too long to hold);
//                        piece[length] must be writable: a NUL goes there.
//                        Once the scan has ended the pieces are not looked at
//   prefrobnicate_finish(stream)  its result, as prefrobnicate_view's, when
//                        the last piece has been fed
//   prefrobnicate_refused  the constant "" of a refusal, told apart from an
//                        empty address by its pointer
//   maybe_plain_end_bits(bytes)  (SSE2) a bit for each of 16 bytes that may
//                        end a plain run: up to space, quote, parenthesis,
//                        angle bracket, backslash; of the bytes below space
//                        only NUL and white space do, which the caller's
//                        exact test tells
// No allocation; the input is never written but for the NUL that
// prefrobnicate_feed puts after each piece.
#pragma once

#include <cstddef>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

extern const char prefrobnicate_refused[];

// Where a scan stands between pieces.
struct prefrobnicate_scan {
  int state = 0;
  int comment_depth = 0;
  std::size_t length = 0;  // result bytes so far
  bool pair_open = false;  // a backslash ended the last piece
};

struct prefrobnicate_stream {
  prefrobnicate_scan at;
  bool ended = false;     // at a NUL, a closing angle bracket or a refusal
  bool too_long = false;
  char head[101] = "";    // the text's start, for the refusal's report
  std::size_t head_length = 0;
};

const char* prefrobnicate(const char* text);
std::string_view prefrobnicate_view(const char* text, std::size_t length);
void prefrobnicate_feed(prefrobnicate_stream& stream, char* piece, std::size_t length);
std::string_view prefrobnicate_finish(prefrobnicate_stream& stream);

#ifdef __SSE2__
inline unsigned maybe_plain_end_bits(__m128i bytes) {
  __m128i hits = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(' ')), bytes);
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')));
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('(')));
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('<')));
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('>')));
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif
