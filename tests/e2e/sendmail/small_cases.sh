# small_cases.sh - a list of three members at two domains through Sendmail:
# what goes to the owner, what goes back to the poster, what Sendmail keeps;
# sourced by run_e2e_sendmail.

small_list() {
  printf 'Carol <carol@example.com>\ndave@example.com\nerin@example.net (Erin)\n' > "$site/small.list"
  chmod 644 "$site/small.list"
  add_mailbox carol@example.com dave@example.com erin@example.net
  add_list small "$site/small.list" "$*"
}

small_list_copies() {
  echo "$(copies carol@example.com) $(copies dave@example.com) $(copies erin@example.net)"
}

# body_of ADDR - the normalized text of the mailbox's only message, from its
# first empty line on.
body_of() {
  mailbox "$1" | sed '1,/^$/d'
}

# A real delivery report: Sendmail's daemon refuses a recipient that the MSP
# took, and the MSP returns the message to its sender, the list itself.
delivery_report_goes_to_owner() {
  small_list
  printf 'From: small@lists.example.org\nSubject: nowhere\nMessage-ID: <lost@example.org>\n\nlost\n' |
    post small@lists.example.org nobody-here@example.com
  check "subscribers' copies" "0 0 0" "$(small_list_copies)"
  check "the owner's copies" 1 "$(copies owner@example.org)"
  local owner_copy
  owner_copy=$(mailbox owner@example.org)
  check "the owner's copy: skerla's wrapper" "$(cat <<'EOF'
To: owner@example.org
Subject: this looks like a bounced message
Content-type: message/rfc822
MIME-Version: 1.0
EOF
)" "$(echo "$owner_copy" | grep -E '^(To|Subject|Content-type|MIME-Version):' | head -4)"
  check "the owner's copy: Sendmail's report inside, whole" "$(cat <<'EOF'
From: Mail Delivery Subsystem <MAILER-DAEMON@e2e.example.org>
To: small@lists.example.org
Subject: Returned mail: see transcript for details
   ----- The following addresses had permanent fatal errors -----
nobody-here@example.com
Subject: nowhere
lost
EOF
)" "$(echo "$owner_copy" | grep -E '^(From: Mail|To: small|Subject: (Ret|now)|nobody-here|lost$|   -----.*permanent)')"
}

list_command_goes_to_owner() {
  small_list -s
  printf 'From: dave@example.com\nTo: small@lists.example.org\nSubject: unsubscribe\nMessage-ID: <bye@example.com>\nDate: Thu, 3 Dec 2026 09:00:00 +0100\n\nunsubscribe\n' |
    post dave@example.com small@lists.example.org
  check "subscribers' copies" "0 0 0" "$(small_list_copies)"
  check "the owner's mailbox" "$(cat <<'EOF'
=== message
From list-bounces@lists.example.org DATE
Received: from e2e.example.org (e2e.example.org [127.0.0.1])
	by e2e.example.org (8.17.1.9/8.17.1.9/Debian-2+deb12u2) with ESMTP id ID
	for <owner@example.org>; DATE
Received: from localhost (mail@localhost)
	by e2e.example.org (8.17.1.9/8.17.1.9/Submit) with SMTP id ID
	for <owner@example.org>; DATE
Date: DATE
From: list-bounces@lists.example.org
Message-Id: <STAMP.ID@e2e.example.org>
X-Authentication-Warning: e2e.example.org: mail owned process doing -bs
To: owner@example.org
Subject: message appears to have a list server command
Content-type: message/rfc822
MIME-Version: 1.0

Received: by lists.example.org (skerla v1.13); DATE
Received: from e2e.example.org (e2e.example.org [127.0.0.1])
	by e2e.example.org (8.17.1.9/8.17.1.9/Debian-2+deb12u2) with ESMTP id ID
	for <small@lists.example.org>; DATE
Received: (from root@localhost)
	by e2e.example.org (8.17.1.9/8.17.1.9/Submit) id ID
	for small@lists.example.org; DATE
From: dave@example.com
To: small@lists.example.org
Subject: unsubscribe
Message-ID: <bye@example.com>
Date: DATE

unsubscribe
=== end
EOF
)" "$(mailbox owner@example.org)"
}

