#!/usr/bin/python3 -B
"""Runs the network lab tests as those who cannot make namespaces, nobody and this process without
CAP_SYS_ADMIN (root as a container has it): each run must skip every test and end with success.
Then as this process whose ip refuses the namespace the sweep test makes after it has forked: that
test must fail. Each run is made only where this process can make it (support/need.sh: nobody
reachable, the capability dropped, namespaces), and the test skips where no run can be made. The
runs share one deadline, well before CTest's time-out: each run's output must reach its end by then
(no process of the run holds it), and afterwards no process of the run may be left. This process is
a subreaper, so what a run leaves falls back to it, whatever user it runs as and wherever it went:
it kills and reaps its children until none is left, without reading another user's /proc entries
(root in a container may not), and only then removes the run's namespaces. So a run that outlives
its test fails this one with its own message and leaves nothing.

The fault it catches, to put back: the sweep test's stand-in without its parent-death signal and
destructor, and made before the test asks for a namespace, as the test once was; the runs then leave
it paused, holding their output, as nobody and as this process.

Usage: lab-test-without-namespaces.py <network lab test program>
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.append(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from need import SKIP, unmet  # noqa: E402
from processes import become_subreaper, end_children, send  # noqa: E402

AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
WITHOUT_SYS_ADMIN = ["setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin"]
DEADLINE = 60  # seconds for every run together, of CTest's 180; the tests skip in a fraction of one
# Stands first on the PATH of the last run.
REFUSING_IP = """#!/bin/sh
case "$*" in *-stale*) echo "$*" >>'{folder}/refused'; exit 1;; esac
exec '{ip}' "$@"
"""


def read_to_end(pipe, deadline):
    """The output until its end, or None where the deadline came first."""
    out = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([pipe], [], [], left)[0]:
            return None
        chunk = os.read(pipe.fileno(), 65536)
        if not chunk:
            return out.decode(errors="replace")
        out += chunk


def remove_namespaces_of(pids):
    """The namespaces the labs of these processes named after them ("zt<pid>-..."), with what runs
    in them: those of a run that was killed, which no later lab of this run will sweep."""
    if not shutil.which("ip"):
        return  # then none was made
    listed = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for name in (line.split()[0] for line in listed.stdout.splitlines() if line.strip()):
        owner = name[2:].split("-", 1)[0] if name.startswith("zt") else ""
        if owner.isdigit() and int(owner) in pids:
            inside = subprocess.run(["ip", "netns", "pids", name], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True).stdout.split()
            for pid in inside:
                send(int(pid), signal.SIGKILL)
            subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)


def run(name, command, folder, skips, deadline, path=None):
    """The failures of one run, after it has been ended whatever happened."""
    # Meant to skip or fail here: an unmet need must not turn into a failure of the run.
    env = {k: v for k, v in os.environ.items() if k != "ZEVA_TEST_REQUIRE_ALL"}
    if path:
        env["PATH"] = path + ":" + env["PATH"]
    child = subprocess.Popen(command + ["--gtest_color=no"], cwd="/", env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = read_to_end(child.stdout, deadline)
    failures = []
    if output is None:
        failures.append(f"{name}: the output did not end by the deadline, {DEADLINE} s after the start")
    try:
        status = child.wait(timeout=5)
    except subprocess.TimeoutExpired:
        status = None
    child.kill()
    child.wait()
    child.stdout.close()
    left = end_children(grace=1)
    remove_namespaces_of(set(left) | {child.pid})
    if left:
        failures.append(f"{name}: processes of the run left: {left}")
    if output is None:
        return failures
    if skips and (status != 0 or "[  PASSED  ] 0 tests." not in output or "FAILED" in output):
        failures.append(f"{name}: exit status {status}, not every test skipped:\n{output}")
    if not skips and (status != 1 or not os.path.exists(os.path.join(folder, "refused"))):
        failures.append(f"{name}: exit status {status}, the refusal not met:\n{output}")
    return failures


def main(program):
    deadline = time.monotonic() + DEADLINE
    become_subreaper()
    # Where nobody may run the program from, as a clone may lie in a folder only root may enter: a
    # folder of root's that others may read and not write, so root may still work in it by name.
    folder = tempfile.mkdtemp(prefix="netns-lab-")
    failures, ran, passed_over = [], 0, []
    try:
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(program))
        shutil.copy(program, copy)
        # name, what this process needs to make the run, command, whether the run skips, PATH ahead
        # (those of the sweep test itself for the last run, which must reach its refusing ip)
        runs = [("nobody", [("user", "65534")], AS_NOBODY + [copy], True, None),
                ("without CAP_SYS_ADMIN", [("drop", "sys_admin")], WITHOUT_SYS_ADMIN + [copy], True, None),
                ("whose ip refuses the stale namespace", [("netns",), ("proc", "65534")],
                 [copy, "--gtest_filter=NetnsLab.ExecQuotesAndSweepsNamespacesOfDeadRuns"], False, folder)]
        for name, needs, command, skips, path in runs:
            answer = next(filter(None, (unmet(*need) for need in needs)), None)
            if answer:
                status, why = answer
                (passed_over if status == SKIP else failures).append(f"{name}: {why}")
                continue
            if time.monotonic() >= deadline:
                failures.append(f"{name}: not run, the deadline had passed")
                continue
            if path:
                with open(os.path.join(folder, "ip"), "w") as f:
                    f.write(REFUSING_IP.format(folder=folder, ip=shutil.which("ip")))
                os.chmod(os.path.join(folder, "ip"), 0o755)
            failures += run(name, command, folder, skips, deadline, path)
            ran += 1
    finally:
        shutil.rmtree(folder)
    for why in passed_over:
        print("passed over:", why)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if failures:
        return 1
    if not ran:
        print("SKIP: no run could be made")
        return SKIP
    print("every run ended as it should and left nothing")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
