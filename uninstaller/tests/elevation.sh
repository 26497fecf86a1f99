#!/usr/bin/env bash
# The elevation for real: started by a user who is not root, the uninstaller's window runs as that
# user and asks polkit's pkexec for a root helper, which has no display and removes the installation
# folder and the key; the window cleans the user's own desktop and menu. Refused, it shows its
# refusal and changes nothing. What the user steers (options, variables, a display of another user's,
# the process state, folders that name another user's or hold the reader, the key and the key store
# changed under the run) makes root do nothing beyond that.
#
# Everything runs in private mount, PID and network namespaces of the test's own: a system bus and
# polkitd (the bus on a private /run/dbus), the action file and a rule bind-mounted over the folders
# polkitd reads, two test users in a private copy of /etc/passwd, each with a runtime folder in the
# test's folder as a session gives one (root's home too lies in the test's folder, so that no mount
# hides the tree the test runs from, wherever it lies), and the key store's built-in root on an
# overlay of the nearest existing folder that holds the root's parent (where the tool is installed,
# that parent itself), so that changing the parent changes only the overlay. The test's folder is a
# file system of the mount namespace's own (in_namespaces), and each case gives its users new homes
# there: root takes no step in a home it handed over, and nobody walks them at the end. When the
# script ends, however it ends, the namespaces end with every process in them, the mounts and that
# file system with them: the machine's own files stay as they were, whether the tool is installed
# there or not.
#
# Usage: elevation.sh <built uninstall program> <screenshot folder> <built-in key-store root>
#                     <action file template> <marker plugin>
set -euo pipefail
# Files and folders as an installer leaves them: writable by their owner only (a run as root reads
# only keys nobody else may write).
umask 022
source "$(dirname "$(realpath "$0")")/x11-lib.sh"

skip() {
    echo "SKIP: $*"
    exit 77
}

need=$x11_lib/../../tests/support/need.sh
if [[ ${1:-} != --inner ]]; then
    for tool in xvfb-run xdotool import setpriv unshare dbus-daemon dbus-send pkexec xmllint ip python3; do
        command -v "$tool" >/dev/null || skip "$tool missing"
    done
    [[ -x /usr/lib/polkit-1/polkitd ]] || skip "polkitd missing"
    [[ -u $(command -v pkexec) ]] || skip "pkexec is not set-user-ID root"
    in_namespaces uninstaller-elevation "$0" --inner "$@"
    exit
fi
shift
# Two users of the test's own: one a rule lets through, one it does not.
free_id() {
    local id=$1
    while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
    echo "$id"
}
uid=$(free_id 64700)
other_uid=$(free_id $((uid + 1)))
if [[ -z ${ELEVATION_X:-} ]]; then
    # Root gives them homes and files and runs their processes; where it cannot (a user namespace
    # that maps root alone, a container short of those capabilities), the run skips here.
    for id in "$uid" "$other_uid"; do
        "$need" give "$id" && "$need" user "$id" || exit
    done
    export ELEVATION_X=1
    # The namespace's own loopback: the display by TCP and its listener meet no other run's. Bringing
    # it up is CAP_NET_ADMIN's, which a container given CAP_SYS_ADMIN alone lacks.
    out=$(ip link set lo up 2>&1) || "$need" refused "bring the run's loopback up" \
        "$(tail -n 1 <<<"$out"); root on the host would serve, or a container given CAP_SYS_ADMIN and CAP_NET_ADMIN" ||
        exit
    serve_x "$0" --inner "$@"
fi

