#!/usr/bin/env bash
# need.sh's answers where each need's tool refuses (a stand-in first on the PATH) and where it
# serves: unmet, one line saying what is missing and status 77, or 1 where ZEVA_TEST_REQUIRE_ALL=1;
# met, nothing said and status 0. Without the capability a test's step takes, unmet. A descriptor
# limit that cannot be raised far enough is unmet; one that can is met. Usage errors give 2.
set -uo pipefail
need="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/need.sh"
stand_ins=$(mktemp -d)
trap 'rm -r "$stand_ins"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# stand_in <tool> <status>: a tool of that name that notes its arguments in <tool>.calls, says it
# refuses and exits with the status.
stand_in() {
    printf '#!/bin/sh\necho "$*" >>"%s.calls"\necho "%s: refused by the test" >&2\nexit %s\n' \
        "$stand_ins/$1" "$1" "$2" >"$stand_ins/$1"
    chmod +x "$stand_ins/$1"
}

# expect <status> <line, a pattern> <variable=value or -> <need.sh's words>...
expect() {
    local want=$1 line=$2 variable=$3 out status=0
    shift 3
    local env=(env -u ZEVA_TEST_REQUIRE_ALL PATH="$stand_ins:$PATH")
    [[ $variable == - ]] || env+=("$variable")
    out=$("${env[@]}" "$need" "$@" 2>&1 >/dev/null) || status=$?
    ((status == want)) || fail "need.sh $*: exit status $status, not $want: $out"
    if [[ -z $line ]]; then
        [[ -z $out ]] || fail "need.sh $*: said something where the need is met: $out"
    elif [[ $(wc -l <<<"$out") -ne 1 || $out != $line ]]; then
        fail "need.sh $*: not one line like \"$line\": $out"
    fi
}

# need.sh's words | the tool that decides | its refusal, as need.sh repeats it
while IFS='|' read -r words tool what; do
    # shellcheck disable=SC2086
    set -- $words
    stand_in "$tool" 1
    expect 77 "cannot $what: $tool: refused by the test*" - "$@"
    expect 1 "cannot $what: $tool: refused by the test* \(ZEVA_TEST_REQUIRE_ALL=1: every need must be met here\)" \
        ZEVA_TEST_REQUIRE_ALL=1 "$@"
    expect 77 "cannot $what: *" ZEVA_TEST_REQUIRE_ALL=0 "$@"
    stand_in "$tool" 0
    expect 0 "" ZEVA_TEST_REQUIRE_ALL=1 "$@"
    rm "$stand_ins/$tool"
done <<'EOT'
netns|ip|make a network namespace and configure its links
unshare --net|unshare|make a network namespace
links --net --mount|unshare|make network and mount namespaces and configure a link there
unshare --pid --fork --mount-proc|unshare|make process id and mount namespaces
user 65534|setpriv|run a process as user 65534
user 65534 unshare --map-root-user|setpriv|make a user namespace as user 65534
nice -20|renice|set a thread's nice value to -20
nice 19 0|renice|set a thread's nice value to 19, then 0
give 65534|chown|give a file to user 65534
EOT
# A capability that cannot be dropped; and one that can, by this process, by setpriv itself.
stand_in setpriv 1
expect 77 "cannot drop CAP_SYS_ADMIN: setpriv: refused by the test" - drop sys_admin
expect 1 "cannot drop CAP_SYS_ADMIN: setpriv: refused by the test \(ZEVA_TEST_REQUIRE_ALL=1: *\)" \
    ZEVA_TEST_REQUIRE_ALL=1 drop sys_admin
rm "$stand_ins/setpriv"
expect 0 "" ZEVA_TEST_REQUIRE_ALL=1 drop sys_admin

# Each check tries what its tests then do, so that it says "cannot" without the capability that
# step takes, though the steps before it would go: a namespace whose links cannot be configured, a
# nice value that cannot come back to normal, a file not given, another user's /proc not read.
# Without those capabilities as this process (nothing to drop for a user, who lacks them anyway),
# and with no nice limit that would let the value come back.
while IFS='|' read -r capability words line; do
    status=0
    # shellcheck disable=SC2086
    out=$(ulimit -e 0 && env -u ZEVA_TEST_REQUIRE_ALL setpriv --inh-caps=-"$capability" \
        --bounding-set=-"$capability" "$need" $words 2>&1) || status=$?
    [[ $status == 77 && $(wc -l <<<"$out") == 1 && $out == $line ]] ||
        fail "need.sh $words without CAP_${capability^^}: exit status $status, not 77 with \"$line\": $out"
done <<'EOT'
net_admin|netns|cannot make a network namespace and configure its links: *CAP_SYS_ADMIN and CAP_NET_ADMIN
net_admin|links --net|cannot make a network namespace and configure a link there: *CAP_SYS_ADMIN and CAP_NET_ADMIN
sys_nice|nice 19 0|cannot set a thread's nice value to 19, then 0: renice: *
chown|give 65534|cannot give a file to user 65534: chown: *
sys_ptrace|proc 65534|cannot read the /proc entries of user 65534's processes: *
EOT
expect 77 "cannot reach the moon: no rocket here" - refused "reach the moon" "no rocket here"
expect 1 "cannot reach the moon: no rocket here \(ZEVA_TEST_REQUIRE_ALL=1: *\)" ZEVA_TEST_REQUIRE_ALL=1 \
    refused "reach the moon" "no rocket here"

# Where a network namespace cannot be made, what would serve; and the name the failed add may have
# bound goes all the same.
stand_in ip 1
rm -f "$stand_ins/ip.calls"
expect 77 "*: refused by the test; root on the host would serve, or a container given CAP_SYS_ADMIN and \
CAP_NET_ADMIN" - netns
[[ $(sed -n 's/^netns add //p' "$stand_ins/ip.calls") =~ ^zt[0-9]+-0-probe$ &&
    $(sed -n 's/^netns del //p' "$stand_ins/ip.calls") == $(sed -n 's/^netns add //p' "$stand_ins/ip.calls") ]] ||
    fail "the probe is not deleted after a failed add: $(cat "$stand_ins/ip.calls")"
rm "$stand_ins/ip"

# A limit that may be raised far enough (the soft one below the hard one) and one that may not: a
# hard limit of the caller's, which only CAP_SYS_RESOURCE may raise.
hard=$(ulimit -Hn)
[[ $hard == unlimited ]] && hard=1048576
(ulimit -Sn 64 && expect 0 "" ZEVA_TEST_REQUIRE_ALL=1 descriptors "$hard")
# Without CAP_SYS_RESOURCE (nothing to drop for a user who is not root).
fixed=(setpriv --inh-caps=-sys_resource --bounding-set=-sys_resource)
status=0
out=$(ulimit -n 64 && env -u ZEVA_TEST_REQUIRE_ALL "${fixed[@]}" "$need" descriptors 100 2>&1) || status=$?
[[ $status == 77 && $out == "cannot open 100 descriptors: the hard limit is 64" ]] ||
    fail "descriptors past a fixed hard limit: exit status $status: $out"

for words in "" "bogus" "netns extra" "unshare" "user" "user nobody" "user 65534 ls" "nice" "nice high" \
    "drop" "drop CAP_SYS_ADMIN" "drop no_such_cap" "descriptors" "descriptors -1" "give" "give nobody" "proc" \
    "proc 1 2" "nice 19 up" "refused" "refused what" "links" "links --mount"; do
    # shellcheck disable=SC2086
    expect 2 "usage: need.sh *" - $words
done
((failures == 0)) && echo ok
