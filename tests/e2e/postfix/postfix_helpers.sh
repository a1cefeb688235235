# postfix_helpers.sh - a private Postfix for the end-to-end tests, sourced by
# run_e2e_postfix.
#   need_postfix               the package unpacked into a private root, its
#                              libraries, users and tools; else skip (77), or
#                              fail under CI=true
#   enter_namespace SKERLA     run the suite again inside its own mount, network
#                              and process namespaces; returns its status
#   start_suite SKERLA         (inside) the private /usr, /etc/postfix and /tmp
#   new_site NAME              a fresh site: main.cf, spool, log, maps, mail/
#   add_mailbox ADDR...        a maildir that Postfix delivers ADDR into
#   add_alias NAME TARGET      an alias of lists.example.org (local part only)
#   add_list NAME FILE OPTS... the list alias NAME@lists.example.org: a pipe to
#                              skerla reading FILE, owned by owner@example.org
#   set_main PARAM=VALUE...    main.cf settings of this case (before its post)
#   post SENDER RCPT < MSG     submit MSG and wait until Postfix is done
#   run_queue                  a queue run of everything deferred, and wait
#   queue_ids                  the messages left in the queue
#   copies ADDR / mailbox ADDR / envelope_ids ADDR...
#   mailbox_counts             "COUNT ADDR" for every mailbox that got mail
#   report_groups ADDR         the recipients of the delivery reports ADDR got
#   maillog                    the site's log, normalized
#   check NAME WANT GOT        compare whole texts; print a diff and count a failure
#   expect_warnings REGEX      Postfix's warnings that the case provokes
#   finish_suite               the closing line; exit status 0 or 1
# Postfix comes from Debian's package, never installed over the machine's MTA:
# inside the namespaces an overlay puts its /usr in front of the machine's,
# /etc/postfix is the case's own directory, /tmp is private (skerla's spool
# files are counted there), and nothing outside sees any of it. Every process
# started inside dies with the suite.

e2e_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
e2e_cache=${SKERLA_E2E_CACHE:-/tmp/skerla-e2e-postfix-cache}
e2e_libraries="libc6 libdb5.3 libicu72 libnsl2 libsasl2-2 libssl3"
e2e_passed=0
e2e_failed=0
e2e_case_failed=0

# cannot_run REASON - outside CI a machine without what the suite needs skips
# it; in CI the suite must run, so that is a failure.
cannot_run() {
  if [ "${CI:-}" = true ]; then
    echo "FAILED: $*"
    echo "0 passed, 1 failed"
    exit 1
  fi
  echo "SKIPPED: $*"
  exit 77
}

