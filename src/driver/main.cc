// main.cc - one post, from the command line to the exit status.
#include <fcntl.h>
#include <signal.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/command_line.h"
#include "driver/fatal.h"
#include "driver/local_domain.h"
#include "driver/run_settings.h"
#include "driver/spool_file.h"
#include "intake/header_filter.h"
#include "recipients/envelopes.h"
#include "recipients/recipient_list.h"
#include "recipients/undelivered.h"
#include "submit/delivery_report.h"
#include "submit/failure_reasons.h"
#include "submit/owner_notice.h"
#include "submit/submission.h"

namespace {

// open_standard_descriptors - a closed descriptor 0, 1 or 2 would be handed
// to the spool or a pipe, and the dialogue or replies would land in it.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF &&
        open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
      std::abort();
}

[[noreturn]] void finish(int status) { std::exit(status); }

[[noreturn]] void divert_to_owner(const char* reason) {
  close_spool_stream();
  submission_outcome outcome = send_to_owner(settings.owner_address, reason);
  if (outcome.fate == envelope_fate::handed_over) finish(EX_OK);
  // The post is the owner's only copy: if it did not go, the MTA keeps it.
  std::fprintf(stderr, "skerla: sendmail failed: %s\n", failure_reason_of(outcome.reason).text.c_str());
  finish(EX_TEMPFAIL);
}

// delivery_status - what the MTA should do with the post: forget it once
// any copy went (a retry would send it twice to those served); keep it and
// retry when nothing went and something failed only for now; bounce it
// with the MTA's own reason when every failure was for good.
int delivery_status() {
  if (settings.debug || recipients.count == 0 || copies_handed_over > 0) return EX_OK;
  return undelivered_for_now() ? EX_TEMPFAIL : EX_UNAVAILABLE;
}

// tell_the_owner - one delivery report for every copy that did not go.
void tell_the_owner() {
  submission_outcome outcome = send_delivery_report(
      settings.owner_address, static_cast<std::int64_t>(undelivered_count()), recipients.count,
      [](const undelivered_visitor& visit) { for_each_undelivered(visit); });
  if (outcome.fate != envelope_fate::handed_over)
    std::fprintf(stderr, "skerla: delivery report to <%s> not handed over: %s\n",
                 settings.owner_address, failure_reason_of(outcome.reason).text.c_str());
}

[[noreturn]] void refuse_non_subscriber() {
  std::fputs("skerla: The author of this message\n", stderr);
  if (author_address) std::fprintf(stderr, "<%s>\n", author_address);
  std::fputs(
      "is not subscribed to this mailing list,\n"
      "and the mailing list administrator\n"
      "has configured this list to refuse\n"
      "contributions from non-subscribers.\n"
      "The message is therefore being returned.\n",
      stderr);
  finish(EX_NOPERM);
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_descriptors();
  install_out_of_memory_handler();
  // A sendmail that stops reading is a failed submission, not the end of us.
  signal(SIGPIPE, SIG_IGN);
  // Inherited as ignored, the kernel would reap the children and hide how
  // each one ended.
  signal(SIGCHLD, SIG_DFL);

  parse_command_line(argc, argv);
  if (!settings.local_domain) find_local_domain();

  // Copy and classify the message into a spool that has no name.
  create_spool();
  switch (spool_message(spool_file, stdin)) {
    case message_class::spool_error:
      fatal(EX_TEMPFAIL, "skerla: error writing temp file:\n%s\n", std::strerror(errno));
    case message_class::list_command:
      divert_to_owner("message appears to have a list server command");
    case message_class::bounce:
      divert_to_owner("this looks like a bounced message");
    case message_class::deliver:
      break;
  }

  // A list post: the administrative size limit comes first.
  std::int64_t size = spool_size();
  if (size < 0) size = INT32_MAX;  // unmeasured: only the largest limit lets it pass
  if (size > settings.max_size)
    fatal(EX_NOPERM,
          "skerla: message size (%lld bytes) exceeds administrative limit\n",
          static_cast<long long>(size));
  close_spool_stream();

  // The subscribers, and on a private list the author's right to post.
  load_recipients();
  if (settings.private_list && !author_is_subscriber) refuse_non_subscriber();

  // Hand it over, then say what became of the copies that did not go.
  deliver_in_envelopes();
  int status = delivery_status();
  if (undelivered_count() == 0) finish(status);
  report_undelivered();
  if (status != EX_TEMPFAIL) tell_the_owner();
  finish(status);
}