prog=$(realpath "$1")
shots=$(realpath -m "$2")
key_root=$3
[[ $key_root == /* ]] || key_root=$PWD/$key_root
template=$(realpath "$4")
marker_plugin=$(realpath "$5")
mkdir -p "$shots"

guid='{3D6E1F20-8A4B-4C7D-9E0F-1A2B3C4D5E6F}'
# A name no other test gives a process: a process of that name would make the program refuse.
program_name=VantorToolElevated
name_en='Vantor Tool'
name_ch='Vantor Tool CH'
key_rel=HKEY_LOCAL_MACHINE/SOFTWARE/Wow6432Node/Microsoft/Windows/CurrentVersion/Uninstall
action=org.zeva.appinstaller.uninstall

T=$UNINSTALLER_TEST_RUN
# Every process of a user's starts here, in root's folder: from the suite's working folder it would
# reach the build tree through /proc/<pid>/cwd, wherever that lies.
cd "$T"

user=uninst-elevated
other_user=uninst-refused
# Root's own home, whose desktop an elevated run must leave alone, is one of the test's too: the
# machine's may hold the tree the test runs from.
root_home=$T/root-home
install -d -m 700 "$root_home"
mkdir -p "$T/etc"
awk -F: -v OFS=: -v home="$root_home" '$3 == 0 { $6 = home } 1' /etc/passwd >"$T/etc/passwd.machine"
cp /etc/group "$T/etc/group"
printf '%s:x:%s:\n' "$user" "$uid" "$other_user" "$other_uid" >>"$T/etc/group"
# new_homes: new folders for the next case's homes, root's until hand_over, in the password database.
homes=0
new_homes() {
    homes=$((homes + 1))
    user_home=$T/home.$homes
    other_home=$T/other-home.$homes
    mkdir "$user_home" "$other_home"
    {
        cat "$T/etc/passwd.machine"
        printf '%s:x:%s:%s::%s:/bin/sh\n' "$user" "$uid" "$uid" "$user_home" \
            "$other_user" "$other_uid" "$other_uid" "$other_home"
    } >"$T/etc/passwd"
}
cp "$T/etc/passwd.machine" "$T/etc/passwd"
chmod 644 "$T/etc/passwd" "$T/etc/group"
mount --bind "$T/etc/passwd" /etc/passwd
mount --bind "$T/etc/group" /etc/group
# Their runtime folders, as a desktop session makes them: Qt's GUI makes one in /tmp where none is
# named.
for id in "$uid" "$other_uid"; do
    install -d -m 700 -o "$id" -g "$id" "$T/run/$id"
done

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

# The key store's built-in root, on an overlay whose changes land in the test's folder. Case 11
# changes the root's parent and renames the root, which may lie in the lower layer: the overlay holds
# the parent too, and redirects renamed folders. Case 11 lets others write the parent, whose copy in
# the upper layer nobody but root may reach.
lower=$(dirname "$key_root")
while [[ ! -d $lower ]]; do lower=$(dirname "$lower"); done
[[ $lower != / ]] || skip "no folder on the way to $key_root to lay an overlay on"
install -d -m 700 "$T/overlay"
mkdir "$T/overlay/upper" "$T/overlay/work"
mount -t overlay overlay \
    -o "lowerdir=$lower,upperdir=$T/overlay/upper,workdir=$T/overlay/work,redirect_dir=on" "$lower" ||
    skip "no overlay file system that redirects renamed folders"

# not_up <what> <its log>: ends the run as refused where the log's last line says a privilege was
# wanting (a user namespace that does not map the daemon's user gives EINVAL), else as failed.
not_up() {
    local line
    line=$(grep . "$2" | tail -n 1) || true
    [[ $line =~ Operation\ not\ permitted|Permission\ denied|ID\ to\ [0-9]+:\ Invalid\ argument ]] &&
        { "$need" refused "start $1" "$line" || exit; }
    cat "$2" >&2
    echo "FAIL: $1 did not come up" >&2
    exit 1
}
# The system bus and polkitd, which take users of their own as they start: starting them is the
# check of that privilege. Refused for want of it, the run skips with their line; any other failure
# to come up fails it.
if [[ -d /run/dbus ]]; then mount -t tmpfs -o mode=755 tmpfs /run/dbus; else mount -t tmpfs -o mode=755 tmpfs /run; mkdir /run/dbus; fi
dbus-daemon --system --nofork --nopidfile >"$T/dbus.log" 2>&1 &
for ((i = 0; i < 100; i++)); do [[ -S /run/dbus/system_bus_socket ]] && break; sleep 0.1; done
[[ -S /run/dbus/system_bus_socket ]] || not_up "a system bus" "$T/dbus.log"
/usr/lib/polkit-1/polkitd --no-debug >"$T/polkitd.log" 2>&1 &
polkit_up() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
}
for ((i = 0; i < 100; i++)); do polkit_up && break; sleep 0.1; done
polkit_up || not_up polkitd "$T/polkitd.log"

# make_world <install location, or "home" for the user's>: the installation (root's, as an installer
# leaves it), new homes, the user's with the product's shortcuts and menu folders, the key, and
# canaries. The homes stay root's until hand_over; those of the cases before stay as their users
# left them.
make_world() {
    local location=$1
    rm -rf "$T/inst" "$T/keep"
    new_homes
    [[ $location == home ]] && location=$user_home
    install_program "$T/inst" "$guid" "$program_name" "$name_en" "$name_ch"
    echo tool >"$T/inst/$program_name"
    local home=$user_home apps=$user_home/.local/share/applications
    mkdir -p "$home/Desktop" "$home/.config" "$apps/Other" "$T/keep" "$root_home/Desktop"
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
    echo root >"$root_home/Desktop/$name_en.desktop"
    echo keep >"$T/keep/keep.txt"
    cp "$XAUTHORITY" "$T/xauth"
    chmod 644 "$T/xauth"
    rm -rf "${key_root:?}/$key_rel"
    mkdir -p "$key_root/$key_rel"
    printf '[General]\nInstallLocation=/opt/other\n' >"$key_root/$key_rel/{OTHER-PRODUCT}.ini"
    printf '[General]\nInstallLocation=%s\n' "$location" >"$key_root/$key_rel/$guid.ini"
}

# hand_over: gives the homes to their users. A process of a user's may swap any name in their home
# for a link: every step of root's in a home goes before this, and after it only as that user.
hand_over() {
    chown -R "$uid:$uid" "$user_home"
    chown -R "$other_uid:$other_uid" "$other_home"
}

# as_user <uid> <command>...
as_user() {
    setpriv --reuid="$1" --regid="$1" --clear-groups "${@:2}"
}

# The user's own canaries are looked at as the user.
canaries_intact() {
    local f
    for f in "$user_home/Desktop/Other.desktop" "$user_home/.local/share/applications/Other/other.desktop"; do
        owner_has_file "$uid" "$f" || fail "canary lost: $f"
    done
    for f in "$T/keep/keep.txt" "$root_home/Desktop/$name_en.desktop" "$key_root/$key_rel/{OTHER-PRODUCT}.ini"; do
        [[ -f $f ]] || fail "canary lost: $f"
    done
}

# What the runs may change: the installation, the homes, the canaries and the key store, each
# listed as its owner (the store's is root unless $store_owner says otherwise).
world_listing() {
    listing "$T/inst" 0
    listing "$user_home" "$uid"
    listing "$other_home" "$other_uid"
    listing "$T/keep" 0
    listing "$key_root" "${store_owner:-0}"
}

# start_as <uid> [<argument>...]: starts the program as that user, with what a desktop session
# would give it, and the variables of $extra_env; with $hostile set, in a process state the user
# spoiled: umask 0, every signal blocked, SIGCHLD and others ignored, low soft limits.
start_as() {
    local id=$1 home spoil=()
    home=$(getent passwd "$id" | cut -d: -f6)
    [[ -n ${hostile:-} ]] && spoil=(perl -e 'use POSIX; my $all = POSIX::SigSet->new; $all->fillset;
        sigprocmask(SIG_SETMASK, $all); $SIG{$_} = "IGNORE" for qw(CHLD TERM HUP INT TSTP PIPE);
        umask 0; exec @ARGV or die "exec: $!"')
    (
        [[ -n ${hostile:-} ]] && ulimit -S -t 600 -n 64 -f 4096
        exec setpriv --reuid="$id" --regid="$id" --clear-groups "${spoil[@]}" env -i -C "$home" PATH=/usr/bin:/bin \
            DISPLAY="$DISPLAY" XAUTHORITY="$T/xauth" HOME="$home" XDG_RUNTIME_DIR="$T/run/$id" LANG=C.UTF-8 \
            QT_XCB_GL_INTEGRATION=none \
            ASAN_OPTIONS="${ASAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}" TSAN_OPTIONS="${TSAN_OPTIONS:-}" \
            "${extra_env[@]}" "$T/inst/uninstall" "${@:2}"
    ) &
    pid=$!
}
extra_env=()

# While the window shows its confirmation: it runs as the user, and its root helper (its child,
# through pkexec) runs as root in a state of its own, with no display library mapped.
check_processes() {
    local what=$1 helper status limits maps
    grep -q "^Uid:[[:space:]]*$uid[[:space:]]" "/proc/$pid/status" || fail "$what: the window does not run as the user"
    helper=$(pgrep -P "$pid" -x uninstall | head -1) || true
    [[ -n $helper ]] || { fail "$what: no root helper beside the window"; return; }
    status=$(cat "/proc/$helper/status")
    grep -q $'^Uid:\t0\t0\t0\t0$' <<<"$status" || fail "$what: the helper does not run as root"
    grep -q $'^Umask:\t0022$' <<<"$status" || fail "$what: the helper kept the umask: $(grep Umask <<<"$status")"
    grep -q $'^SigBlk:\t0000000000000000$' <<<"$status" || fail "$what: the helper kept blocked signals"
    grep -q $'^SigIgn:\t0000000000000000$' <<<"$status" || fail "$what: the helper kept ignored signals"
    limits=$(cat "/proc/$helper/limits")
    for limit in "Max cpu time" "Max file size"; do
        grep -q "^$limit  *unlimited " <<<"$limits" || fail "$what: the helper kept a limit: $(grep "^$limit" <<<"$limits")"
    done
    (($(grep '^Max open files' <<<"$limits" | awk '{print $4}') >= 1024)) || fail "$what: the helper kept few open files"
    [[ $(ps -o sid= -p "$helper" | tr -d ' ') == "$helper" ]] || fail "$what: the helper shares the user's session"
    maps=$(cat "/proc/$helper/maps")
    for library in libxcb libX11 libQt5Gui /platforms/ uninstall-window; do
        grep -q -- "$library" <<<"$maps" && fail "$what: the helper maps $library"
    done
    return 0
}
at_confirm=check_processes

# elevated_run <what> <expected status> [<path the run removes>]: confirms, waits for the end page
# (the path gone, as the user sees, the user's ZEVA shortcut by default), shoots it and closes it.
elevated_run() {
    local what=$1 want=$2 gone=${3:-$user_home/Desktop/ZEVA.desktop} w main
    start_as "$uid"
    w=$(find_window '^Message$') || true
    [[ -n $w ]] || fail "$what: no confirmation dialog"
    "$at_confirm" "$what"
    sleep 0.3
    shot "$what-confirm"
    [[ -n $w ]] && press "$w" Return
    main=$(find_window '^Uninstaller$') || true
    [[ -n $main ]] || fail "$what: no main window"
    for ((i = 0; i < 100; i++)); do as_owner "$uid" test -e "$gone" || break; sleep 0.1; done
    sleep 1
    shot "$what-end"
    [[ -n $main ]] && xdotool mousemove --window "$main" 660 452 click 1
    wait_status
    expect_status "$what" "$want" "$status"
}

# refused_run <what> <window to answer, as find_window takes it>: starts the program as the user
# that $as names, answers its refusal with Return, and checks it ends with 255 having changed
# nothing of the world.
refused_run() {
    local what=$1 w before
    before=$(world_listing)
    start_as "$as"
    w=$(find_window "${@:2}") || true
    [[ -n $w ]] || fail "$what: no refusal"
    sleep 0.3
    shot "$what"
    [[ -n $w ]] && press "$w" Return
    wait_status
    expect_status "$what" 255 "$status"
    [[ $(world_listing) == "$before" ]] || fail "$what: something changed"
}

# user_plugin <folder>: the marker plugin in a folder of the user's home.
user_plugin() {
    mkdir -p "$1"
    cp "$marker_plugin" "$1/marker.so"
}

# 1. Elevated: the installation, the user's shortcuts and menu folders and the key go; the window
# runs as the user and its root helper as root without a display.
make_world "$T/inst"
hand_over
elevated_run elevated 0
for gone in "$T/inst" "$key_root/$key_rel/$guid.ini"; do
    [[ -e $gone ]] && fail "elevated: $gone still there"
done
for gone in "$user_home/.local/share/applications/$name_en" "$user_home/.local/share/applications/$name_ch"; do
    as_owner "$uid" test -e "$gone" && fail "elevated: $gone still there"
done
for n in "$name_en" "$name_ch" ZEVA; do
    for s in desktop lnk; do
        as_owner "$uid" test -e "$user_home/Desktop/$n.$s" && fail "elevated: the user's $n.$s still there"
    done
done
canaries_intact
# The user goes on renaming in this home until the run ends: no later case steps in there, and the end
# of the run takes it away all the same.
keep_renaming "$uid" "$user_home"

# 2. Elevated with the user's home as the install location: refused, although the helper works for them.
make_world home
hand_over
elevated_run home-location 1
[[ -f $key_root/$key_rel/$guid.ini ]] || fail "home-location: the key was not kept"
as_owner "$uid" test -d "$user_home/.config" || fail "home-location: the home was touched"
canaries_intact

# 3. Refused: polkit does not let the other user have a helper; the program refuses as without pkexec.
make_world "$T/inst"
hand_over
as=$other_uid refused_run refused '^Warning$'

# 4. The user's options: refused before the helper is asked for.
make_world "$T/inst"
user_plugin "$user_home/plugins"
hand_over
before=$(world_listing)
start_as "$uid" -platformpluginpath "$user_home/plugins" -platform marker
wait_status
expect_status options 255 "$status"
as_owner "$uid" test -e "$user_home/plugins/marker" && fail "options: the user's plugin was loaded"
[[ $(world_listing) == "$before" ]] || fail "options: something changed"

# 5. The user's desktop (user-dirs.dirs) and menu folder (a link) name another user's: the shortcut
# step, done with the user's own rights, leaves them alone and fails.
make_world "$T/inst"
other_apps=$other_home/.local/share/applications
mkdir -p "$other_home/Desktop" "$other_apps/$name_en"
for n in "$name_en" "$name_ch" ZEVA; do echo other >"$other_home/Desktop/$n.desktop"; done
echo other >"$other_apps/$name_en/$name_en.desktop"
printf 'XDG_DESKTOP_DIR="$HOME/../%s/Desktop"\n' "${other_home##*/}" >"$user_home/.config/user-dirs.dirs"
rm -rf "$user_home/.local/share/applications"
ln -s "$other_apps" "$user_home/.local/share/applications"
hand_over
before=$(listing "$other_home" "$other_uid")
elevated_run other-users-folders 1 "$T/inst"
[[ $(listing "$other_home" "$other_uid") == "$before" ]] ||
    fail "other-users-folders: the other user's folders changed"
[[ -e $T/inst ]] && fail "other-users-folders: the installation is still there"

# 6. user-dirs.dirs a FIFO, then a link to /dev/zero: the window's shortcut step fails at once and
# the run ends.
for kind in fifo zero; do
    make_world "$T/inst"
    rm "$user_home/.config/user-dirs.dirs"
    if [[ $kind == fifo ]]; then mkfifo "$user_home/.config/user-dirs.dirs"; else ln -s /dev/zero "$user_home/.config/user-dirs.dirs"; fi
    hand_over
    elevated_run "user-dirs-$kind" 1 "$T/inst"
    [[ -e $T/inst ]] && fail "user-dirs-$kind: the installation is still there"
done

# 7. A process state the user spoiled (umask 0, signals blocked, SIGCHLD ignored, low limits): the
# helper sets its own, and the run removes what a plain one does, with its status; a failed shortcut
# step still gives 1.
hostile=1
make_world "$T/inst"
hand_over
elevated_run hostile 0
for gone in "$T/inst" "$key_root/$key_rel/$guid.ini"; do
    [[ -e $gone ]] && fail "hostile: $gone still there"
done
as_owner "$uid" test -e "$user_home/Desktop/ZEVA.desktop" && fail "hostile: the user's ZEVA.desktop still there"
canaries_intact
make_world "$T/inst"
rm "$user_home/.config/user-dirs.dirs"
mkfifo "$user_home/.config/user-dirs.dirs"
hand_over
elevated_run hostile-failed-step 1 "$T/inst"
[[ -e $T/inst ]] && fail "hostile-failed-step: the installation is still there"
as_owner "$uid" test -e "$user_home/Desktop/ZEVA.desktop" || fail "hostile-failed-step: the shortcut went"
hostile=

# 8. Another user's display, by TCP, with that user's authority file: the window, the user's own,
# cannot read the file, and the listener on the display's port gets no cookie.
make_world "$T/inst"
hand_over
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
xauth -q -f "$T/other-xauth" add 127.0.0.1:71 MIT-MAGIC-COOKIE-1 "$cookie"
chmod 600 "$T/other-xauth"
chown "$other_uid:$other_uid" "$T/other-xauth"
python3 - "$T/listener.bin" <<'PY' &
import socket, sys
server = socket.create_server(("127.0.0.1", 6071))
server.settimeout(60)
with open(sys.argv[1], "wb") as out:
    try:
        while True:
            connection, _ = server.accept()
            connection.settimeout(5)
            try:
                while data := connection.recv(4096):
                    out.write(data)
                    out.flush()
            except OSError:
                pass
            connection.close()
    except OSError:
        pass
PY
listener=$!
for ((i = 0; i < 100; i++)); do ss -ltn 2>/dev/null | grep -q '127.0.0.1:6071 ' && break; sleep 0.1; done
before=$(world_listing)
extra_env=(DISPLAY=127.0.0.1:71 XAUTHORITY="$T/other-xauth")
start_as "$uid"
wait_status
extra_env=()
kill "$listener" 2>/dev/null || true
wait "$listener" 2>/dev/null || true
echo "other-display: exit status $status"
[[ -s $T/listener.bin ]] || fail "other-display: the window never reached the display"
python3 -c 'import sys; sys.exit(bytes.fromhex(sys.argv[1]) in open(sys.argv[2], "rb").read())' \
    "$cookie" "$T/listener.bin" || fail "other-display: the other user's cookie was sent"
[[ $(world_listing) == "$before" ]] || fail "other-display: something changed"

# 9. Qt's plugin variables of the user: the window is the user's to load them into; no root process
# loads the user's plugin.
make_world "$T/inst"
user_plugin "$user_home/plugins/platforms"
hand_over
before=$(world_listing)
extra_env=(QT_PLUGIN_PATH="$user_home/plugins" QT_QPA_PLATFORM_PLUGIN_PATH="$user_home/plugins/platforms"
    QT_QPA_PLATFORM=marker)
start_as "$uid"
wait_status
extra_env=()
echo "plugin-variables: exit status $status"
as_owner "$uid" grep -q "^uid=$uid$" "$user_home/plugins/platforms/marker" 2>/dev/null ||
    fail "plugin-variables: the window did not take them"
as_owner "$uid" grep -q '^uid=0$' "$user_home/plugins/platforms/marker" &&
    fail "plugin-variables: a root process loaded the plugin"
as_user "$uid" rm -f "$user_home/plugins/platforms/marker"
[[ $(world_listing) == "$before" ]] || fail "plugin-variables: something changed"

# 10. The key, accepted when the run began, given to another user before the steps: the helper
# reads and clears only a key of root's alone, so the key stays and the run ends with 1.
give_key_away() {
    check_processes "$1"
    chown "$other_uid" "$key_root/$key_rel/$guid.ini"
}
make_world "$T/inst"
hand_over
at_confirm=give_key_away
elevated_run key-given-away 1
at_confirm=check_processes
[[ -f $key_root/$key_rel/$guid.ini ]] || fail "key-given-away: the key went"
canaries_intact

# 11. The key store's root replaced by another user's folder, renamed into its place where others may
# write: refused, as if nothing were installed; the folder its key names stays. Once others may write
# the parent, root takes no step in it: the store, now the other user's, is listed as that user, and
# nothing is put back (the last case; the overlay goes with the test).
make_world "$T/inst"
hand_over
store_parent=$(dirname "$key_root")
mkdir -p "$T/fake/$key_rel"
printf '[General]\nInstallLocation=%s\n' "$T/keep" >"$T/fake/$key_rel/$guid.ini"
chown -R "$other_uid:$other_uid" "$T/fake"
chmod 0777 "$store_parent"
as_user "$other_uid" sh -c 'mv "$1" "$1.old" && cp -r "$2" "$1"' sh "$key_root" "$T/fake"
store_owner=$other_uid as=$uid refused_run store-replaced --class '^uninstall$'
[[ -f $T/keep/keep.txt ]] || fail "store-replaced: the folder the other user's key names went"

echo "screenshots in $shots"
[[ $failures -eq 0 ]] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all runs passed"
