#!/usr/bin/env bash
# find_window (x11-lib.sh) while windows come and go, as a dialog that closes does: it still finds the
# window that shows after 3 s. Runs in an X server of its own (in-own-x.sh).
set -euo pipefail
source "$(dirname "$(realpath "$0")")/x11-lib.sh"
command -v xmessage >/dev/null || { echo "SKIP: xmessage missing"; exit 77; }

# A window that lives 50 ms, again and again.
churn() {
    while :; do
        xmessage -title churn x &
        sleep 0.05
        kill $! 2>/dev/null || true
        wait $! 2>/dev/null || true
    done
}
for ((i = 0; i < 30; i++)); do churn & done
(sleep 3; exec xmessage -title shown-later x) &
w=$(find_window '^shown-later$') || true
[[ -n $w ]] || { echo "FAIL: find_window found no window" >&2; exit 1; }
echo "found the window"
