#!/usr/bin/env bash
# Runs a script of the runs in X (x11-lib.sh) with UNINSTALLER_TEST_TMPDIR set to an empty folder of
# its own, where the script makes its folder (others may enter it, as the script's other users must),
# and fails unless that folder is empty again once the script, and every process that kept its
# output, has ended; else exits with the script's status (77, a skip, too). With --kill-at <text>,
# kills the script with SIGKILL once a line of its output holds the text, as a CTest time-out does
# (the test's own process alone), and then passes when the folder is left empty. Killed itself, it
# kills the script the same way.
#
# Usage: leaves-nothing.sh [--kill-at <text>] <script> [<argument>...]
set -euo pipefail

kill_at=
if [[ ${1:-} == --kill-at ]]; then
    kill_at=$2
    shift 2
fi
folder=$(mktemp -d)
chmod 755 "$folder"
exec {output}< <(exec setpriv --pdeathsig KILL env UNINSTALLER_TEST_TMPDIR="$folder" "$@" 2>&1)
script=$!
killed=
while IFS= read -r -u "$output" line; do
    printf '%s\n' "$line"
    if [[ -n $kill_at && -z $killed && $line == *"$kill_at"* ]]; then
        kill -KILL "$script"
        killed=1
        echo "leaves-nothing: the script killed with SIGKILL"
    fi
done
status=0
wait "$script" || status=$?
left=$(find "$folder" -mindepth 1 -maxdepth 1)
if [[ -n $left ]]; then
    echo "FAIL: the script left $left" >&2
    exit 1
fi
rmdir "$folder"
if [[ -n $kill_at ]]; then
    ((status == 77)) && exit 77
    [[ -n $killed ]] || { echo "FAIL: no line held \"$kill_at\"" >&2; exit 1; }
    exit 0
fi
exit "$status"
