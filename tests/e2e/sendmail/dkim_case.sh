# dkim_case.sh - the author's DKIM signature survives the list and Sendmail;
# sourced by run_e2e_sendmail, which made the key pair in $sm_root/dkim
# (dkim_setup, before entering the namespace).

# The strict form puts CR LF on the wire; Sendmail stores and pipes LF, so
# each mailbox holds the post's own bytes behind the fields added on top.
dkim_signature_survives() {
  small_list -precedence list -list-id small.lists.example.org
  local canon address file invalid
  for canon in relaxed/relaxed simple/simple; do
    printf 'From: Author <author@example.com>\nTo: small@lists.example.org\nSubject: signed, %s\nDate: Thu, 3 Dec 2026 09:00:00 +0100\nMessage-ID: <signed-%s@example.com>\n\nA signed post.\n.A line with a leading full stop.\n\n' \
      "$canon" "${canon%%/*}" > "$site/post-${canon%%/*}"
    dkim_sign "$sm_root/dkim" "$canon" "$site/post-${canon%%/*}" "$site/signed-${canon%%/*}" ||
      check "signing $canon" "" "failed"
    post author@example.com small@lists.example.org < "$site/signed-${canon%%/*}"
  done
  check "subscribers' copies" "2 2 2" "$(small_list_copies)"
  invalid=0
  for address in carol@example.com dave@example.com erin@example.net; do
    for file in $(mailbox_files "$address"); do
      dkim_verify "$sm_root/dkim" "$file" || invalid=$((invalid + 1))
    done
  done
  check "copies whose signature does not verify" 0 "$invalid"
}
