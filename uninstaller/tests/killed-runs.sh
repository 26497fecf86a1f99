#!/usr/bin/env bash
# A run in X (in-own-x.sh, its command waiting once the run is up) killed where a kill is hardest
# leaves nothing (leaves-nothing.py): its whole process tree as a CTest time-out kills it, the
# script's process alone with its output read no more, and the run's keeper alone, each once the
# run is up and as the run's folder appears (the keeper: as soon as it is named); the keeper alone
# once more while the namespaces' first process holds no parent-death signal; then a real CTest
# time-out of the same run, after which the test's folder must go too. No process of the run may
# stay, a stopped one of another user's in its file system among them.
#
# Usage: killed-runs.sh <ctest> <folder for the timed-out test's CTestTestfile.cmake>
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# Once up, the run holds a process of another user's, stopped, in its file system: the end of the
# namespaces must take that one too. Not root, the script runs the run in a user namespace that maps
# only itself, where no other user can be had.
"$here/../../tests/support/need.sh" user 65534 || exit
waiting=(sh -c 'cd "$UNINSTALLER_TEST_RUN" || exit 1
setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "kill -STOP \$\$" &
until grep -qs "^State:.T" /proc/$!/status; do
    grep -qs "^State:.[^ZX]" /proc/$!/status || { echo "the process of another user ended before it stopped"; exit 1; }
    sleep 0.01
done
echo "the run is up"
exec sleep 600')
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# killed <how> <when>...: the run killed so must leave nothing.
killed() {
    local status=0
    # A run that goes on holds the output that leaves-nothing.py reads to its end.
    timeout -k 5 60 "$here/leaves-nothing.py" --kill "$@" "$here/in-own-x.sh" "${waiting[@]}" ||
        status=$?
    ((status != 77)) || exit 77
    ((status == 0)) || fail "killed ($*): status $status"
}

for how in tree script keeper; do
    for at in folder line; do
        when=(--at-folder)
        # The keeper as soon as the script names it, before it has named the namespaces' first process.
        [[ $how == keeper ]] && when=(--at ", kept by process")
        [[ $at == line ]] && when=(--at "the run is up")
        killed "$how" "${when[@]}"
    done
done

# The keeper alone, once the run is up and the keeper has named the namespaces' first process, where
# that process never takes its parent-death signal: as when the keeper is killed before that
# process's first step, widened to the whole run. x11-lib.sh finds unshare by the path: here a
# wrapper that becomes the real one without --kill-child.
lone=$(mktemp -d)
trap 'rm -r "$lone"' EXIT
cat >"$lone/unshare" <<'EOF'
#!/usr/bin/env bash
options=()
for option; do [[ $option == --kill-child ]] || options+=("$option"); done
exec /usr/bin/unshare "${options[@]}"
EOF
chmod +x "$lone/unshare"
PATH=$lone:$PATH killed keeper --at "the run is up" --at "named the namespaces' first process"

# The test file in place at once: other runs of this test may read it meanwhile.
mkdir -p "$2"
file=$(mktemp -p "$2")
{
    printf 'add_test(timed-out'
    printf ' [==[%s]==]' "$here/leaves-nothing.py" "$here/in-own-x.sh" "${waiting[@]}"
    printf ')\nset_tests_properties(timed-out PROPERTIES TIMEOUT 15)\n'
} >"$file"
mv "$file" "$2/CTestTestfile.cmake"
output=$("$1" --test-dir "$2" --output-on-failure 2>&1) || true
echo "$output"
grep -q '(Timeout)' <<<"$output" || fail "CTest's run did not time out"
grep -qx "the run is up" <<<"$output" || fail "the run was not up when CTest's time-out came"
folder=$(sed -n "s/^leaves-nothing: the script's folder //p" <<<"$output")
if [[ -n $folder ]]; then
    # Its keeper takes it away once the run's keeper has taken the run's folder away.
    for ((i = 0; i < 600; i++)); do
        [[ -e $folder ]] || break
        sleep 0.1
    done
    [[ ! -e $folder ]] || fail "CTest's time-out left $(find "$folder")"
    run=$(sed -n "s/^the run's folder \(.*\), kept by process [0-9]*$/\1/p" <<<"$output")
    left=$(grep -lsxzF "UNINSTALLER_TEST_RUN=$run" /proc/[0-9]*/environ) || true
    [[ -n $run && -z $left ]] || fail "CTest's time-out left processes of the run: $left"
else
    fail "CTest's run named no folder"
fi
((failures == 0)) || exit 1
echo "every killed run left nothing"
