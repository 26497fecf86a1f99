#!/usr/bin/env bash
# The X server of the runs in X and their wait for a window, as clients and windows come and go: each
# of a row of clients, one after the other, connects (the server is alone between two), and
# find_window (x11-lib.sh) finds the window that shows after 3 s while others open and close, as a
# dialog that closes does. Runs in an X server of its own (in-own-x.sh).
set -euo pipefail
source "$(dirname "$(realpath "$0")")/x11-lib.sh"
for tool in xdpyinfo xmessage; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done

refused=0
for ((i = 0; i < 300; i++)); do
    xdpyinfo >/dev/null 2>&1 || refused=$((refused + 1))
done
((refused == 0)) || fail "$refused of 300 clients, each alone, could not connect"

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
[[ -n $w ]] || fail "find_window found no window"
((failures == 0)) || exit 1
echo "every client connected; found the window"
