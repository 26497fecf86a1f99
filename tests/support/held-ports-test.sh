#!/usr/bin/env bash
# held-ports.sh passes only where the filter names one test and that test ran and passed.
#
# Usage: held-ports-test.sh <GoogleTest program of several tests> <one of them that passes>
set -uo pipefail
[[ $(id -u) -eq 0 ]] || exit 77
held_ports="$(dirname "$0")/held-ports.sh"
binary=$1 passes=$2
failures=0

expect() {
    local want=$1 filter=$2 status=0
    "$held_ports" "$binary" "$filter" 127.0.0.1 - >/dev/null 2>&1 || status=$?
    if [[ $want == pass && $status != 0 || $want == fail && $status == 0 ]]; then
        echo "FAIL: the filter $filter: exit status $status, expected to $want" >&2
        failures=$((failures + 1))
    fi
}

expect pass "$passes"
expect fail "No.SuchTest"       # a test renamed or gone
expect fail "*"                 # every test where one is meant
exit $((failures > 0))
