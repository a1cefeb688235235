# postfix_lists.sh - the lists of the end-to-end tests and the envelopes that
# skerla must cut from them, sourced by run_e2e_postfix.
#   write_chess_list LIST MEMBERS SENT
#                                  250 subscribers at 30 domains, written every
#                                  way a list administrator might; MEMBERS gets
#                                  each address in lower case as its mailbox
#                                  is named, SENT the same line as skerla sends
#                                  it (local part and domain as written)
#   write_big_list LIST COUNT DOMAINS  COUNT plain addresses over DOMAINS domains
# The envelopes themselves are modelled in ../envelope_model.sh.

write_chess_list() {
  local list=$1 members=$2 sent=$3 k j n=0 count domain shown local address
  : > "$list"
  : > "$members"
  : > "$sent"
  for k in $(seq 1 29); do
    count=3
    [ "$k" -eq 1 ] && count=120
    [ "$k" -eq 2 ] && count=40
    [ "$k" -ge 3 ] && [ "$k" -le 9 ] && count=4
    domain=$(printf 'd%02d.example.%s' "$k" "$(echo com net org | cut -d' ' -f$((k % 3 + 1)))")
    printf '# players from %s\n\n' "$domain" >> "$list"
    for j in $(seq 1 "$count"); do
      n=$((n + 1))
      local=player$j
      [ $((n % 7)) -eq 0 ] && local=Player$j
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
      if [ $((n % 6)) -eq 4 ]; then echo "${shown#	  }"; else echo "$address"; fi >> "$sent"
      [ $((n % 40)) -eq 0 ] && printf '   # more players of %s\n\n' "$domain" >> "$list"
    done
  done
  printf '\n# officers, by name only\nClub Secretary <secretary>\nTreasurer\n' >> "$list"
  printf 'secretary@lists.example.org\nTreasurer@lists.example.org\n' | tee -a "$sent" >> "$members"
  chmod 644 "$list"
}

write_big_list() {
  awk -v count="$2" -v domains="$3" \
    'BEGIN { for (n = 0; n < count; n++) printf "member%d@big%03d.example.net\n", n, n % domains }' > "$1"
  chmod 644 "$1"
}
