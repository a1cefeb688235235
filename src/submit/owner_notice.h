// owner_notice.h - the diverted message, wrapped for the list owner.
//   send_to_owner(owner, reason)  one transaction from envelope_from to the
//       owner: DATA, To/Subject/Content-type/MIME-Version lines, an empty
//       line, the spool as a message/rfc822 body dot-stuffed, "."; its outcome
#pragma once

#include "submit/submission.h"

submission_outcome send_to_owner(const char* owner, const char* reason);
