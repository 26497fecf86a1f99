# Helpers of the uninstaller's runs in a real X server (e2e.sh, elevation.sh), sourced by both.
# They count failures in $failures and save screenshots in $shots.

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
    local become=()
    [[ $1 == "$(id -u)" ]] || become=(setpriv --reuid="$1" --regid="$1" --clear-groups)
    timeout -k 1 20 "${become[@]}" "${@:2}"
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

# find_window <name regex> | find_window --class <class regex>: waits for the visible window and
# prints its id.
find_window() {
    local by=--name
    if [[ $1 == --class ]]; then
        by=--class
        shift
    fi
    timeout 30 xdotool search --sync --onlyvisible "$by" "$1" | head -1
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
