# shellcheck shell=bash
# What the builds' check scripts (tests/firmware/run, tests/packages/run) share: check WHAT
# COMMAND..., which runs COMMAND and says in one line whether WHAT holds, counting; and checked
# NAME, the count said last, with the script's status: 1 where a check failed.
failed=0 passed=0
check() {  # WHAT COMMAND...
  if "${@:2}"; then
    passed=$((passed + 1)) && echo "ok   $1"
  else
    failed=$((failed + 1)) && echo "FAIL $1"
  fi
}
checked() {  # NAME
  echo "$1: $passed passed, $failed failed"
  [ $failed = 0 ]
}
