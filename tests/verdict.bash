# What the test scripts that source this share: $work, a scratch directory removed on exit;
# verdict WHAT OK, which counts a check (OK 0 for a pass) and names it where it failed; skip WHAT
# WHY, for a check this machine cannot make; and verdicts NAME, the count said last, with the
# script's status: 1 where a check failed; 77 (CTest's SKIP_RETURN_CODE) where one was skipped,
# but for a failure under CI (CI=true), where every check must run (docs/testing.md).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 passed=0 skipped=0
verdict() {  # WHAT OK
  if [ "$2" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)) && echo "FAIL $1"; fi
}
skip() {  # WHAT WHY, noted for the suite's last test where CTest runs it (tests/skipped.sh)
  skipped=$((skipped + 1))
  echo "SKIP $1: $2"
  [ -z "${KTZ_SKIP_NOTES:-}" ] || { mkdir -p "$KTZ_SKIP_NOTES" && echo "${KTZ_TEST:-$0}: $1: $2" >>"$KTZ_SKIP_NOTES/${KTZ_TEST:-shell}"; }
}
verdicts() {  # NAME
  echo "$1: $passed passed, $failed failed, $skipped skipped"
  [ $failed = 0 ] || return 1
  [ $skipped = 0 ] && return 0
  [ "${CI:-}" = true ] && return 1
  return 77
}
