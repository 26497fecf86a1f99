#!/usr/bin/python3 -B
"""Runs the network lab tests as those who cannot make namespaces, nobody and root without
CAP_SYS_ADMIN: each run must skip every test and end with success. Then as root whose ip refuses
the namespace the sweep test makes after it has forked: that test must fail. Every run must end well
before CTest's time-out and leave no process: its output reaches its end (no process of the run holds
it), and afterwards no process carries the run's mark in its environment.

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
from processes import carrying  # noqa: E402

SKIPPING = {
    "nobody": ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"],
    "root without CAP_SYS_ADMIN": ["setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin"],
}
LIMIT = 60  # seconds; the tests skip in a fraction of one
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


def run(name, command, folder, skips, path=None):
    """The failures of one run, after it has been ended whatever happened. The folder is its mark."""
    env = dict(os.environ, ZEVA_LAB_RUN=folder)
    if path:
        env["PATH"] = path + ":" + env["PATH"]
    child = subprocess.Popen(command + ["--gtest_color=no"], cwd="/", env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = read_to_end(child.stdout, time.monotonic() + LIMIT)
    failures = []
    if output is None:
        failures.append(f"{name}: the output did not end within {LIMIT} s")
    try:
        status = child.wait(timeout=5)
    except subprocess.TimeoutExpired:
        status = None
    left = carrying("ZEVA_LAB_RUN", folder)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    child.kill()
    child.wait()
    child.stdout.close()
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
    if os.geteuid() != 0:
        print("SKIP: needs root to run as others")
        return 77
    # Where nobody may run the program from, as a clone may lie in a folder only root may enter: a
    # folder of root's that others may read and not write, so root may still work in it by name.
    folder = tempfile.mkdtemp(prefix="netns-lab-")
    try:
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(program))
        shutil.copy(program, copy)
        failures = []
        for name, runner in SKIPPING.items():
            failures += run(name, runner + [copy], folder, skips=True)
        with open(os.path.join(folder, "ip"), "w") as f:
            f.write(REFUSING_IP.format(folder=folder, ip=shutil.which("ip")))
        os.chmod(os.path.join(folder, "ip"), 0o755)
        failures += run("root whose ip refuses the stale namespace",
                        [copy, "--gtest_filter=NetnsLab.ExecQuotesAndSweepsNamespacesOfDeadRuns"], folder,
                        skips=False, path=folder)
    finally:
        shutil.rmtree(folder)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if not failures:
        print("every run ended as it should and left nothing")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
