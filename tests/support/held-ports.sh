#!/usr/bin/env bash
# Runs each test given as four arguments (binary, filter, IPv4, IPv6) three times, each in a
# network namespace of its own where most ports of a small range are held by sockets on the
# addresses given ("-" for none): UDP ports, and the odd TCP ports that binding port 0 prefers
# (connecting takes the even ones). The port a test is handed is then often taken in the other
# family or on another address, as another program's port may be on a busy machine. Each filter must
# be one test's full name, without patterns, a list or a negative part, and a round passes only when
# that test ran and passed: a filter that names no test (one renamed) fails it. The test runs
# without colours, whatever GTEST_COLOR says.
set -euo pipefail
"$(dirname "$0")/need.sh" links --net || exit

hold_and_run='
import socket, subprocess, sys
binary, test, held4, held6 = sys.argv[1:5]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
    f.write("40000 40099")
held = []
for port in range(40000, 40070):
    for family, addr in ((socket.AF_INET, held4), (socket.AF_INET6, held6)):
        if addr == "-":
            continue
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            if kind == socket.SOCK_STREAM and port % 2 == 0:
                continue
            s = socket.socket(family, kind)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((addr, port))
            held.append(s)
run = subprocess.run([binary, "--gtest_filter=" + test, "--gtest_color=no"], stdout=subprocess.PIPE,
                     stderr=subprocess.STDOUT, text=True)
if run.returncode != 0 or "\n[  PASSED  ] 1 test.\n" not in run.stdout:
    sys.exit(run.stdout + "\nnot one test that ran and passed")
'

failed=0
(($# % 4 == 0)) || { echo "usage: $0 {binary filter ipv4 ipv6}..." >&2; exit 2; }
while (($#)); do
    binary=$1 test=$2 held4=$3 held6=$4
    shift 4
    if [[ ! $test =~ ^[A-Za-z0-9_/]+\.[A-Za-z0-9_/]+$ ]]; then
        echo "FAIL: $test: not one test's name" >&2
        failed=1
        continue
    fi
    for round in 1 2 3; do
        if ! unshare --net -- /usr/bin/python3 -B -c "$hold_and_run" "$binary" "$test" "$held4" "$held6"; then
            echo "FAIL: $test, round $round, ports held on $held4 $held6" >&2
            failed=1
        fi
    done
done
exit "$failed"
