#!/usr/bin/env bash
# Whether this process may do what a test needs, found by trying it: the one check of each need that
# the C++ (support/need.h), shell and Python (support/need.py) tests share.
#
#   need.sh netns                 a named network namespace with a link configured in it, as a lab
#                                 makes it (ip netns add, a veth pair, an address, links up, del)
#   need.sh unshare OPTION...     the namespaces these unshare options make
#   need.sh links OPTION...       the same, with a link configured in the new network namespace as
#                                 above, for a test that configures links there
#   need.sh user UID              a process as that user (setpriv)
#   need.sh user UID unshare OPTION...   those namespaces made as that user
#   need.sh give UID              a file given to that user (chown)
#   need.sh proc UID              the descriptors and environment, in /proc, of a process of that user
#   need.sh nice N [M...]         a thread's nice value of N, then of each M in turn (renice)
#   need.sh drop CAP              a process without that capability, as a container is (setpriv)
#   need.sh descriptors N         N descriptors: a limit that may be raised that far
#   need.sh refused WHAT WHY      no check: a step the test tried itself was refused for want of a
#                                 privilege; said and ended as any unmet need
#
# Exit status 0 where it can, printing nothing. Where it cannot, one line on standard error says
# what is missing, and the status is 77, "skipped" for CTest; or 1, a failure, where the variable
# ZEVA_TEST_REQUIRE_ALL is 1: a run that asks every need to be met (.ci/run does) fails where one is
# not, rather than turning the tests that need it into skips unseen.
set -uo pipefail

usage() {
    echo "usage: need.sh netns | unshare OPTION... | links OPTION... | user UID [unshare OPTION...]" \
        "| give UID | proc UID | nice N [M...] | drop CAP | descriptors N | refused WHAT WHY" >&2
    exit 2
}

# unmet <what> <why>: says so and ends with the status the run asks for.
unmet() {
    local line="cannot $1: $2"
    if [[ ${ZEVA_TEST_REQUIRE_ALL:-} == 1 ]]; then
        echo "$line (ZEVA_TEST_REQUIRE_ALL=1: every need must be met here)" >&2
        exit 1
    fi
    echo "$line" >&2
    exit 77
}

# tried <what> <command>...: runs the command, and ends as unmet with its last line where it fails,
# followed by what would serve where the caller set `serves`.
tried() {
    local what=$1 out
    shift
    command -v "$1" >/dev/null || unmet "$what" "no $1 command here"
    out=$("$@" 2>&1 </dev/null) || unmet "$what" "$(tail -n 1 <<<"${out:-$1 failed}")${serves:+; $serves}"
}

