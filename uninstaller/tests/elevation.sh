#!/usr/bin/env bash
# The elevation for real: started by a user who is not root, the uninstaller asks polkit's pkexec
# for the rights, runs elevated on that user's display and cleans that user's desktop and menu as
# that user; refused, it shows its refusal and changes nothing. The user's options, and folders of
# theirs that name another user's or hold the reader, make root do nothing beyond that.
#
# Everything runs in private mount and PID namespaces of the test's own: a system bus and polkitd
# (the bus on a private /run/dbus), the action file and a rule bind-mounted over the folders polkitd
# reads, two test users in a private copy of /etc/passwd, and the key store's built-in root on an
# overlay of its nearest existing folder. When the script ends, the PID namespace ends with every
# daemon in it and the mounts go with the mount namespace: the machine's own files stay as they were.
#
# Usage: elevation.sh <built uninstall program> <screenshot folder> <built-in key-store root>
#                     <action file template> <marker plugin>
set -euo pipefail
# Files and folders as an installer leaves them: writable by their owner only (a run as root reads
# only keys nobody else may write).
umask 022

skip() {
    echo "SKIP: $*"
    exit 77
}

if [[ ${1:-} != --inner ]]; then
    [[ $(id -u) -eq 0 ]] || skip "needs root to start a private system bus and polkitd"
    for tool in xvfb-run xdotool import setpriv unshare dbus-daemon dbus-send pkexec xmllint; do
        command -v "$tool" >/dev/null || skip "$tool missing"
    done
    [[ -x /usr/lib/polkit-1/polkitd ]] || skip "polkitd missing"
    [[ -u $(command -v pkexec) ]] || skip "pkexec is not set-user-ID root"
    unshare --mount --pid --fork true 2>/dev/null || skip "no mount and PID namespaces"
    exec unshare --mount --pid --fork --kill-child --mount-proc --propagation private "$0" --inner "$@"
fi
shift
if [[ -z ${ELEVATION_X:-} ]]; then
    # The X server tells a parent other than the first process that it is ready, so xvfb-run must
    # not be the namespace's first process.
    export ELEVATION_X=1
    status=0
    xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inner "$@" || status=$?
    exit "$status"
fi

prog=$(realpath "$1")
shots=$(realpath -m "$2")
key_root=$3
template=$(realpath "$4")
marker_plugin=$(realpath "$5")
source "$(dirname "$(realpath "$0")")/x11-lib.sh"
mkdir -p "$shots"

guid='{3D6E1F20-8A4B-4C7D-9E0F-1A2B3C4D5E6F}'
# A name no other test gives a process: a process of that name would make the program refuse.
program_name=VantorToolElevated
name_en='Vantor Tool'
name_ch='Vantor Tool CH'
key_rel=HKEY_LOCAL_MACHINE/SOFTWARE/Wow6432Node/Microsoft/Windows/CurrentVersion/Uninstall
action=org.zeva.appinstaller.uninstall

T=$(mktemp -d /tmp/uninstaller-elevation-XXXXXX)
chmod 755 "$T"
daemons=()
overlay=
cleanup() {
    local p
    for p in "${daemons[@]}"; do kill "$p" 2>/dev/null || true; done
    [[ -n $overlay ]] && umount -l "$overlay"
    [[ $T == /tmp/uninstaller-elevation-* ]] && rm -rf "$T"
}
trap cleanup EXIT

# Two users of the test's own: one a rule lets through, one it does not.
free_id() {
    local id=$1
    while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
    echo "$id"
}
uid=$(free_id 64700)
other_uid=$(free_id $((uid + 1)))
user=uninst-elevated
other_user=uninst-refused
mkdir -p "$T/etc"
cp /etc/passwd "$T/etc/passwd"
cp /etc/group "$T/etc/group"
printf '%s:x:%s:%s::%s:/bin/sh\n' "$user" "$uid" "$uid" "$T/home" "$other_user" "$other_uid" "$other_uid" \
    "$T/other-home" >>"$T/etc/passwd"
printf '%s:x:%s:\n' "$user" "$uid" "$other_user" "$other_uid" >>"$T/etc/group"
chmod 644 "$T/etc/passwd" "$T/etc/group"
mount --bind "$T/etc/passwd" /etc/passwd
mount --bind "$T/etc/group" /etc/group

# The action file where polkitd reads actions, for the program's place here, and the rule.
mkdir -p "$T/polkit/actions" "$T/polkit/rules"
sed "s|@UNINSTALL_PROGRAM@|$T/inst/uninstall|" "$template" >"$T/polkit/actions/$action.policy"
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$T/polkit/actions/$action.policy"
cat >"$T/polkit/rules/10-uninstaller-test.rules" <<EOF
polkit.addRule(function(action, subject) {
    if (action.id == "$action" && subject.user == "$user")
        return polkit.Result.YES;
});
EOF
chmod -R a+rX "$T/polkit"
mount --bind "$T/polkit/actions" /usr/share/polkit-1/actions
mount --bind "$T/polkit/rules" /etc/polkit-1/rules.d

