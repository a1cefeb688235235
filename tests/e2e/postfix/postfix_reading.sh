# postfix_reading.sh - what reached the mailboxes and Postfix's log, sourced
# by run_e2e_postfix.
#   copies ADDR                how many messages ADDR's mailbox holds
#   mailbox ADDR               the mailbox's messages, in delivery order,
#                              normalized, each between "=== message" and "=== end"
#   mailbox_files ADDR         their files
#   mailbox_counts             "COUNT ADDR" for every mailbox that got mail
#   envelope_ids ADDR...       the queue id of the envelope of every copy
#   report_groups ADDR         the recipient groups of the delivery reports
#   maillog                    the site's log, normalized

mailbox_files() {
  local dir=$site/mail/$1/new
  [ -d "$dir" ] && ls -tr "$dir" | sed "s|^|$dir/|"
}

copies() {
  mailbox_files "$1" | grep -c .
}

# mailbox_counts - "COUNT ADDR" for every mailbox that holds a message, in
# one look for lists of thousands.
mailbox_counts() {
  find "$site/mail" -path '*/new/*' -type f -printf '%h\n' |
    sed "s|^$site/mail/||; s|/new\$||" | sort | uniq -c | awk '{ print $1, $2 }'
}

# report_groups ADDR - the recipient groups of the delivery reports in ADDR's
# mailbox, one line each: "Final-Recipient|Action|Status|Diagnostic-Code".
report_groups() {
  local file
  for file in $(mailbox_files "$1"); do
    awk '
      /^Content-Type: message\/delivery-status/ { part = 1; next }
      part && /^--/ { part = 0 }
      !part { next }
      /^Final-Recipient:/ { if (rcpt != "") print rcpt "|" action "|" status "|" diag
                            rcpt = $0; sub(/^Final-Recipient: */, "", rcpt)
                            action = status = diag = ""; field = ""; next }
      /^Action:/ { action = $2; field = ""; next }
      /^Status:/ { status = $2; field = ""; next }
      /^Diagnostic-Code:/ { diag = $0; sub(/^Diagnostic-Code: */, "", diag); field = "diag"; next }
      /^[ \t]/ && field == "diag" { line = $0; sub(/^[ \t]+/, " ", line); diag = diag line; next }
      { field = "" }
      END { if (rcpt != "") print rcpt "|" action "|" status "|" diag }' "$file"
  done
}

# normalize - what changes from run to run: queue ids, dates, the site's
# path, Postfix's MIME boundaries and Message-IDs, skerla's generated stamp;
# and the "for <ADDR>" that Postfix's Received field has when its envelope
# has a single recipient. A queue id is a run of hex digits, so it is known
# by where it stands.
normalize() {
  sed -E -e "s|$site|@DIR@|g" \
         -e 's/\bid [0-9A-F]{6,}\b/id ID/g' \
         -e 's/^(X-Postfix-Queue-ID: )[0-9A-F]+$/\1ID/' \
         -e 's|[0-9A-F]{6,}\.[0-9]{9,}/e2e\.example\.org|BOUNDARY|g' \
         -e 's/<[0-9]{14}\.[0-9A-F]{6,}@/<STAMP.ID@/g' \
         -e 's/[A-Z][a-z]{2}, [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}( \([A-Z]+\))?/DATE/g' \
         -e 's/<skerla\.[0-9]+\.[0-9 ]{4}[0-9]{10}@/<skerla.PID.STAMP@/g' |
    sed -E -e '/ with E?SMTP id ID$/{N;s/ID\n\tfor <[^>]*>; /ID;\n\t/}'
}

mailbox() {
  local file
  for file in $(mailbox_files "$1"); do
    echo "=== message"
    normalize < "$file"
    echo "=== end"  # right after the last byte, so line ends count too
  done
}

# envelope_ids ADDR... - the queue id of every copy: Postfix's Received
# field for skerla's SMTP session names it.
envelope_ids() {
  local address file
  for address; do
    for file in $(mailbox_files "$address"); do
      sed -n -E '1,12s/^.* with SMTP id ([0-9A-F]+);?$/\1/p' "$file" | head -1
    done
  done
}

# maillog - the log's lines without time, process, queue ids and delays:
# "program: ID: text".
maillog() {
  sed -E -e 's/^[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [^ ]+ postfix\/([a-z-]+)\[[0-9]+\]/\1/' \
         -e 's/^([a-z-]+: )[0-9A-F]{6,}:/\1ID:/' \
         -e 's/(queued as|notification:) [0-9A-F]{6,}/\1 ID/' \
         -e 's/delay=[0-9.]+, delays=[0-9./]+/DELAYS/' "$site/log/maillog" |
    normalize
}