# small_command OPTS - the small list's pipe command, as Sendmail names it.
small_command() {
  echo "\"|/usr/bin/skerla -domain lists.example.org -owner owner@example.org ${*:+$* }list-bounces@lists.example.org /var/lib/lists/small.list\""
}

# returned_text ADDR - skerla's own words in the report that Sendmail returns
# to the poster when the pipe fails for good: the transcript's lines after
# the pipe's name, up to the returned message.
returned_text() {
  mailbox "$1" | sed -n '/^   ----- Transcript of session follows -----$/,/^--/p' |
    sed -e '1d' -e '/^--/d' -e '/^$/d'
}

private_list_refuses_strangers() {
  small_list -private
  add_mailbox mallory@example.org
  printf 'From: Mallory <mallory@example.org>\nTo: small@lists.example.org\nSubject: buy now\nMessage-ID: <spam@example.org>\n\nnot a member\n' |
    post mallory@example.org small@lists.example.org
  check "subscribers' copies of the stranger's post" "0 0 0" "$(small_list_copies)"
  check "the report to the stranger" "$(cat <<EOF
skerla: The author of this message
<mallory@example.org>
is not subscribed to this mailing list,
and the mailing list administrator
has configured this list to refuse
contributions from non-subscribers.
The message is therefore being returned.
550 5.0.0 $(small_command -private)... Insufficient permission
EOF
)" "$(returned_text mallory@example.org)"

  # A member, written otherwise than on the list, may post.
  printf 'From: "Carol C." <CAROL@Example.com>\nTo: small@lists.example.org\nSubject: hello\nMessage-ID: <hi@example.com>\n\nhello all\n' |
    post carol@example.com small@lists.example.org
  check "subscribers' copies of a member's post" "1 1 1" "$(small_list_copies)"
  check "the stranger got nothing more" 1 "$(copies mallory@example.org)"
}

oversized_post_bounces() {
  small_list -maxsize 300
  add_mailbox frank@example.org
  { printf 'From: frank@example.org\nTo: small@lists.example.org\nSubject: big\nMessage-ID: <big@example.org>\n\n'
    printf 'a line of text that makes the post too large %.0s\n' $(seq 1 10); } |
    post frank@example.org small@lists.example.org
  check "subscribers' copies" "0 0 0" "$(small_list_copies)"
  local size
  size=$(mailbox frank@example.org | sed -n 's/^skerla: message size (\([0-9]*\) bytes).*/\1/p')
  check "the size reported is over the limit" yes "$([ "${size:-0}" -gt 300 ] && echo yes)"
  check "the report to the poster" "$(cat <<EOF
skerla: message size ($size bytes) exceeds administrative limit
550 5.0.0 $(small_command -maxsize 300)... Insufficient permission
EOF
)" "$(returned_text frank@example.org)"
}

unreadable_list_bounces() {
  small_list
  chmod 600 "$site/small.list"  # root's; the pipe runs as mail
  add_mailbox frank@example.org
  printf 'From: frank@example.org\nTo: small@lists.example.org\nSubject: hi\nMessage-ID: <hi@example.org>\n\nhi\n' |
    post frank@example.org small@lists.example.org
  check "subscribers' copies" "0 0 0" "$(small_list_copies)"
  check "the report to the poster" "$(cat <<EOF
skerla: can't open recipient list /var/lib/lists/small.list (Permission denied)
550 5.3.0 $(small_command)... Cannot open input
EOF
)" "$(returned_text frank@example.org)"
}