apt_install() {
  (export DEBIAN_FRONTEND=noninteractive
   apt-get install -y -qq --no-install-recommends "$@" ||
     { apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"; }
  ) </dev/null >>"$e2e_cache/apt.log" 2>&1
}

# need_postfix - the package's files in $e2e_cache, its shared libraries, the
# users its postinst would make, ip and unshare. Never installs the package.
need_postfix() {
  [ "$(id -u)" -eq 0 ] || cannot_run "the Postfix tests need root (namespaces, mounts, users)"
  mkdir -p "$e2e_cache" && chmod 755 "$e2e_cache" || cannot_run "no cache directory $e2e_cache"
  local deb
  deb=$(ls "$e2e_cache"/postfix_3.7*_amd64.deb 2>/dev/null | tail -1)
  if [ -z "$deb" ]; then
    echo "downloading postfix into $e2e_cache"
    # apt's download user cannot write a root-only directory; no matter.
    (cd "$e2e_cache" && { apt-get download postfix || { apt-get update -qq && apt-get download postfix; }; }
    ) </dev/null >>"$e2e_cache/apt.log" 2>&1
    deb=$(ls "$e2e_cache"/postfix_3.7*_amd64.deb 2>/dev/null | tail -1)
    [ -n "$deb" ] || cannot_run "could not download postfix 3.7 (see $e2e_cache/apt.log)"
  fi
  e2e_deb=$deb
  command -v ip >/dev/null || apt_install iproute2 ||
    cannot_run "could not install iproute2 (see $e2e_cache/apt.log)"
  command -v unshare >/dev/null || cannot_run "no unshare"
  # The package's Depends that are libraries; the rest serve its scripts.
  local missing=
  for lib in $e2e_libraries; do
    dpkg-query -W -f='${Status}' "$lib" 2>/dev/null | grep -q ' installed$' || missing="$missing $lib"
  done
  if [ -n "$missing" ]; then
    echo "installing$missing"
    apt_install $missing || cannot_run "could not install$missing (see $e2e_cache/apt.log)"
  fi
  # As the package's postinst makes them (adduser is among its Depends).
  command -v adduser >/dev/null || apt_install adduser ||
    cannot_run "could not install adduser (see $e2e_cache/apt.log)"
  getent group postfix >/dev/null || addgroup --system postfix >/dev/null
  id postfix >/dev/null 2>&1 ||
    adduser --system --home /var/spool/postfix --no-create-home --disabled-password \
            --ingroup postfix postfix >/dev/null 2>&1
  getent group postdrop >/dev/null || addgroup --system postdrop >/dev/null
  id postfix >/dev/null 2>&1 && getent group postdrop >/dev/null ||
    cannot_run "could not create the user postfix and the group postdrop"
}

# enter_namespace SKERLA - unpack the package into a fresh test root, then run
# this script again inside new namespaces (E2E_ROOT tells it so). The root is
# removed here, outside, once everything inside has ended.
enter_namespace() {
  local root status
  root=$(mktemp -d /tmp/skerla-e2e-postfix.XXXXXX)
  chmod 755 "$root"
  mkdir -p "$root/postfix" "$root/tmp"
  dpkg-deb -x "$e2e_deb" "$root/postfix" || cannot_run "could not unpack $e2e_deb"
  # What the postinst's statoverrides do: postdrop and postqueue set-group-id
  # postdrop, so that an unprivileged sendmail can drop mail.
  chgrp postdrop "$root/postfix/usr/sbin/postdrop" "$root/postfix/usr/sbin/postqueue" &&
    chmod 2555 "$root/postfix/usr/sbin/postdrop" "$root/postfix/usr/sbin/postqueue"
  if LD_LIBRARY_PATH=$root/postfix/usr/lib/postfix ldd "$root/postfix/usr/lib/postfix/sbin/smtpd" |
       grep 'not found'; then
    rm -rf "$root"
    cannot_run "Postfix's libraries are missing"
  fi
  # Keys for the DKIM case, made out here where packages can be installed;
  # the case reports a failed set-up.
  dkim_setup "$root/dkim" > "$root/dkim.setup" 2>&1
  # Killing unshare kills the namespaces' first process, and so every one.
  E2E_ROOT=$root unshare --mount --net --pid --fork --kill-child --mount-proc \
    --propagation private "$0" "$@" &
  e2e_unshare=$!
  trap 'kill -KILL $e2e_unshare 2>/dev/null' TERM INT HUP
  wait $e2e_unshare
  status=$?
  [ -n "${E2E_KEEP:-}" ] && echo "kept $root" || rm -rf "$root"
  return $status
}

start_suite() {
  e2e_root=$E2E_ROOT
  e2e_skerla=$1
  ip link set lo up || cannot_run "no loopback in the private network namespace"
  # Postfix's /usr in front of the machine's: /usr/sbin/sendmail and
  # /usr/lib/postfix are the package's, whatever the machine's MTA is.
  mount -t overlay overlay -o "lowerdir=$e2e_root/postfix/usr:/usr" /usr &&
    mkdir -p "$e2e_root/etc.upper" "$e2e_root/etc.work" &&
    mount -t overlay overlay \
      -o "lowerdir=/etc,upperdir=$e2e_root/etc.upper,workdir=$e2e_root/etc.work" /etc &&
    mkdir -p /etc/postfix ||
    cannot_run "could not overlay /usr and /etc"
  # A private /tmp that still shows the test root under its own name.
  chmod 1777 "$e2e_root/tmp"
  mkdir -p "$e2e_root/tmp/${e2e_root#/tmp/}" &&
    mount --bind "$e2e_root" "$e2e_root/tmp/${e2e_root#/tmp/}" &&
    mount --rbind "$e2e_root/tmp" /tmp ||
    cannot_run "could not make a private /tmp"
  [ "$(readlink -f /usr/sbin/sendmail)" = /usr/sbin/sendmail ] &&
    /usr/sbin/postconf -dh mail_version 2>/dev/null | grep -q '^3\.7' ||
    cannot_run "the overlay does not show Postfix 3.7's sendmail"
  trap stop_postfix EXIT
}

new_site() {
  stop_postfix
  site=$e2e_root/$1
  mkdir -p "$site"/{etc,spool,data,log,mail}
  chown postfix "$site/data"
  chown nobody:nogroup "$site/mail"
  install -m 755 "$e2e_skerla" "$site/skerla"
  sed "s|@DIR@|$site|g" "$e2e_here/main.cf.in" > "$site/etc/main.cf"
  cp "$e2e_here/master.cf" "$site/etc/"
  # postfix-script and post-install read these from the configuration directory.
  cp -r "$e2e_root/postfix/etc/postfix/." "$e2e_root/postfix/usr/share/postfix/dynamicmaps.cf" "$site/etc/"
  : > "$site/aliases"
  : > "$site/domains"
  : > "$site/mailboxes"
  chmod 644 "$site/aliases" "$site/domains" "$site/mailboxes"
  mount --bind "$site/etc" /etc/postfix
  add_mailbox owner@example.org
  add_alias list-bounces owner@example.org
}

# The maps are texthash tables, read when a daemon starts: every change made
# while Postfix runs reloads it.
reload_maps() {
  master_running && postfix reload >/dev/null 2>&1 && settle
}

master_running() {
  local pid
  pid=$(cat "$site/spool/pid/master.pid" 2>/dev/null) && kill -0 $pid 2>/dev/null
}

# A mailbox of the list domain is an alias to a maildir, delivered by
# local(8); any other is a virtual mailbox.
add_mailbox() {
  local address
  for address; do
    case $address in
      *@lists.example.org)
        printf '%s %s\n' "${address%@*}" "$site/mail/$address/" >> "$site/aliases" ;;
      *)
        grep -qix "${address#*@} ok" "$site/domains" || echo "${address#*@} ok" >> "$site/domains"
        # texthash keeps a key's case; Postfix looks up in lower case.
        echo "$(echo "$address" | tr A-Z a-z) $address/" >> "$site/mailboxes" ;;
    esac
  done
  reload_maps
}

