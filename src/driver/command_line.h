// command_line.h - options and arguments into the run settings.
//   parse_command_line(argc, argv)  fill `settings`; returns only when the
//                                   command line is valid, else writes the
//                                   usage or option text and exits EX_USAGE;
//                                   a CR or LF in envelope_from or in a value
//                                   bound for a header field or the dialogue
//                                   (all but -sendmail's) is refused so
//   is_all_digits(text)             at least one character, all ASCII digits
#pragma once

void parse_command_line(int argc, char** argv);
bool is_all_digits(const char* text);
