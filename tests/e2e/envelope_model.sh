# envelope_model.sh - the envelopes skerla should cut, and those the
# mailboxes show it cut, in one shape so that the two compare as text.
# Sourced by every MTA's suite.
#   domain_keys < ADDRESSES           one sort key per address: the domain
#                                     upper-cased and reversed
#   predicted_envelopes MAXRCPTS MAXDOMAINS < ADDRESSES
#                                     each envelope as "KEY:count ..." on a line
#   delivered_envelopes ADDRESS...    the same shape from the mailboxes: the
#                                     copies that share the MTA's queue id
#                                     (the suite's envelope_ids) came in one
#                                     envelope

domain_keys() {
  sed 's/^[^@]*@//; s/[,:].*//' | tr a-z A-Z | rev
}

predicted_envelopes() {
  domain_keys | LC_ALL=C sort | awk -v max_rcpts="$1" -v max_domains="$2" '
    function finish() { if (rcpts > 0) print line sep previous ":" same; }
    {
      if (domains == 0) { rcpts = 1; domains = 1; same = 1; line = ""; sep = "" }
      else if (rcpts == max_rcpts) {
        finish(); rcpts = 1; domains = 1; same = 1; line = ""; sep = ""
      } else if ($0 == previous) { rcpts++; same++ }
      else if (domains == max_domains) {
        finish(); rcpts = 1; domains = 1; same = 1; line = ""; sep = ""
      } else {
        line = line sep previous ":" same; sep = " "
        rcpts++; domains++; same = 1
      }
      previous = $0
    }
    END { finish() }' | LC_ALL=C sort
}

delivered_envelopes() {
  local address id
  for address; do
    for id in $(envelope_ids "$address"); do
      echo "$id $(echo "$address" | domain_keys)"
    done
  done | LC_ALL=C sort | awk '
    function finish() { if (id != "") print line sep key ":" same }
    $1 != id { finish(); id = $1; key = $2; same = 1; line = ""; sep = ""; next }
    $2 == key { same++; next }
    { line = line sep key ":" same; sep = " "; key = $2; same = 1 }
    END { finish() }' | LC_ALL=C sort
}

