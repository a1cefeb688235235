# postfix_site.sh - one case's Postfix, sourced by run_e2e_postfix.
#   new_site NAME              a fresh site: main.cf, spool, log, maps, mail/
#   add_mailbox ADDR...        a maildir that Postfix delivers ADDR into
#   add_alias NAME TARGET      an alias of lists.example.org (local part only)
#   add_list NAME FILE OPTS... the list alias NAME@lists.example.org: a pipe to
#                              skerla reading FILE, owned by owner@example.org
#   set_main PARAM=VALUE...    main.cf settings of this case
#   post SENDER RCPT < MSG     submit MSG and wait until Postfix is done
#   run_queue                  a queue run of everything deferred, and wait
#   queue_ids / queue_count    the messages left in the queue
#   stop_postfix               stop the site's Postfix, if it runs
# Postfix starts at a case's first post, with the maps as the case made them.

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
