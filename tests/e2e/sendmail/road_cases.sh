# road_cases.sh - the typical road through Sendmail at default and small
# limits, and a list of 3,000; sourced by run_e2e_sendmail.

# The chess list: 250 subscribers at 29 domains, written every way a list
# administrator might: display names, comments, mixed case, blank lines,
# comment lines, unqualified names. Every local part is unique, since
# Sendmail's aliases know no domain. Alongside it, one address per line as
# Sendmail will take it.
write_chess_list() {
  local list=$1 members=$2 k j n=0 count domain shown local address
  : > "$list"
  : > "$members"
  for k in $(seq 1 29); do
    count=3
    [ "$k" -eq 1 ] && count=120
    [ "$k" -eq 2 ] && count=40
    [ "$k" -ge 3 ] && [ "$k" -le 9 ] && count=4
    domain=$(chess_domains | sed -n "${k}p")
    printf '# players from %s\n\n' "$domain" >> "$list"
    for j in $(seq 1 "$count"); do
      n=$((n + 1))
      local=player$n
      [ $((n % 7)) -eq 0 ] && local=Player$n
      address=$local@$domain
      case $((n % 6)) in
        0) shown=$address ;;
        1) shown="Player Number$j <$address>" ;;
        2) shown="$address (plays on Tuesdays)" ;;
        3) shown="\"Number$j, Player\" <$address>" ;;
        4) shown="	  $local@$(echo "$domain" | sed 's/^d/D/; s/example/Example/')" ;;
        5) shown="<$address> joined in May" ;;
      esac
      echo "$shown" >> "$list"
      echo "$address" >> "$members"
      [ $((n % 40)) -eq 0 ] && printf '   # more players of %s\n\n' "$domain" >> "$list"
    done
  done
  printf '\n# officers, by name only\nClub Secretary <secretary>\nTreasurer\n' >> "$list"
  printf 'secretary@lists.example.org\nTreasurer@lists.example.org\n' >> "$members"
  chmod 644 "$list"
}

chess_post() {
  cat <<EOF
Return-Path: <alice@example.net>
From: Alice Example <alice@example.net>
To: Chess Club <chess@lists.example.org>
Subject: Saturday's tournament
Date: Thu, 3 Dec 2026 09:00:00 +0100
Message-ID: <tournament-1@example.net>
Precedence: bulk
List-Id: an old list <old.example.net>

Dear players,
.
..the line above is a single full stop, this one starts with two
.leading full stop
From the desk of the secretary: a line that starts like a mailbox separator.
$(printf 'long line %.0s' $(seq 1 400))
See you on Saturday,
Alice
EOF
}

# The chess post as every subscriber must find it: the From_ line and trace
# fields of Sendmail's daemon and MSP, the MSP's warning that an untrusted
# user (mail, the pipe's user) gave the sender, skerla's trace field, the
# post's own header less its Return-Path, Precedence and List-* fields, the
# list's fields, the body unchanged (Sendmail's pipes quote no From_ line)
# but for the long line that Sendmail cuts.
chess_copy() {
  cat <<EOF
=== message
From list-bounces@lists.example.org DATE
Received: from e2e.example.org (e2e.example.org [127.0.0.1])
	by e2e.example.org (8.17.1.9/8.17.1.9/Debian-2+deb12u2) with ESMTP id ID;
	DATE
Received: from localhost (mail@localhost)
	by e2e.example.org (8.17.1.9/8.17.1.9/Submit) with SMTP id ID;
	DATE
X-Authentication-Warning: e2e.example.org: mail owned process doing -bs
Received: by lists.example.org (skerla v1.13); DATE
Received: from e2e.example.org (e2e.example.org [127.0.0.1])
	by e2e.example.org (8.17.1.9/8.17.1.9/Debian-2+deb12u2) with ESMTP id ID
	for <chess@lists.example.org>; DATE
Received: (from root@localhost)
	by e2e.example.org (8.17.1.9/8.17.1.9/Submit) id ID
	for chess@lists.example.org; DATE
From: Alice Example <alice@example.net>
To: Chess Club <chess@lists.example.org>
Subject: Saturday's tournament
Date: DATE
Message-ID: <tournament-1@example.net>
Precedence: list
List-ID: Chess club <chess.lists.example.org>

EOF
  chess_post | sed '1,/^$/d' | cut_as_sendmail
  echo "=== end"
}

