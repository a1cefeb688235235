// smtp_replies.h - what sendmail answers, read as RFC 5321 shapes it.
//   read_replies(r, on_reply, context)  one read from r.fd (non-blocking);
//       each complete reply is handed to on_reply(context, reply). A reply
//       is one or more lines "NNN-text" ending with "NNN text" or "NNN";
//       any other line (a wrapper's log line that merely starts with
//       digits) is no reply and is skipped; the last such line is kept,
//       since the child's standard error comes the same way and tells why
//       a child that never answered failed. 1 when something was read, 0 at
//       the end of the input or on an error, -1 when nothing is there yet
// Replies are never passed on: they are judged, and only what a person
// needs of them is reported.
#pragma once

#include <cstddef>

struct smtp_reply {
  int code = 0;               // 100 to 599
  char text[201] = {};        // the first line, then each further line's text
                              // after one blank; control bytes as '?'
  std::size_t length = 0;
};

using reply_handler = void (*)(void* context, const smtp_reply& reply);

struct reply_reader {
  int fd = -1;
  smtp_reply partial;         // a multi-line reply being gathered
  bool in_reply = false;      // partial holds its first lines
  char line[256] = {};        // the start of the line being read
  std::size_t line_length = 0;  // its length so far (may exceed what is kept)
  char other[121] = {};       // the last line that was no reply
};

void reset_reply_reader(reply_reader& r, int fd);
int read_replies(reply_reader& r, reply_handler on_reply, void* context);
// For tests and for reading a whole buffer: the same rules, fed by hand.
void take_reply_bytes(reply_reader& r, const char* bytes, std::size_t length,
                      reply_handler on_reply, void* context);
