#!/usr/bin/env bash
# held-ports.sh passes only where the filter is one test's name and that test ran and passed, with
# GoogleTest's colours asked for in the environment too.
#
# Usage: held-ports-test.sh <GoogleTest program of several tests> <one of them that passes>
set -uo pipefail
"$(dirname "$0")/need.sh" links --net || exit
held_ports="$(dirname "$0")/held-ports.sh"
binary=$1 passes=$2
failures=0

# expect pass|fail <filter> [<variable>=<value>...]: runs held-ports.sh with the variables set.
expect() {
    local want=$1 filter=$2 status=0
    env "${@:3}" "$held_ports" "$binary" "$filter" 127.0.0.1 - >/dev/null 2>&1 || status=$?
    if [[ $want == pass && $status != 0 || $want == fail && $status == 0 ]]; then
        echo "FAIL: the filter $filter: exit status $status, expected to $want" >&2
        failures=$((failures + 1))
    fi
}

expect pass "$passes"
expect pass "$passes" GTEST_COLOR=yes   # as some developers keep it
expect fail "No.SuchTest"               # a test renamed or gone
expect fail "*"                         # every test where one is meant
expect fail "$passes:No.SuchTest"       # a second test that does not run
expect fail "${passes%?}?"              # a pattern that names one test here
exit $((failures > 0))
