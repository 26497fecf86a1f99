#!/usr/bin/env bash
# The demo's command line: --help on standard output with status 0, values that could not show what
# the demo promises and unknown options refused with the reason (status 2); a user who is not root
# on a machine without sudo (status 1, before anything is installed or built), and root in a
# container, where no network namespace can be made (status 1, before anything is built), each told
# in one line what is missing and what would serve.
set -euo pipefail

demo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/demo.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }
out="$(mktemp)" err="$(mktemp)" bin="$(mktemp -d)" copy="$(mktemp -d)"
trap 'rm -rf "$out" "$err" "$bin" "$copy"' EXIT

bash "$demo" --help >"$out" 2>"$err" || fail "--help: exit status $?"
[[ ! -s "$err" ]] || fail "--help wrote to standard error: $(cat "$err")"
for option in --seconds --devices --all --build-dir --help; do
    grep -q -- "$option" "$out" || fail "--help does not name $option"
done
# The README's list names every option of --help (with its value's word).
readme="$(dirname "$demo")/../README.md"
while read -r option; do
    grep -qF -- "\`$option\`" "$readme" || fail "the README does not list $option"
done < <(sed -nE 's/^  (--[a-z-]+( [A-Z]+)?) .*/\1/p' "$out" | grep -vx -- --help)

# words | what standard error must say
while IFS='|' read -r words reason; do
    status=0
    # shellcheck disable=SC2086
    bash "$demo" $words >"$out" 2>"$err" || status=$?
    [[ $status -eq 2 ]] || fail "\"$words\": exit status $status, not 2"
    [[ ! -s "$out" ]] || fail "\"$words\" went on: $(cat "$out")"
    grep -q -- "$reason" "$err" || fail "\"$words\": no \"$reason\" in: $(cat "$err")"
done <<'EOT'
--seconds 11|--seconds 11 is too short: the silent device is reported offline only after three
--seconds 0|use at least 12
--seconds 2.5|--seconds takes whole seconds
--devices 2|--devices 2 is too few: one device goes offline, one changes its salt and one moves
--devices 151|use at most 150
--devices many|--devices takes a number
--seconds|--seconds needs a value
--frobnicate|usage: bash scripts/demo.sh
--bogus|unknown option --bogus
EOT

need="$(dirname "$0")/../../tests/support/need.sh"
# A row that needs what this process cannot do is passed over with need.sh's line, and the test
# ends with need.sh's status.
unmet=0
needs() {
    local status=0
    "$need" "$@" || status=$?
    ((status == 0)) || ((unmet == 1)) || unmet=$status
    ((status == 0))
}
# one_line <what is missing, a pattern>: standard error is that one line, with what would serve.
one_line() {
    local serves="root on the host would serve.*, or a container given CAP_SYS_ADMIN and CAP_NET_ADMIN"
    [[ $(wc -l <"$err") -eq 1 ]] && grep -qE "^demo.sh: cannot make $1; $serves\$" "$err"
}

# A user with no sudo on the PATH: told in one line what is missing and what would serve. Whoever
# runs the test is no root in a user namespace that maps no one, where its user shows as the
# overflow user; it runs a copy of the script, in a folder of the test's, away from the tree.
ln -s "$(command -v id)" "$(command -v dirname)" "$bin/"
cp "$demo" "$copy/demo.sh"
if needs unshare --user; then
    status=0
    unshare --user env -C "$copy" PATH="$bin" "$BASH" "$copy/demo.sh" --seconds 12 >"$out" 2>"$err" ||
        status=$?
    [[ $status -eq 1 ]] || fail "a user without sudo: exit status $status, not 1: $(cat "$err")"
    [[ ! -s "$out" ]] || fail "a user without sudo went on: $(cat "$out")"
    one_line "the network namespaces: not root, and no sudo to ask" ||
        fail "a user without sudo: not one line of what is missing and what would serve: $(cat "$err")"
fi

# As root in a user namespace of its own, as in a container: root there has no right to the
# machine's mounts, where network namespaces are named. Without the variable that turns an unmet need
# into a failure: the line a user sees.
if needs unshare --map-root-user; then
    status=0
    env -u ZEVA_TEST_REQUIRE_ALL unshare --map-root-user \
        bash "$demo" --seconds 12 --build-dir "$copy/build" >"$out" 2>"$err" || status=$?
    [[ $status -eq 1 ]] || fail "in a container: exit status $status, not 1: $(cat "$err")"
    one_line "a network namespace and configure its links: .+" ||
        fail "in a container: not one line of what is missing and what would serve: $(cat "$err")"
    ! grep -q "^Building" "$out" && [[ ! -e $copy/build ]] || fail "in a container: it built: $(cat "$out")"
fi
((unmet == 0)) || exit "$unmet"
echo ok
