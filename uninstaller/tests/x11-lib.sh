# Helpers of the uninstaller's runs in a real X server (e2e.sh, elevation.sh, in-own-x.sh), sourced
# by each. They count failures in $failures and save screenshots in $shots.
x11_lib=$(dirname "$(realpath "${BASH_SOURCE[0]}")")

# in_namespaces <name> <command>...: runs the command in mount, PID and network namespaces of its own
# (in a user namespace that maps the user to root when the script is not root; where they cannot be
# made, the script skips with 77) and returns its status. The command finds in
# $UNINSTALLER_TEST_RUN an empty folder (<name>-<random> in $UNINSTALLER_TEST_TMPDIR, else in /tmp:
# the test's other users must be able to enter the folder it is made in), on which serve_x mounts a
# file system of the namespaces' own: what the run writes there, what it gave to other users too,
# goes when the namespaces end, and nobody walks it.
#
# The folder and the namespaces are a keeper's (folder_keeper.py) that no longer descends from this
# script: killed, alone or with its whole process tree as a CTest time-out kills a test, this script
# leaves the keeper to end the namespaces, wait until every process in them has gone and take the
# empty folder away. Should the keeper itself be killed, the namespaces end with it (parent-death
# signals), and this script, if it still runs, ends their first process as the keeper named it, in
# case that process had not taken its signal yet, and takes the empty folder away once it has ended.
# Where the keeper had not named it yet, the script takes the folder away at once and ends nothing: a
# keeper killed after unshare forked that process, before it named it and before that process took
# its signal, leaves it and every process it starts running.
in_namespaces() {
    local name=$1 options=(--mount --pid --net --mount-proc --propagation private)
    local alive_r alive_w report_r report_w keeper folder first started status
    shift
    (($(id -u) == 0)) || options=(--map-root-user "${options[@]}")
    "$x11_lib/../../tests/support/need.sh" unshare "${options[@]}" --fork || exit
    # The keeper reads the end of this shell's (and its children's) pipe as the script's end.
    new_pipe alive_r alive_w
    new_pipe report_r report_w
    /usr/bin/python3 -B "$x11_lib/folder_keeper.py" --report-fd "$report_w" \
        --variable UNINSTALLER_TEST_RUN "${UNINSTALLER_TEST_TMPDIR:-/tmp}" "$name" \
        unshare "${options[@]}" --fork --kill-child "$@" <&"$alive_r" {alive_r}<&- {alive_w}>&- {report_r}<&- &
    exec {alive_r}<&- {report_w}>&-
    # Its first process, reaped before the go (folder_keeper.py says why).
    wait $! || true
    echo go >&"$alive_w"
    if ! read -r -u "$report_r" keeper folder; then
        echo "FAIL: the run's keeper made no folder" >&2
        return 1
    fi
    echo "the run's folder $folder, kept by process $keeper" >&2
    read -r -u "$report_r" first started || first=-
    [[ $first == - ]] || echo "the keeper named the namespaces' first process $first" >&2
    if ! read -r -u "$report_r" status; then
        echo "the run's keeper has gone: the namespaces end with it" >&2
        remove_once_ended "$folder" "$first" "$started"
        status=1
    fi
    exec {alive_w}>&- {report_r}<&-
    return "$status"
}

# new_pipe <variable> <variable>: sets them to the reading and the writing end of a new pipe.
new_pipe() {
    local both reading writing
    # A process substitution's pipe, opened for reading and writing through /dev/fd.
    exec {both}<> <(:)
    exec {reading}</dev/fd/"$both" {writing}>/dev/fd/"$both" {both}>&-
    printf -v "$1" %s "$reading"
    printf -v "$2" %s "$writing"
}

# remove_once_ended <folder> <pid> <start time>: ends the namespaces' first process as the keeper
# named it ("-": not named) and takes the run's empty folder away once it has ended (30 s at most):
# the PID namespace is empty then. Taken away before, it would be cut off the file system mounted on
# it in there, where a process could make it again.
remove_once_ended() {
    if [[ $2 == - ]] || /usr/bin/python3 -B "$x11_lib/folder_keeper.py" --end "$2" "$3"; then
        rmdir "$1" || true
    else
        echo "FAIL: the namespaces' first process has not ended: $1 left" >&2
    fi
}

# serve_x <command>...: the namespaces' first process. Mounts the run's file system, and one over the
# folder where the X server compiles its keymap under a name made of the display number alone, and
# runs the command in an X server of the network namespace's own: it takes no lock file in /tmp, its
# clients reach it by its abstract socket (no socket folder either), and it does not reset when its
# last client leaves (a client that connects meanwhile may be refused). Exits with the command's
# status. The X server tells a parent other than the namespace's first process that it is ready, so
# xvfb-run runs as a child.
serve_x() {
    local status=0
    mount -t tmpfs -o mode=755 tmpfs "$UNINSTALLER_TEST_RUN"
    [[ -d /var/lib/xkb ]] && mount -t tmpfs tmpfs /var/lib/xkb
    # xvfb-run's folder with the X authority file, and every other temporary file of the run's.
    export TMPDIR=$UNINSTALLER_TEST_RUN
    xvfb-run -n 99 -s "-screen 0 1280x1024x24 -nolisten unix -nolock -noreset" "$@" || status=$?
    exit "$status"
}

