#include "submit/smtp_replies.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void keep_other_line(reply_reader& r, std::size_t kept) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < kept && length < sizeof r.other - 1; ++i) {
    unsigned char c = static_cast<unsigned char>(r.line[i]);
    r.other[length++] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  }
  if (length > 0) r.other[length] = '\0';
}

void append_text(smtp_reply& reply, const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length && reply.length < sizeof reply.text - 1; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    reply.text[reply.length++] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  }
  reply.text[reply.length] = '\0';
}

// end_line - "NNN text" ends a reply, "NNN-text" continues it; the code of
// a continued reply must stay the same, or the line is no part of it.
void end_line(reply_reader& r, reply_handler on_reply, void* context) {
  std::size_t kept = r.line_length < sizeof r.line ? r.line_length : sizeof r.line;
  while (kept > 0 && (r.line[kept - 1] == '\r' || r.line[kept - 1] == '\n')) --kept;
  r.line_length = 0;
  if (kept < 3 || !is_digit(r.line[0]) || !is_digit(r.line[1]) || !is_digit(r.line[2]) ||
      r.line[0] < '1' || r.line[0] > '5' || (kept > 3 && r.line[3] != ' ' && r.line[3] != '-')) {
    keep_other_line(r, kept);
    return;
  }
  int code = (r.line[0] - '0') * 100 + (r.line[1] - '0') * 10 + (r.line[2] - '0');
  bool last = kept == 3 || r.line[3] == ' ';
  if (r.in_reply && code != r.partial.code) {
    // A new code before the last line of the old reply: the old one was cut
    // short. Hand it over as it stands rather than merge two replies.
    on_reply(context, r.partial);
    r.in_reply = false;
  }
  if (!r.in_reply) {
    r.partial = smtp_reply{};
    r.partial.code = code;
    append_text(r.partial, r.line, 3);
    if (kept > 4) {
      append_text(r.partial, " ", 1);
      append_text(r.partial, r.line + 4, kept - 4);
    }
    r.in_reply = true;
  } else if (kept > 4) {
    append_text(r.partial, " ", 1);
    append_text(r.partial, r.line + 4, kept - 4);
  }
  if (last) {
    r.in_reply = false;
    on_reply(context, r.partial);
  }
}

}  // namespace

void reset_reply_reader(reply_reader& r, int fd) {
  r.fd = fd;
  r.in_reply = false;
  r.line_length = 0;
  r.other[0] = '\0';
}

void take_reply_bytes(reply_reader& r, const char* bytes, std::size_t length,
                      reply_handler on_reply, void* context) {
  while (length > 0) {
    const char* lf = static_cast<const char*>(std::memchr(bytes, '\n', length));
    std::size_t piece = lf ? static_cast<std::size_t>(lf - bytes) + 1 : length;
    if (r.line_length < sizeof r.line) {
      std::size_t room = sizeof r.line - r.line_length;
      std::memcpy(r.line + r.line_length, bytes, piece < room ? piece : room);
    }
    r.line_length += piece;
    if (lf) end_line(r, on_reply, context);
    bytes += piece;
    length -= piece;
  }
}

int read_replies(reply_reader& r, reply_handler on_reply, void* context) {
  char block[4096];
  ssize_t got;
  do got = read(r.fd, block, sizeof block);
  while (got < 0 && errno == EINTR);
  if (got < 0 && errno == EAGAIN) return -1;
  if (got <= 0) return 0;
  take_reply_bytes(r, block, static_cast<std::size_t>(got), on_reply, context);
  return 1;
}
