#include "submit/delivery_report.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "driver/run_settings.h"
#include "driver/spool_file.h"
#include "intake/added_fields.h"
#include "intake/header_filter.h"
#include "submit/failure_reasons.h"

namespace {

// post_header_length - where the spool's header ends: just past the LF
// before its first empty line (LF or CR LF), or the whole spool.
std::int64_t post_header_length() {
  char block[65536];
  std::int64_t offset = 0;
  int state = 1;  // 1: at a line's start; 2: after a CR there; 0: inside
  for (;;) {
    ssize_t got = pread(spool_fd, block, sizeof block, offset);
    if (got <= 0) return offset;
    for (ssize_t i = 0; i < got; ++i) {
      char c = block[i];
      if (state == 1 && c == '\n') return offset + i;
      if (state == 2 && c == '\n') return offset + i - 1;
      if (state == 1 && c == '\r')
        state = 2;
      else
        state = c == '\n' ? 1 : 0;
    }
    offset += got;
  }
}

void write_line(submission* s, const std::string& line) { write_text(s, line + "\n"); }

}  // namespace

submission_outcome send_delivery_report(const char* owner, std::int64_t undelivered,
                                        std::int64_t total,
                                        const std::function<void(const undelivered_visitor&)>& for_each) {
  std::time_t now = std::time(nullptr);
  std::string domain = settings.local_domain;
  std::string boundary = "skerla-report-" + std::to_string(getpid()) + "-" + std::to_string(now);
  std::string date = format_trace_date(now);
  std::string arrival = format_trace_date(spool_time);
  return submit_transaction("", [&](submission* s) {
    write_recipient(s, owner);
    if (!start_data(s)) return;
    write_line(s, "From: Mail Delivery System <MAILER-DAEMON@" + domain + ">");
    write_line(s, std::string("To: ") + owner);
    write_line(s, "Subject: Undelivered copies of a list post");
    write_line(s, "Date: " + date);
    write_line(s, "Message-ID: <" + boundary + "@" + domain + ">");
    write_line(s, "Auto-Submitted: auto-replied");
    write_line(s, "MIME-Version: 1.0");
    write_line(s, "Content-Type: multipart/report; report-type=delivery-status;");
    write_line(s, "\tboundary=\"" + boundary + "\"");
    write_line(s, "");
    write_line(s, "This is a delivery status notification in MIME format.");
    write_line(s, "");
    write_line(s, "--" + boundary);
    write_line(s, "Content-Type: text/plain; charset=us-ascii");
    write_line(s, "Content-Description: Notification");
    write_line(s, "");
    write_line(s, "The mail system did not take the list's post for " + std::to_string(undelivered) +
                      " of its " + std::to_string(total) + " recipients.");
    write_line(s, "They did not get it, and will not unless it is sent to them again.");
    write_line(s, "The recipients and the mail system's reasons are listed below;");
    write_line(s, "the post's header is attached.");
    write_line(s, "");
    write_line(s, "--" + boundary);
    write_line(s, "Content-Type: message/delivery-status");
    write_line(s, "");
    write_line(s, "Reporting-MTA: dns; " + domain);
    write_line(s, "Arrival-Date: " + arrival);
    for_each([s](std::string_view address, std::uint32_t reason) {
      const failure_reason& why = failure_reason_of(reason);
      write_line(s, "");
      write_line(s, "Final-Recipient: rfc822; " + std::string(address));
      write_line(s, "Action: failed");
      write_line(s, "Status: " + why.status);
      write_line(s, (why.from_reply ? "Diagnostic-Code: smtp; " : "Diagnostic-Code: X-Skerla; ") +
                        why.text);
    });
    write_line(s, "");
    write_line(s, "--" + boundary);
    write_line(s, "Content-Type: text/rfc822-headers");
    write_line(s, "");
    if (!write_stuffed_spool(s, 0, post_header_length())) return;
    write_line(s, "");
    write_line(s, "--" + boundary + "--");
    end_data(s);
  });
}