add_alias() {
  printf '%s %s\n' "$1" "$2" >> "$site/aliases"
  reload_maps
}

skerla_command() {
  echo "$site/skerla -domain lists.example.org -owner owner@example.org $* list-bounces@lists.example.org"
}

add_list() {
  local name=$1 list=$2
  shift 2
  add_alias "$name" "\"|$(skerla_command "$@") $list\""
}

set_main() {
  postconf -e "$@"
  reload_maps
}

start_postfix() {
  master_running && return
  postfix start >/dev/null 2>&1 || { check "postfix start" "" "$(postfix start 2>&1)"; return 1; }
}

stop_postfix() {
  [ -n "${site:-}" ] || return 0
  # postfix stop waits until the master has ended.
  master_running && postfix stop >/dev/null 2>&1
  umount /etc/postfix 2>/dev/null
  return 0
}

# waiting - the messages that Postfix has yet to pick up or deliver. A file
# in maildrop is ready once postdrop has made it executable; one that
# postdrop gave up on (a refused sender) stays there, never ready.
waiting() {
  find "$site/spool/maildrop" -type f -perm -u=x
  find "$site/spool/incoming" "$site/spool/active" -type f
}

# settle - wait until no message waits to be picked up or delivered; a
# deferred one stays deferred until run_queue. Postfix moves a message from
# one queue to the next only after it is safe in the next, and a post stays
# active while its pipe runs (and the pipe's copies are dropped), so three
# empty looks in a row mean done.
settle() {
  local tries=0 quiet=0
  while [ $quiet -lt 3 ] && [ $tries -lt 1200 ]; do
    if [ -z "$(waiting | head -1)" ]; then
      quiet=$((quiet + 1))
    else
      quiet=0
    fi
    sleep 0.1
    tries=$((tries + 1))
  done
}

post() {
  start_postfix || return 1
  /usr/sbin/sendmail -i -f "$1" "$2"
  settle
}

# run_queue - what postqueue -f asks for: the queue manager takes every
# deferred message back in (within 10 s), then delivers it.
run_queue() {
  postqueue -f
  local tries=0
  while [ -n "$(find "$site/spool/deferred" -type f | head -1)" ] && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  settle
}

queue_ids() {
  { waiting; find "$site/spool/deferred" "$site/spool/hold" -type f; } | sed 's|.*/||' | sort
}

queue_count() {
  queue_ids | grep -c .
}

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

check() {
  if [ "$2" == "$3" ]; then return 0; fi
  echo "  FAILED: $1"
  diff -u <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /' | head -60
  e2e_case_failed=1
  return 1
}

# expect_warnings REGEX - the warnings that Postfix logs for what this case
# does on purpose.
expect_warnings() {
  e2e_expected_warnings=$1
}

# run_case NAME - run the function NAME on a fresh site; Postfix must log no
# warning, error or panic but those the case expects. E2E_CASES="NAME..."
# runs only the cases named.
run_case() {
  [ -n "${E2E_CASES:-}" ] && [[ " $E2E_CASES " != *" $1 "* ]] && return
  e2e_case_failed=0
  e2e_expected_warnings='^$'

  new_site "$1"
  echo "--- $1"
  local started=$SECONDS
  "$1"
  check "$1: Postfix's warnings" "" \
    "$(grep -E 'postfix/[a-z-]+\[[0-9]+\]: (warning|error|fatal|panic):' "$site/log/maillog" 2>/dev/null |
       grep -Ev "$e2e_expected_warnings")"
  stop_postfix
  if [ $e2e_case_failed -eq 0 ]; then
    echo "PASS $1 ($((SECONDS - started)) s)"
    e2e_passed=$((e2e_passed + 1))
  else
    echo "FAIL $1"
    e2e_failed=$((e2e_failed + 1))
  fi
}

# other_processes - what still runs in the namespace besides the suite (1)
# and the shell that looks.
other_processes() {
  local dir comm
  for dir in /proc/[0-9]*; do
    [ "${dir#/proc/}" = 1 ] || [ "${dir#/proc/}" = $BASHPID ] && continue
    read -r comm < "$dir/comm" 2>/dev/null && echo "${dir#/proc/} $comm"
  done
}

finish_suite() {
  e2e_case_failed=0
  stop_postfix
  check "no skerla spool file left in /tmp" "" "$(ls -A /tmp | grep -v "^${e2e_root#/tmp/}\$")"
  check "no process left running" "" "$(other_processes)"
  [ $e2e_case_failed -eq 0 ] || e2e_failed=$((e2e_failed + 1))
  echo "$e2e_passed passed, $e2e_failed failed"
  [ $e2e_failed -eq 0 ]
}
