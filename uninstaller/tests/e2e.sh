#!/usr/bin/env bash
# End-to-end runs of the real uninstaller in a real X server (Xvfb, no window manager), driven with
# xdotool, screenshots with ImageMagick's import. Each run builds its own world under a fresh
# temporary root: a fake installation holding the program, HOME with its XDG folders, the key store
# and canaries that must survive.
#
# The program runs as an unprivileged user who owns the tree (nobody when this script is root),
# inside a user namespace that maps that user to root: its root check passes, yet it can delete
# nothing that user could not. Everything runs in mount, PID and network namespaces of the test's own
# (in a user namespace that maps the user to root when the script is not root), the worlds on a
# file system of the mount namespace's own (in_namespaces): when the script ends, however it ends, the
# namespaces end with every process in them, the user's too, and the worlds with them; nobody walks a
# world that was handed over. Without user namespaces the script skips (77).
#
# Usage: e2e.sh <built uninstall program> <screenshot folder>
set -euo pipefail
# Files and folders as an installer leaves them: writable by their owner only (a run as root reads
# only keys nobody else may write).
umask 022

self=$(realpath "$0")
source "$(dirname "$self")/x11-lib.sh"

guid='{7A3C9E51-2B4D-4F60-9D1E-5C8B7A6F4E21}'
# A name no other test gives a process: a process of that name would make the program refuse.
program_name=VantorToolEndToEnd
name_en='Vantor Tool'
name_ch='Vantor Tool CH'
key_rel=HKEY_LOCAL_MACHINE/SOFTWARE/Wow6432Node/Microsoft/Windows/CurrentVersion/Uninstall

# The script's user outside the namespaces: a user namespace maps one that is not root to root.
if [[ ${1:-} != --inner ]]; then
    export E2E_UID
    E2E_UID=$(id -u)
fi
E2E_ROOT=$((E2E_UID == 0))
if ((E2E_ROOT)); then
    run_uid=65534
    run_gid=65534
    as_user=("$(command -v setpriv)" --reuid="$run_uid" --regid="$run_gid" --clear-groups)
else
    run_uid=$(id -u)
    run_gid=$(id -g)
    as_user=()
fi

if [[ ${1:-} != --inner ]]; then
    for tool in xvfb-run xdotool import setpriv unshare python3; do
        command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
    done
    # The run's user is given the worlds (root's run) and makes a user namespace of its own.
    if ((E2E_ROOT)); then
        "$x11_lib/../../tests/support/need.sh" give "$run_uid" || exit
        "$x11_lib/../../tests/support/need.sh" user "$run_uid" unshare --map-root-user || exit
    else
        "$x11_lib/../../tests/support/need.sh" unshare --map-root-user || exit
    fi
    in_namespaces uninstaller-e2e "$self" --inner "$@"
    exit
fi
shift
if [[ -z ${E2E_X:-} ]]; then
    export E2E_X=1
    serve_x "$self" --inner "$@"
fi

prog=$(realpath "$1")
shots=$(realpath -m "$2")
mkdir -p "$shots"

# Every process of the user's starts in an empty folder of root's: from the suite's working folder
# it would reach the build tree through /proc/<pid>/cwd, wherever that lies.
mkdir -m 700 "$UNINSTALLER_TEST_RUN/cwd"
cd "$UNINSTALLER_TEST_RUN/cwd"

