// sendmail_program.cc - the path of the MTA's sendmail interface, and how
// long to wait for it.
// Fixed at build time: the installed program always runs /usr/sbin/sendmail
// and waits as long as an SMTP client does (RFC 5321, 4.5.3.2); the test
// build of the same sources points at the tests' stand-in and waits seconds.
#include "submit/submission.h"

#ifndef SKERLA_SENDMAIL
#error "SKERLA_SENDMAIL must name the sendmail program"
#endif

extern const char sendmail_program[] = SKERLA_SENDMAIL;

#ifdef SKERLA_SHORT_LIMITS
extern const submission_limits limits = {2000, 2000, 2000, 200, {200, 500}};
#else
// Five minutes for a command's answer, three for each block of the message,
// ten for the answer to the final "."; the retries follow after 5 and 30 s.
extern const submission_limits limits = {300000, 180000, 600000, 5000, {5000, 30000}};
#endif
