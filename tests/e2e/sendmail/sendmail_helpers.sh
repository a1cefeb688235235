# sendmail_helpers.sh - the cases' view of the private Sendmail, sourced by
# run_e2e_sendmail inside its namespace (see sendmail_ns.sh).
#   new_site NAME              a fresh site: Debian's aliases, mail/
#   add_mailbox ADDR...        a mailbox that Sendmail delivers ADDR into
#   add_alias NAME TARGET      an /etc/aliases line (Sendmail's aliases know
#                              no domain: every local part is unique)
#   add_list NAME FILE OPTS... the list alias NAME@lists.example.org: a pipe
#                              to /usr/bin/skerla reading FILE, owned by
#                              owner@example.org, who gets its bounces
#   post SENDER RCPT < MSG     submit MSG as root and wait until all is done
#   run_queue                  a forced run of the MTA's queue, and wait
#   queue_count                messages left in the MSP's and the MTA's queues
#   copies ADDR                how many messages ADDR's mailbox holds
#   mailbox ADDR               the mailbox's messages, normalized, each between
#                              "=== message" and "=== end"
#   envelope_ids ADDR...       the MSP's queue id of every copy: the copies
#                              that skerla submitted in one envelope share it
#   check NAME WANT GOT        compare whole texts; print a diff, count a failure
#   run_case NAME, finish_suite

e2e_passed=0
e2e_failed=0
e2e_case_failed=0

# new_site NAME - every case starts from Debian's aliases, and the list's
# bounce address belongs to its owner. The case's directory is seen as
# /var/lib/lists, so that aliases stay short: Sendmail refuses a quoted
# pipe target of 256 bytes or more ("prescan: token too long").
new_site() {
  mkdir -p "$sm_root/cases/$1/mail"
  chmod 755 "$sm_root/cases" "$sm_root/cases/$1"
  mkdir -p /var/lib/lists
  umount /var/lib/lists 2>/dev/null
  mount --bind "$sm_root/cases/$1" /var/lib/lists
  site=/var/lib/lists
  cp "$sm_root/aliases.default" /etc/aliases
  unset site_names
  declare -g -A site_names
  add_mailbox owner@example.org
  add_alias list-bounces owner
}

add_alias() {
  printf '%s: %s\n' "$1" "$2" >> /etc/aliases
}

add_mailbox() {
  local address name boxes=()
  for address; do
    name=${address%@*}
    name=${name,,}
    if [ -n "${site_names[$name]:-}" ]; then
      echo "  the local part of $address is taken: Sendmail's aliases know no domain"
      e2e_case_failed=1
    fi
    site_names[$name]=1
    boxes+=("$site/mail/$address")
    add_alias "$name" "\"|$sm_root/deliver $site/mail/$address\""
  done
  mkdir -p "${boxes[@]}" && chown mail:mail "${boxes[@]}"
}

add_list() {
  local name=$1 list=$2
  shift 2
  add_alias "$name" "\"|/usr/bin/skerla -domain lists.example.org -owner owner@example.org ${*:+$* }list-bounces@lists.example.org $list\""
}

# sendmail_pids - Sendmail's processes other than the daemon, and skerla's.
sendmail_pids() {
  local dir comm daemon
  daemon=$(sendmail_pid)
  for dir in /proc/[0-9]*; do
    read -r comm 2>/dev/null < "$dir/comm" || continue
    case $comm in
      sendmail*|skerla) [ "${dir#/proc/}" != "$daemon" ] && echo "${dir#/proc/}" ;;
    esac
  done
}

# settle - wait until every submission, relay and delivery has ended (the
# MSP relays and the daemon delivers in children that outlive the caller).
settle() {
  local tries=0 quiet=0
  while [ $quiet -lt 3 ] && [ $tries -lt 1200 ]; do
    if sendmail_pids | grep -q .; then quiet=0; else quiet=$((quiet + 1)); fi
    sleep 0.1
    tries=$((tries + 1))
  done
}

reload_aliases() {
  newaliases > "$site/newaliases.log" 2>&1 || echo "  newaliases failed: $(cat "$site/newaliases.log")"
}

post() {
  reload_aliases
  /usr/sbin/sendmail -oi -f "$1" "$2"
  settle
}

run_queue() {
  reload_aliases
  /usr/sbin/sendmail-mta -Am -qf
  settle
}

queue_count() {
  find /var/spool/mqueue /var/spool/mqueue-client -name 'qf*' | grep -c .
}

mailbox_files() {
  local dir=$site/mail/$1
  [ -d "$dir" ] && ls -tr "$dir" | sed "s|^|$dir/|"
}

copies() {
  mailbox_files "$1" | grep -c .
}

# normalize - what changes from run to run: queue ids, dates, the test
# directory, Sendmail's MIME boundaries, skerla's Message-ID stamp.
normalize() {
  sed -E -e "s|$sm_root|@DIR@|g" \
         -e 's/[0-9A-Za-z]{8}[0-9]{6}/ID/g' \
         -e 's/[A-Z][a-z]{2}, [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}( [+-][0-9]{4}| [A-Z]{3,5})( \([A-Z]{3,5}\))?/DATE/g' \
         -e '1s/^(From [^ ]+) .*/\1 DATE/' \
         -e 's/<[0-9]{12}\.ID@/<STAMP.ID@/g' \
         -e 's/<skerla\.[0-9]+\.[0-9 ]{4}[0-9]{10}@/<skerla.PID.STAMP@/g'
}

mailbox() {
  local file
  for file in $(mailbox_files "$1"); do
    echo "=== message"
    normalize < "$file"
    echo "=== end"  # right after the last byte, so line ends count too
  done
}

envelope_ids() {
  local address file
  for address; do
    for file in $(mailbox_files "$address"); do
      grep -A1 -m1 '^Received: from localhost' "$file" |
        sed -n -E 's|.*/Submit\) with E?SMTP id ([0-9A-Za-z]+).*|\1|p'
    done
  done
}

check() {
  if [ "$2" == "$3" ]; then return 0; fi
  echo "  FAILED: $1"
  diff -u <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /' | head -60
  e2e_case_failed=1
  return 1
}

# run_case NAME - run the function NAME on a fresh site; nothing may stay
# queued but what the case itself expects and removes.
run_case() {
  [ -n "${E2E_ONLY:-}" ] && [[ " $E2E_ONLY " != *" $1 "* ]] && return
  e2e_case_failed=0
  new_site "$1"
  echo "--- $1"
  local started=$SECONDS
  "$1"
  check "$1: messages left in the queues" 0 "$(queue_count)"
  if [ $e2e_case_failed -eq 0 ]; then
    echo "PASS $1 ($((SECONDS - started)) s)"
    e2e_passed=$((e2e_passed + 1))
  else
    echo "FAIL $1"
    # What Sendmail still holds, and why.
    mailq 2>&1 | grep -E '^[0-9A-Za-z]{14}|\(' | sed 's/^/    /' | head -20
    e2e_failed=$((e2e_failed + 1))
  fi
  find /var/spool/mqueue /var/spool/mqueue-client -type f -delete
}

finish_suite() {
  e2e_case_failed=0
  settle
  check "no skerla or sendmail process left running" "" "$(sendmail_pids)"
  [ $e2e_case_failed -eq 0 ] || e2e_failed=$((e2e_failed + 1))
  echo "$e2e_passed passed, $e2e_failed failed"
  [ $e2e_failed -eq 0 ]
}