# cut_as_sendmail - Sendmail cuts a line longer than its limit of 2040 bytes:
# 2039 bytes and "!", then the rest on a new line after a space.
cut_as_sendmail() {
  awk '{ while (length($0) > 2040) { print substr($0, 1, 2039) "!"; $0 = " " substr($0, 2040) } print }'
}

chess_options="-precedence list -list-id 'Chess club <chess.lists.example.org>'"

# typical_road LIMITS - the chess post to all 250, with the given limits.
typical_road() {
  write_chess_list "$site/chess.list" "$site/members"
  mapfile -t members < "$site/members"
  add_mailbox "${members[@]}" alice@example.net
  check "the list has 250 members at 30 domains" "250 30" \
    "${#members[@]} $(domain_keys < "$site/members" | sort -u | wc -l)"
  add_list chess "$site/chess.list" "$chess_options $*"
  chess_post | post alice@example.net chess@lists.example.org

  local want got address wrong=0
  want=$(chess_copy)
  for address in "${members[@]}"; do
    got=$(mailbox "$address")
    if [ "$got" != "$want" ]; then
      wrong=$((wrong + 1))
      [ $wrong -eq 1 ] && check "the mailbox of $address" "$want" "$got"
    fi
  done
  check "mailboxes without exactly the one list copy" 0 "$wrong"
  check "what the poster and the owner got" "0 0" \
    "$(copies alice@example.net) $(copies owner@example.org)"
  local limits=(100 20)
  [ $# -gt 0 ] && limits=(7 3)
  check "envelopes for -maxrcpts ${limits[0]} -maxdomains ${limits[1]}" \
    "$(predicted_envelopes "${limits[@]}" < "$site/members")" \
    "$(delivered_envelopes "${members[@]}")"
}

typical_road_default_limits() { typical_road; }
typical_road_small_envelopes() { typical_road -maxrcpts 7 -maxdomains 3; }

# many_subscribers ENVELOPES OPTIONS... - 3,000 subscribers at 300 domains in
# ENVELOPES envelopes, each through the strict form, and every mailbox holds
# exactly one copy. Debian's Sendmail sets no limit on the recipients of a
# message, so -maxrcpts may go past 1,000.
many_subscribers() {
  local envelopes=$1
  shift
  big_domains | awk '{ for (i = 1; i <= 10; i++) printf "u%d.%s@%s\n", i, substr($0, 1, 4), $0 }' \
    > "$site/big.list"
  chmod 644 "$site/big.list"
  mapfile -t members < "$site/big.list"
  add_mailbox "${members[@]}"
  add_list big "$site/big.list" "$*"
  printf 'From: frank@example.org\nTo: big@lists.example.org\nSubject: many\nMessage-ID: <many@example.org>\n\nto all of you\n' |
    post frank@example.org big@lists.example.org
  # Read in one pass: a loop over 3,000 mailboxes would take longer than
  # the delivery.
  check "the mailboxes that do not hold exactly one copy" "" \
    "$(join -a 1 -e 0 -o 0,2.2 <(printf '%s\n' "${members[@]}" | sort) \
         <(find "$site/mail" -name 'msg.*' -printf '%h\n' | sed 's|.*/||' | sort | uniq -c |
           awk '{ print $2, $1 }') | grep -v ' 1$')"
  check "envelopes" "$envelopes" \
    "$(find "$site/mail" -name 'msg.*' -exec grep -h -A1 '^Received: from localhost' {} + |
       sed -n -E 's|.*/Submit\) with E?SMTP id ([0-9A-Za-z]+).*|\1|p' | sort -u | wc -l)"
  check "what the owner got" 0 "$(copies owner@example.org)"
}

three_thousand_subscribers() { many_subscribers 30; }
three_thousand_in_big_envelopes() { many_subscribers 3 -maxrcpts 1100 -maxdomains 300; }