# keep_renaming <uid> <folder>: a process of that user's that goes on renaming a folder of its own in
# there, full of files, until the run ends. Whatever walks the folder meanwhile finds names gone and
# new ones come. Returns once it renames.
keep_renaming() {
    local become started line=
    becoming "$1"
    exec {started}< <("${become[@]}" env PATH=/usr/bin:/bin python3 -c '
import os, sys, time
os.chdir(sys.argv[1])
os.mkdir("spin0")
for f in range(2000):
    open("spin0/f%d" % f, "w").close()
print("renaming", flush=True)
n = 0
while True:
    os.rename("spin%d" % n, "spin%d" % (n + 1))
    n += 1
    time.sleep(0.001)
' "$2")
    read -r -t 30 -u "$started" line || true
    exec {started}<&-
    if [[ $line == renaming ]]; then
        echo "a process of uid $1 keeps renaming in its folder"
    else
        fail "no process renaming in $2"
    fi
}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# as_owner <uid> <command>...: how root looks into a tree it handed over to a user, who may put links
# to root's files or FIFOs there at any time: the command runs as that user, from the folder the
# script runs in (the test's own), and is killed after 20 s. The script's own uid runs it unchanged:
# root only for folders of root's that no one else may write, a user running the suite for its own.
as_owner() {
    local become
    becoming "$1"
    timeout -k 1 20 "${become[@]}" "${@:2}"
}

# becoming <uid>: sets $become to the command words that run what follows them as that user; none
# for the script's own uid.
becoming() {
    become=()
    [[ $1 == "$(id -u)" ]] || become=(setpriv --reuid="$1" --regid="$1" --clear-groups)
}

# owner_has_file <uid> <path>: true when the path is a regular file, not a link, as its owner sees.
owner_has_file() {
    as_owner "$1" sh -c '[ -f "$1" ] && [ ! -L "$1" ]' sh "$2"
}

# A listing of a folder with types, sizes and hashes, made as the uid given (0 in root's own folders),
# to show that a refusal changed nothing. A listing cut short says so.
listing() {
    as_owner "$2" env -C "$1" sh -c 'find . -path ./xauth -prune -o -printf "%y %s %p %l\n" | sort &&
        find . -type f ! -name xauth -exec sha256sum {} + | sort' || echo "listing cut short: status $?"
}

# wait_status: waits (bounded) for the program and sets $status to its exit status.
wait_status() {
    local i
    for ((i = 0; i < 600; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill "$pid"
        status=timeout
        return
    fi
    status=0
    wait "$pid" || status=$?
}

# find_window <name regex> | find_window --class <class regex>: waits (30 s at most) for the visible
# window and prints its id. A search ends with an X error when a window it looks at goes meanwhile (a
# dialog that closes): it is made again.
find_window() {
    local by=--name deadline=$((SECONDS + 30)) found=
    if [[ $1 == --class ]]; then
        by=--class
        shift
    fi
    until [[ -n $found ]] || ((SECONDS >= deadline)); do
        found=$(timeout 10 xdotool search --onlyvisible "$by" "$1" 2>/dev/null | head -1) || true
        [[ -n $found ]] || sleep 0.1
    done
    [[ -n $found ]] && echo "$found"
}

shot() {
    import -window root "$shots/$1.png"
}

press() {
    xdotool windowfocus --sync "$1" key "$2"
}

expect_status() {
    local what=$1 want=$2 got=$3
    [[ $got == "$want" ]] || fail "$what: exit status $got, expected $want"
    echo "$what: exit status $got"
}

# install_program <folder> <guid> <program name> <English name> <Chinese name>: the program with its
# window part, resource file, catalogue and AppConfig.xml, as an installer leaves it; $prog is the
# built program.
install_program() {
    local folder=$1 build_dir
    build_dir=$(dirname "$prog")
    mkdir -p "$folder/rcc" "$folder/translations"
    cp "$prog" "$folder/uninstall"
    cp "$build_dir/uninstall-window.so" "$folder/"
    cp "$build_dir/rcc/guiresource.rcc" "$folder/rcc/"
    cp "$build_dir"/translations/*.qm "$folder/translations/"
    cat >"$folder/AppConfig.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Product>
  <GUID>$2</GUID>
  <ProgramName>$3</ProgramName>
  <SoftwareNameEN>$4</SoftwareNameEN>
  <SoftwareNameCH>$5</SoftwareNameCH>
</Product>
EOF
}