# Every submission fails for now: the list's bounce address is at a local
# domain that does not resolve yet, and the MSP answers MAIL with 451 4.1.8.
# skerla exits 75 after its rounds, Sendmail keeps the post in its queue,
# and a queue run once the name resolves delivers it once to each member.
# (Sendmail queues the pipe command itself, as it was: mending the alias
# would not change what the queue run runs.)
failed_sendmail_keeps_the_post() {
  small_list
  sed -i '/^small: /s/list-bounces@lists.example.org/list-bounces@later.example.org/' /etc/aliases
  add_mailbox frank@example.org
  printf 'From: frank@example.org\nTo: small@lists.example.org\nSubject: keep me\nMessage-ID: <keep@example.org>\n\nkept\n' |
    post frank@example.org small@lists.example.org
  check "after the failed run: queue, copies, bounces" "1 0 0 0 0 0" \
    "$(queue_count) $(small_list_copies) $(copies frank@example.org) $(copies owner@example.org)"
  check "Sendmail's note of the deferral" "(Deferred: prog mailer (/bin/sh) exited with EX_TEMPFAIL)" \
    "$(mailq 2>/dev/null | grep -o '(Deferred.*)' | sort -u)"

  printf '127.0.0.2\tlater.example.org\n' >> /etc/hosts
  run_queue
  sed -i '/later.example.org/d' /etc/hosts
  check "after the retry: queue, copies, bounces" "0 1 1 1 0 0" \
    "$(queue_count) $(small_list_copies) $(copies frank@example.org) $(copies owner@example.org)"
}

# ghost@example.com shares an envelope with two members; ghost@example.org
# has an envelope of its own. The MSP takes every recipient; the daemon
# refuses the ghosts, and the MSP returns the copies to the list's bounce
# address, the owner.
refused_recipient_spares_the_rest() {
  printf 'carol@example.com\nghost@example.com\ndave@example.com\nspook@example.org\n' > "$site/ghosts.list"
  chmod 644 "$site/ghosts.list"
  add_mailbox carol@example.com dave@example.com frank@example.org
  add_list ghosts "$site/ghosts.list" -maxdomains 1
  printf 'From: frank@example.org\nTo: ghosts@lists.example.org\nSubject: boo\nMessage-ID: <boo@example.org>\n\nboo\n' |
    post frank@example.org ghosts@lists.example.org
  check "copies for carol and dave, reports to the poster" "1 1 0" \
    "$(copies carol@example.com) $(copies dave@example.com) $(copies frank@example.org)"
  check "the ghosts, each in a report to the owner" "$(printf '%s\n' \
      'Diagnostic-Code: SMTP; 550 5.1.1 <ghost@example.com>... User unknown' \
      'Diagnostic-Code: SMTP; 550 5.1.1 <spook@example.org>... User unknown')" \
    "$(mailbox owner@example.org | grep '^Diagnostic-Code:' | sort)"
}

# replies_to USER < DIALOGUE - the reply codes that Sendmail's `sendmail -bs`,
# run as USER, gives to the dialogue, one per line.
replies_to() {
  su -s /bin/sh "$1" -c '/usr/sbin/sendmail -bs' 2>&1 | sed -E 's/^([0-9]{3}[ -][0-9.]*).*/\1/'
}