# The key store's built-in root, on an overlay whose changes land in the test's folder.
lower=$key_root
while [[ ! -d $lower ]]; do lower=$(dirname "$lower"); done
[[ $lower != / ]] || skip "no folder on the way to $key_root to lay an overlay on"
mkdir -p "$T/overlay/upper" "$T/overlay/work"
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$T/overlay/upper,workdir=$T/overlay/work" "$lower" ||
    skip "no overlay file system"
overlay=$lower

# Root's own desktop, which an elevated run must leave alone.
mount -t tmpfs -o mode=700 tmpfs /root

# The system bus and polkitd.
if [[ -d /run/dbus ]]; then mount -t tmpfs -o mode=755 tmpfs /run/dbus; else mount -t tmpfs -o mode=755 tmpfs /run; mkdir /run/dbus; fi
dbus-daemon --system --nofork --nopidfile &
daemons+=($!)
for ((i = 0; i < 100; i++)); do [[ -S /run/dbus/system_bus_socket ]] && break; sleep 0.1; done
/usr/lib/polkit-1/polkitd --no-debug >"$T/polkitd.log" 2>&1 &
daemons+=($!)
polkit_up() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
}
for ((i = 0; i < 100; i++)); do polkit_up && break; sleep 0.1; done
polkit_up || { cat "$T/polkitd.log" >&2; echo "FAIL: polkitd did not come up" >&2; exit 1; }

# make_world <install location>: the installation (root's, as an installer leaves it), the user's
# home with the product's shortcuts and menu folders, the key, and canaries.
make_world() {
    rm -rf "$T/inst" "$T/home" "$T/other-home" "$T/keep"
    install_program "$T/inst" "$guid" "$program_name" "$name_en" "$name_ch"
    echo tool >"$T/inst/$program_name"
    local home=$T/home apps=$T/home/.local/share/applications
    mkdir -p "$home/Desktop" "$home/.config" "$apps/Other" "$T/other-home" "$T/keep" /root/Desktop
    echo 'XDG_DESKTOP_DIR="$HOME/Desktop"' >"$home/.config/user-dirs.dirs"
    for n in "$name_en" "$name_ch" ZEVA; do
        echo '[Desktop Entry]' >"$home/Desktop/$n.desktop"
        echo shortcut >"$home/Desktop/$n.lnk"
    done
    for n in "$name_en" "$name_ch"; do
        mkdir -p "$apps/$n"
        echo '[Desktop Entry]' >"$apps/$n/$n.desktop"
    done
    echo other >"$home/Desktop/Other.desktop"
    echo other >"$apps/Other/other.desktop"
    echo root >"/root/Desktop/$name_en.desktop"
    echo keep >"$T/keep/keep.txt"
    chown -R "$uid:$uid" "$home"
    chown -R "$other_uid:$other_uid" "$T/other-home"
    cp "$XAUTHORITY" "$T/xauth"
    chmod 644 "$T/xauth"
    rm -rf "${key_root:?}/$key_rel"
    mkdir -p "$key_root/$key_rel"
    printf '[General]\nInstallLocation=/opt/other\n' >"$key_root/$key_rel/{OTHER-PRODUCT}.ini"
    printf '[General]\nInstallLocation=%s\n' "$1" >"$key_root/$key_rel/$guid.ini"
}

canaries_intact() {
    local f
    for f in "$T/home/Desktop/Other.desktop" "$T/home/.local/share/applications/Other/other.desktop" \
        "$T/keep/keep.txt" "/root/Desktop/$name_en.desktop" "$key_root/$key_rel/{OTHER-PRODUCT}.ini"; do
        [[ -f $f ]] || fail "canary lost: $f"
    done
}

# What the runs may change: the installation, the homes, the canaries and the key store.
world_listing() {
    local d
    for d in inst home other-home keep; do listing "$T/$d"; done
    listing "$key_root"
}

# start_as <uid> [<argument>...]: starts the program as that user, with what a desktop session
# would give it.
start_as() {
    local id=$1 home
    home=$(getent passwd "$id" | cut -d: -f6)
    (
        cd "$home"
        exec setpriv --reuid="$id" --regid="$id" --clear-groups env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" \
            XAUTHORITY="$T/xauth" HOME="$home" LANG=C.UTF-8 QT_XCB_GL_INTEGRATION=none \
            ASAN_OPTIONS="${ASAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}" TSAN_OPTIONS="${TSAN_OPTIONS:-}" \
            "$T/inst/uninstall" "${@:2}"
    ) &
    pid=$!
}

