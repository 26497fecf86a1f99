#!/usr/bin/env bash
# Runs a test program in an X server of its own, in namespaces of its own that end with this script
# however it ends, a kill too, and with them everything the program and the server left (in_namespaces,
# serve_x). Exits with the program's status.
#
# Usage: in-own-x.sh <program> [<argument>...]
set -euo pipefail
source "$(dirname "$(realpath "$0")")/x11-lib.sh"

if [[ ${1:-} != --inner ]]; then
    command -v xvfb-run >/dev/null || { echo "SKIP: xvfb-run missing"; exit 77; }
    in_namespaces uninstaller-x "$0" --inner "$@"
    exit
fi
shift
serve_x "$@"
