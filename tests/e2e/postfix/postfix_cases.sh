# postfix_cases.sh - running the cases, sourced by run_e2e_postfix.
#   run_case NAME              the function NAME on a fresh site
#   check NAME WANT GOT        compare whole texts; print a diff and count a failure
#   expect_warnings REGEX      Postfix's warnings that the case provokes
#   finish_suite               the closing line; exit status 0 or 1

e2e_passed=0
e2e_failed=0
e2e_case_failed=0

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
  # The master is gone; its children may take a moment longer.
  local tries=0
  while [ -n "$(other_processes)" ] && [ $tries -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  check "no skerla spool file left in /tmp" "" "$(ls -A /tmp | grep -vxF "$e2e_tmp_own")"
  check "no process left running" "" "$(other_processes)"
  [ $e2e_case_failed -eq 0 ] || e2e_failed=$((e2e_failed + 1))
  echo "$e2e_passed passed, $e2e_failed failed"
  [ $e2e_failed -eq 0 ]
}
