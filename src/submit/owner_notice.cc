#include "submit/owner_notice.h"

#include "driver/run_settings.h"
#include "driver/spool_file.h"
#include "submit/submission.h"

submission_outcome send_to_owner(const char* owner, const char* reason) {
  return submit_transaction(settings.envelope_from, [&](submission* s) {
    write_recipient(s, owner);
    if (!start_data(s)) return;
    write_text(s, "To: ");
    write_text(s, owner);
    write_text(s, "\nSubject: ");
    write_text(s, reason);
    write_text(s, "\nContent-type: message/rfc822\nMIME-Version: 1.0\n\n");
    if (write_stuffed_spool(s, 0, spool_size())) end_data(s);
  });
}
