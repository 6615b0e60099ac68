# What the test scripts that source this share: $work, a scratch directory removed on exit;
# verdict WHAT OK, which counts a check (OK 0 for a pass) and names it where it failed; and
# verdicts NAME, the count said last, with the script's status.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 passed=0
verdict() {  # WHAT OK
  if [ "$2" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)) && echo "FAIL $1"; fi
}
verdicts() {  # NAME
  echo "$1: $passed passed, $failed failed"
  [ $failed = 0 ]
}