# "a network namespace", "mount and process id namespaces", ... of unshare's options.
kinds_of() {
    local kinds=() option kind text="" i
    for option; do
        case $option in
            --net) kind="network" ;;
            --mount | --mount-proc) kind="mount" ;;
            --pid) kind="process id" ;;
            --user | --map-root-user) kind="user" ;;
            *) continue ;;
        esac
        [[ " ${kinds[*]} " == *" $kind "* ]] || kinds+=("$kind")
    done
    ((${#kinds[@]})) || { echo "the namespaces of unshare $*"; return; }
    for ((i = 0; i < ${#kinds[@]}; i++)); do
        if ((i == 0)); then
            text=${kinds[0]}
        elif ((i == ${#kinds[@]} - 1)); then
            text+=" and ${kinds[i]}"
        else
            text+=", ${kinds[i]}"
        fi
    done
    if ((${#kinds[@]} == 1)); then echo "a $text namespace"; else echo "$text namespaces"; fi
}

# What a lab does in its namespace once made: making one is CAP_SYS_ADMIN's, configuring its links
# CAP_NET_ADMIN's, and a container may be given the one without the other. The address is one of
# the documentation's (TEST-NET-1) in a namespace of the check's own; nothing is sent.
CONFIGURE_LINK='ip link set lo up && ip link add zt-probe-a type veth peer name zt-probe-b &&
    ip addr add 192.0.2.1/24 dev zt-probe-a && ip link set zt-probe-a up && ip link set zt-probe-b up'
NETNS_SERVES="root on the host would serve, or a container given CAP_SYS_ADMIN and CAP_NET_ADMIN"

# links_tried <what> <unshare's options>...: makes the namespaces, with a link configured in the new
# network namespace.
links_tried() {
    local what=$1 serves=""
    shift
    [[ " $* " == *" --net "* ]] || usage
    command -v ip >/dev/null || unmet "$what" "no ip command here (iproute2)"
    # Root of a user namespace of its own configures the namespace that user namespace owns.
    [[ " $* " == *" --user "* || " $* " == *" --map-root-user "* ]] || serves=$NETNS_SERVES
    tried "$what" unshare "$@" /bin/sh -c "$CONFIGURE_LINK"
}

netns_probe() {
    # Named as the labs name theirs, so that a sweep takes it where this script dies meanwhile.
    # Deleted whatever the add said: a failed add may still have bound the name.
    local probe="zt$$-0-probe" out status
    command -v ip >/dev/null || unmet "make a network namespace" "no ip command here (iproute2)"
    out=$(ip netns add "$probe" 2>&1 </dev/null)
    status=$?
    ((status != 0)) || { out=$(ip netns exec "$probe" /bin/sh -c "$CONFIGURE_LINK" 2>&1 </dev/null); status=$?; }
    ip netns del "$probe" >/dev/null 2>&1
    ((status == 0)) || unmet "make a network namespace and configure its links" \
        "$(tail -n 1 <<<"${out:-ip failed}"); $NETNS_SERVES"
}

# proc_probe <uid>: reads what tests read of another user's process, once it runs as that user.
proc_probe() {
    local pid out status
    command -v setpriv >/dev/null || unmet "read the /proc entries of user $1's processes" "no setpriv command here"
    exec {report}< <(exec setpriv --reuid="$1" --regid="$1" --clear-groups /bin/sh -c 'echo $$; exec sleep 60' 2>&1)
    read -r pid <&"$report"
    [[ $pid =~ ^[0-9]+$ ]] || unmet "read the /proc entries of user $1's processes" "${pid:-setpriv failed}"
    out=$({ readlink -v "/proc/$pid/fd/0" && head -c 1 "/proc/$pid/environ"; } 2>&1 >/dev/null)
    status=$?
    kill "$pid"
    exec {report}<&-
    ((status == 0)) || unmet "read the /proc entries of user $1's processes" \
        "$(tail -n 1 <<<"${out:-reading them failed}"); root with CAP_SYS_PTRACE would serve"
}

case ${1:-} in
    netns)
        (($# == 1)) || usage
        netns_probe
        ;;
    unshare)
        (($# > 1)) || usage
        shift
        tried "make $(kinds_of "$@")" unshare "$@" /bin/true
        ;;
    links)
        (($# > 1)) || usage
        shift
        links_tried "make $(kinds_of "$@") and configure a link there" "$@"
        ;;
    user)
        [[ ${2:-} =~ ^[0-9]+$ ]] && { (($# == 2)) || [[ ${3:-} == unshare && $# -gt 3 ]]; } || usage
        as=(setpriv --reuid="$2" --regid="$2" --clear-groups)
        if (($# == 2)); then
            tried "run a process as user $2" "${as[@]}" /bin/true
        else
            tried "make $(kinds_of "${@:4}") as user $2" "${as[@]}" unshare "${@:4}" /bin/true
        fi
        ;;
    give)
        [[ ${2:-} =~ ^[0-9]+$ && $# == 2 ]] || usage
        folder=$(mktemp -d) || unmet "give a file to user $2" "mktemp -d failed"
        trap 'rm -rf "$folder"' EXIT
        tried "give a file to user $2" sh -c ': >"$1/file" && chown "$2:$2" "$1/file"' sh "$folder" "$2"
        ;;
    proc)
        [[ ${2:-} =~ ^[0-9]+$ && $# == 2 ]] || usage
        proc_probe "$2"
        ;;
    nice)
        (($# > 1)) || usage
        for value in "${@:2}"; do [[ $value =~ ^-?[0-9]+$ ]] || usage; done
        # A child of its own tries it, from this process's value: the steps any thread of this process
        # may take, down as well as back up.
        steps=$2
        for value in "${@:3}"; do steps+=", then $value"; done
        tried "set a thread's nice value to $steps" \
            sh -c 'for v; do renice --priority "$v" -p "$$" || exit; done' sh "${@:2}"
        ;;
    refused)
        (($# == 3)) || usage
        unmet "$2" "$3"
        ;;
    drop)
        [[ ${2:-} =~ ^[a-z_]+$ && $# == 2 ]] || usage
        caps=$(setpriv --list-caps 2>&1 </dev/null) || unmet "drop CAP_${2^^}" "$(tail -n 1 <<<"$caps")"
        number=$(grep -nx -- "$2" <<<"$caps" | cut -d: -f1)
        [[ -n $number ]] || usage
        # Where this process may not drop it, setpriv leaves it in place and says nothing: the
        # permitted set of the process it starts tells.
        tried "drop CAP_${2^^}" setpriv --inh-caps=-"$2" --bounding-set=-"$2" /bin/sh -c '
            permitted=$((0x$(sed -n "s/^CapPrm:[[:space:]]*//p" /proc/self/status)))
            [ $(((permitted >> $1) & 1)) -eq 0 ] || { echo "setpriv: it stays in the process it starts"; exit 1; }' \
            sh "$((number - 1))"
        ;;
    descriptors)
        [[ ${2:-} =~ ^[0-9]+$ && $# == 2 ]] || usage
        # Any process may raise its soft limit up to its hard one, and root the hard one too: tried
        # here, and done by the caller for itself.
        (ulimit -n "$2") 2>/dev/null || unmet "open $2 descriptors" "the hard limit is $(ulimit -Hn)"
        ;;
    *) usage ;;
esac
exit 0
