#!/usr/bin/env bash
# Whether this process may do what a test needs, found by trying it: the one check of each need that
# the C++ (support/need.h), shell and Python (support/need.py) tests share.
#
#   need.sh netns                 a named network namespace (ip netns add, then del)
#   need.sh unshare OPTION...     the namespaces these unshare options make
#   need.sh user UID              a process as that user (setpriv)
#   need.sh user UID unshare OPTION...   those namespaces made as that user
#   need.sh nice N                a thread's nice value of N (renice)
#   need.sh drop CAP              a process without that capability, as a container is (setpriv)
#   need.sh descriptors N         N descriptors: a limit that may be raised that far
#
# Exit status 0 where it can, printing nothing. Where it cannot, one line on standard error says
# what is missing, and the status is 77, "skipped" for CTest; or 1, a failure, where the variable
# ZEVA_TEST_REQUIRE_ALL is 1: a run that asks every need to be met (.ci/run does) fails where one is
# not, rather than turning the tests that need it into skips unseen.
set -uo pipefail

usage() {
    echo "usage: need.sh netns | unshare OPTION... | user UID [unshare OPTION...] | nice N | drop CAP | descriptors N" >&2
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

# tried <what> <command>...: runs the command, and ends as unmet with its last line where it fails.
tried() {
    local what=$1 out
    shift
    command -v "$1" >/dev/null || unmet "$what" "no $1 command here"
    out=$("$@" 2>&1 </dev/null) || unmet "$what" "$(tail -n 1 <<<"${out:-$1 failed}")"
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

case ${1:-} in
    netns)
        (($# == 1)) || usage
        # Named as the labs name theirs, so that a sweep takes it where this script dies meanwhile.
        # Deleted whatever the add said: a failed add may still have bound the name.
        probe="zt$$-0-probe"
        command -v ip >/dev/null || unmet "make a network namespace" "no ip command here (iproute2)"
        out=$(ip netns add "$probe" 2>&1 </dev/null)
        status=$?
        ip netns del "$probe" >/dev/null 2>&1
        ((status == 0)) || unmet "make a network namespace" \
            "$(tail -n 1 <<<"${out:-ip netns add failed}"); root on the host would serve, or a container given CAP_SYS_ADMIN"
        ;;
    unshare)
        (($# > 1)) || usage
        shift
        tried "make $(kinds_of "$@")" unshare "$@" /bin/true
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
    nice)
        [[ ${2:-} =~ ^-?[0-9]+$ && $# == 2 ]] || usage
        # A child of its own tries it: the value is the one any thread of this process may take.
        tried "set a thread's nice value to $2" sh -c 'exec renice --priority "$1" -p "$$"' sh "$2"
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