# What makes the strict form needed: Sendmail refuses skerla's plain
# dialogue (-debug shows it, written at once with LF line ends), and a bare
# LF in the message even when HELO's reply is awaited. Nothing is delivered.
sendmail_refuses_the_plain_dialogue() {
  small_list
  printf 'From: frank@example.org\nSubject: plain\n\nplain\n' |
    /usr/bin/skerla -debug -domain lists.example.org list-bounces@lists.example.org "$site/small.list" \
      2> "$site/plain.dialogue" >/dev/null
  # Commands written before the greeting: 554 5.5.0, then 500 to what is no
  # command (ONEX, the message's lines), 550 5.0.0 to MAIL, RCPT and DATA.
  check "the plain dialogue's replies" "$(printf '%s\n' \
      '220 ' '554 5.5.0' '500 5.5.1' '550 5.0.0' '500 5.5.1' '221 2.0.0')" \
    "$(replies_to mail < "$site/plain.dialogue" | uniq)"
  check "a bare LF in the message, HELO's reply awaited" "$(printf '%s\n' \
      '220 ' '250 ' '250 2.1.0' '250 2.1.5' '354 ' '421 4.5.0')" \
    "$({ printf 'HELO localhost\r\n'; sleep 1
         printf 'MAIL FROM:<list-bounces@lists.example.org>\r\nRCPT TO:<carol@example.com>\r\nDATA\r\n'; sleep 1
         printf 'Subject: bare\n\nbare\n.\r\nQUIT\r\n'; } | replies_to mail)"
  settle
  check "subscribers' copies" "0 0 0" "$(small_list_copies)"
}

# The MSP marks every copy with X-Authentication-Warning, since the pipe's
# user (mail) is not trusted to give the sender. Made trusted the way
# Debian's files allow (submit.mc reads /etc/mail/trusted-users once it has
# FEATURE(use_ct_file); update_sendmail remakes submit.cf), it adds none.
trusted_pipe_user_gets_no_warning() {
  small_list
  cp /etc/mail/submit.mc /etc/mail/submit.cf /etc/mail/trusted-users "$site/"
  echo "FEATURE(\`use_ct_file')dnl" >> /etc/mail/submit.mc
  echo mail >> /etc/mail/trusted-users
  /usr/share/sendmail/update_sendmail > "$site/update_sendmail.log" 2>&1
  printf 'From: frank@example.org\nTo: small@lists.example.org\nSubject: trusted\nMessage-ID: <trusted@example.org>\n\ntrusted\n' |
    post frank@example.org small@lists.example.org
  cp "$site/submit.mc" "$site/submit.cf" "$site/trusted-users" /etc/mail/
  check "subscribers' copies" "1 1 1" "$(small_list_copies)"
  check "the MSP's warnings" "" "$(cat "$site"/mail/*/msg.* | grep '^X-Authentication-Warning:')"
  check "the trace fields above skerla's" "$(cat <<'EOF'
From list-bounces@lists.example.org DATE
Received: from e2e.example.org (e2e.example.org [127.0.0.1])
	by e2e.example.org (8.17.1.9/8.17.1.9/Debian-2+deb12u2) with ESMTP id ID;
	DATE
Received: from localhost (mail@localhost)
	by e2e.example.org (8.17.1.9/8.17.1.9/Submit) with SMTP id ID;
	DATE
Received: by lists.example.org (skerla v1.13); DATE
EOF
)" "$(mailbox carol@example.com | sed -n '2,/^Received: by lists/p')"
}

# The MSP answers 250 whether or not the daemon runs: with the daemon down,
# skerla hands every copy over (exit 0) and the copies wait in the MSP's
# queue until its next run (Debian: cron, every 20 minutes).
daemon_down_leaves_copies_in_the_msp_queue() {
  small_list
  stop_sendmail
  printf 'From: frank@example.org\nTo: small@lists.example.org\nSubject: later\nMessage-ID: <later@example.org>\n\nlater\n' |
    su -s /bin/sh mail -c "/usr/bin/skerla -domain lists.example.org list-bounces@lists.example.org $site/small.list" \
      > "$site/skerla.out" 2>&1
  check "skerla's status and output" "0" "$?$(cat "$site/skerla.out")"
  settle
  check "copies, then messages (one envelope) in the MSP's queue" "0 0 0 1" \
    "$(small_list_copies) $(find /var/spool/mqueue-client -name 'qf*' | grep -c .)"
  start_sendmail
  reload_aliases
  /usr/sbin/sendmail -Ac -qf
  settle
  check "copies after the MSP's queue run" "1 1 1" "$(small_list_copies)"
}