# make_world <files in the installation>: sets $T to the new root, root's alone until hand_over.
make_world() {
    T=$(mktemp -d -p "$UNINSTALLER_TEST_RUN" world-XXXXXX)
    mkdir -p "$T/home/Desktop" "$T/home/.config" "$T/runtime" \
        "$T/data/applications/$name_en" "$T/data/applications/$name_ch" "$T/data/applications/Other" \
        "$T/keys/$key_rel" "$T/work" "$T/sibling"
    chmod 700 "$T/runtime"
    install_program "$T/inst" "$guid" "$program_name" "$name_en" "$name_ch"
    echo tool >"$T/inst/$program_name"
    # A large tree keeps the folder step busy long enough to see the progress page.
    python3 - "$T/inst/data" "$1" <<'EOF'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for d in range(max(count // 100, 1)):
    folder = os.path.join(root, "d%04d" % d)
    os.makedirs(folder)
    for f in range(min(count, 100)):
        open(os.path.join(folder, "f%03d" % f), "w").close()
EOF
    echo 'XDG_DESKTOP_DIR="$HOME/Desktop"' >"$T/home/.config/user-dirs.dirs"
    for n in "$name_en" "$name_ch" ZEVA; do
        echo '[Desktop Entry]' >"$T/home/Desktop/$n.desktop"
        echo shortcut >"$T/home/Desktop/$n.lnk"
    done
    echo "[Desktop Entry]" >"$T/data/applications/$name_en/a.desktop"
    echo "[Desktop Entry]" >"$T/data/applications/$name_ch/b.desktop"
    # Canaries.
    echo keep >"$T/sibling/keep.txt"
    echo outside >"$T/outside.txt"
    ln -s "$T/outside.txt" "$T/inst/outside-link"
    echo other >"$T/home/Desktop/Other.desktop"
    echo backup >"$T/home/Desktop/$name_en.desktop.bak"
    echo other >"$T/data/applications/Other/other.desktop"
    echo keep >"$T/work/keep.txt"
    printf '[General]\nInstallLocation=/opt/other\n' >"$T/keys/$key_rel/{OTHER-PRODUCT}.ini"
    printf '[General]\nInstallLocation=%s\nDisplayName=%s\n' "$T/inst" "$name_en" >"$T/keys/$key_rel/$guid.ini"
    cp "$XAUTHORITY" "$T/xauth"
}

# hand_over [<folder kept root's>]: gives the world to the user, its root last, so that nobody else
# enters it before. A process of the user's may swap any name in there for a link: every step of
# root's inside a world goes before this, and none after it.
hand_over() {
    # Every place the program may touch lies inside the root.
    local place keep=()
    for place in "$T/inst" "$T/home" "$T/home/Desktop" "$T/data/applications" "$T/runtime" "$T/keys" "$T/work"; do
        [[ $(realpath "$place") == "$T"/* ]] || { echo "world escapes its root: $place" >&2; exit 1; }
    done
    [[ -n ${1:-} ]] && keep=(! -path "$T/$1" ! -path "$T/$1/*")
    find "$T" -depth "${keep[@]}" -exec chown -h "$run_uid:$run_gid" {} +
}

# Looked at as the user, whose world it is now.
canaries_intact() {
    local T=$1 f
    for f in sibling/keep.txt outside.txt home/Desktop/Other.desktop "home/Desktop/$name_en.desktop.bak" \
        data/applications/Other/other.desktop work/keep.txt "keys/$key_rel/{OTHER-PRODUCT}.ini"; do
        owner_has_file "$run_uid" "$T/$f" || fail "canary lost: $f"
    done
    echo outside | as_owner "$run_uid" cmp -s - "$T/outside.txt" || fail "file behind the link changed"
}

# start_program <root> [plain]: starts the program from the installation as the unprivileged user,
# mapped to root unless "plain" (then as the user, which the test's user namespace, if any, maps back
# from root); sets $pid. $program_path is its PATH.
#
# The program draws with the raster engine and never uses OpenGL, so Qt's GLX integration is left
# out. With it, Qt's X11 platform loads Mesa, whose software driver (swrast_dri.so) keeps a block of
# CPU topology it allocated at start (on AMD Zen hosts only) in a static; libGLX_mesa dlcloses the
# driver when the display closes, so at exit LeakSanitizer finds the block unreferenced, in a module
# no longer mapped ("<unknown module>") that no suppression can name, and fails every run.
start_program() {
    local T=$1 ns=("$(command -v unshare)" -r)
    if [[ ${2:-} == plain ]]; then
        ns=()
        ((E2E_ROOT)) || ns=("$(command -v unshare)" --map-user="$E2E_UID")
    fi
    # The user's own process enters the work folder.
    env -i PATH="${program_path:-/usr/bin:/bin}" DISPLAY="$DISPLAY" XAUTHORITY="$T/xauth" HOME="$T/home" \
        XDG_CONFIG_HOME="$T/home/.config" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/home/.cache" \
        XDG_RUNTIME_DIR="$T/runtime" APPINSTALLER_KEYSTORE_ROOT="$T/keys" LANG=C.UTF-8 \
        QT_XCB_GL_INTEGRATION=none \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}" TSAN_OPTIONS="${TSAN_OPTIONS:-}" \
        "${as_user[@]}" "${ns[@]}" "$(command -v env)" -C "$T/work" "$T/inst/uninstall" &
    pid=$!
}

# A refusal: the dialog with this title shows, the key answers it, status 255, the tree unchanged.
refusal() {
    local what=$1 title=$2 key=$3 T=$4 mode=${5:-} by=()
    if [[ $title == --class=* ]]; then
        by=(--class)
        title=${title#--class=}
    fi
    local before w
    before=$(listing "$T" "$run_uid")
    start_program "$T" "$mode"
    w=$(find_window "${by[@]}" "$title") || true
    [[ -n $w ]] || fail "$what: no window named $title"
    sleep 0.3
    shot "$what"
    [[ -n $w ]] && press "$w" "$key"
    wait_status
    expect_status "$what" 255 "$status"
    [[ $(listing "$T" "$run_uid") == "$before" ]] || fail "$what: the tree changed"
}

# 1. Full uninstall, the program inside the folder it removes.
make_world 60000
hand_over
start_program "$T"
w=$(find_window '^Message$') || true
[[ -n $w ]] || fail "full: no confirmation dialog"
sleep 0.3
shot confirm
press "$w" Return
main=$(find_window '^Uninstaller$') || true
shot progress
[[ -n $main ]] || fail "full: no main window"
# The end page: wait until the installation folder is gone, then let the page settle.
for ((i = 0; i < 300; i++)); do as_owner "$run_uid" test -e "$T/inst" || break; sleep 0.1; done
sleep 1
shot end
xdotool mousemove --window "$main" 660 452 click 1
wait_status
expect_status full 0 "$status"
left=$(as_owner "$run_uid" env -C "$T" find . -mindepth 1 | sed 's|^\./||' | sort)
for gone in inst "home/Desktop/$name_en.desktop" "home/Desktop/$name_en.lnk" "home/Desktop/$name_ch.desktop" \
    "home/Desktop/$name_ch.lnk" home/Desktop/ZEVA.desktop home/Desktop/ZEVA.lnk \
    "data/applications/$name_en" "data/applications/$name_ch" "keys/$key_rel/$guid.ini"; do
    if grep -qxF "$gone" <<<"$left"; then fail "full: $gone still there"; fi
done
canaries_intact "$T"
# The user goes on renaming in this world until the run ends, which takes it away all the same.
keep_renaming "$run_uid" "$T/home"

# 2. Incomplete: a folder of real root's inside the installation that the user cannot empty.
if ((E2E_ROOT)); then
    make_world 100
    mkdir "$T/inst/locked"
    echo held >"$T/inst/locked/held.txt"
    hand_over inst/locked
    start_program "$T"
    w=$(find_window '^Message$') || true
    [[ -n $w ]] && press "$w" Return
    main=$(find_window '^Uninstaller$') || true
    [[ -n $main ]] || fail "incomplete: no main window"
    sleep 2
    shot incomplete
    xdotool mousemove --window "$main" 660 452 click 1
    wait_status
    expect_status incomplete 1 "$status"
    owner_has_file "$run_uid" "$T/keys/$key_rel/$guid.ini" || fail "incomplete: the key was not kept"
    owner_has_file "$run_uid" "$T/inst/locked/held.txt" || fail "incomplete: the locked file went"
    canaries_intact "$T"
else
    echo "incomplete: skipped (needs real root to own a folder the user cannot empty)"
fi

# 3. Refusals.
make_world 100
cp /bin/sleep "$T/$program_name"
hand_over
"${as_user[@]}" "$T/$program_name" 120 &
tool=$!
refusal running '^Warning$' Return "$T"
kill "$tool"
wait "$tool" 2>/dev/null || true

make_world 100
rm "$T/keys/$key_rel/$guid.ini"
hand_over
# The message box has no title of its own; it is the only visible window of the program.
refusal not-installed --class=^uninstall$ Return "$T"

make_world 100
hand_over
refusal rejected '^Message$' Escape "$T"

# Not root, and no pkexec to ask for the rights with (Uninstaller.Elevation asks a real one).
make_world 100
hand_over
program_path=/nonexistent refusal not-root '^Warning$' Return "$T" plain

echo "screenshots in $shots"
[[ $failures -eq 0 ]] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all runs passed"