# elevated_run <what> <expected status> [<path the run removes>]: confirms, waits for the end page
# (the path gone, the user's ZEVA shortcut by default), shoots it and closes it.
elevated_run() {
    local what=$1 want=$2 gone=${3:-$T/home/Desktop/ZEVA.desktop} w main
    start_as "$uid"
    w=$(find_window '^Message$') || true
    [[ -n $w ]] || fail "$what: no confirmation dialog"
    sleep 0.3
    shot "$what-confirm"
    [[ -n $w ]] && press "$w" Return
    main=$(find_window '^Uninstaller$') || true
    [[ -n $main ]] || fail "$what: no main window"
    for ((i = 0; i < 100; i++)); do [[ -e $gone ]] || break; sleep 0.1; done
    sleep 1
    shot "$what-end"
    [[ -n $main ]] && xdotool mousemove --window "$main" 660 452 click 1
    wait_status
    expect_status "$what" "$want" "$status"
}

# 1. Elevated: the installation, the user's shortcuts and menu folders and the key go.
make_world "$T/inst"
elevated_run elevated 0
for gone in "$T/inst" "$key_root/$key_rel/$guid.ini" "$T/home/.local/share/applications/$name_en" \
    "$T/home/.local/share/applications/$name_ch"; do
    [[ -e $gone ]] && fail "elevated: $gone still there"
done
for n in "$name_en" "$name_ch" ZEVA; do
    for s in desktop lnk; do
        [[ -e "$T/home/Desktop/$n.$s" ]] && fail "elevated: the user's $n.$s still there"
    done
done
canaries_intact

# 2. Elevated with the user's home as the install location: refused although root runs for them.
make_world "$T/home"
elevated_run home-location 1
[[ -f $key_root/$key_rel/$guid.ini ]] || fail "home-location: the key was not kept"
[[ -d $T/home/.config ]] || fail "home-location: the home was touched"
canaries_intact

# 3. Refused: polkit does not let the other user through; the program refuses as without pkexec.
make_world "$T/inst"
before=$(world_listing)
start_as "$other_uid"
w=$(find_window '^Warning$') || true
[[ -n $w ]] || fail "refused: no refusal"
sleep 0.3
shot refused
[[ -n $w ]] && press "$w" Return
wait_status
expect_status refused 255 "$status"
[[ $(world_listing) == "$before" ]] || fail "refused: something changed"

# 4. The user's options: refused before the elevation; pkexec would get none of them anyway.
make_world "$T/inst"
mkdir -p "$T/home/plugins"
cp "$marker_plugin" "$T/home/plugins/marker.so"
chown -R "$uid:$uid" "$T/home/plugins"
before=$(world_listing)
start_as "$uid" -platformpluginpath "$T/home/plugins" -platform marker
wait_status
expect_status options 255 "$status"
[[ -e $T/home/plugins/marker ]] && fail "options: the user's plugin was loaded ($(cat "$T/home/plugins/marker"))"
[[ $(world_listing) == "$before" ]] || fail "options: something changed"

# 5. The user's desktop (user-dirs.dirs) and menu folder (a link) name another user's: the shortcut
# step, done with the user's own rights, leaves them alone and fails.
make_world "$T/inst"
other_apps=$T/other-home/.local/share/applications
mkdir -p "$T/other-home/Desktop" "$other_apps/$name_en"
for n in "$name_en" "$name_ch" ZEVA; do echo other >"$T/other-home/Desktop/$n.desktop"; done
echo other >"$other_apps/$name_en/$name_en.desktop"
chown -R "$other_uid:$other_uid" "$T/other-home"
echo 'XDG_DESKTOP_DIR="$HOME/../other-home/Desktop"' >"$T/home/.config/user-dirs.dirs"
rm -rf "$T/home/.local/share/applications"
ln -s "$other_apps" "$T/home/.local/share/applications"
chown -h "$uid:$uid" "$T/home/.local/share/applications"
before=$(listing "$T/other-home")
elevated_run other-users-folders 1 "$T/inst"
[[ $(listing "$T/other-home") == "$before" ]] || fail "other-users-folders: the other user's folders changed"
[[ -e $T/inst ]] && fail "other-users-folders: the installation is still there"

# 6. user-dirs.dirs a FIFO, then a link to /dev/zero: the step as the user fails at once and the
# run ends.
for kind in fifo zero; do
    make_world "$T/inst"
    rm "$T/home/.config/user-dirs.dirs"
    if [[ $kind == fifo ]]; then mkfifo "$T/home/.config/user-dirs.dirs"; else ln -s /dev/zero "$T/home/.config/user-dirs.dirs"; fi
    chown -h "$uid:$uid" "$T/home/.config/user-dirs.dirs"
    elevated_run "user-dirs-$kind" 1 "$T/inst"
    [[ -e $T/inst ]] && fail "user-dirs-$kind: the installation is still there"
done

echo "screenshots in $shots"
[[ $failures -eq 0 ]] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all runs passed"
