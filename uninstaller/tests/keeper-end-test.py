#!/usr/bin/python3 -B
"""folder_keeper.py --end, the runs' fallback once their keeper has gone: it ends the process of the
pid and start time it is given, and only that one. A pid that names no process now (one that ended,
a thread's id) or another process (another start time) is not the named one: it ends nothing there
and says so with success, as the named process that has ended would."""
import os
import subprocess
import sys
import threading

KEEPER = os.path.join(os.path.dirname(os.path.realpath(__file__)), "folder_keeper.py")


def start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


def end(pid, started):
    return subprocess.run(["/usr/bin/python3", "-B", KEEPER, "--end", str(pid), started],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def main():
    failures = []
    ended = subprocess.Popen(["true"])
    ended.wait()
    leave = threading.Event()
    thread = threading.Thread(target=leave.wait)
    thread.start()
    sleeper = subprocess.Popen(["sleep", "600"])
    try:
        started = start_time(sleeper.pid)
        # what | pid | start time | whether the sleeper is to end
        for what, pid, when, ends in [
                ("a pid whose process has ended", ended.pid, started, False),
                ("a thread's id", thread.native_id, start_time(os.getpid()), False),
                ("another start time", sleeper.pid, str(int(started) + 1), False),
                ("the named process", sleeper.pid, started, True)]:
            run = end(pid, when)
            if run.returncode != 0:
                failures.append(f"{what}: exit status {run.returncode}: {run.stdout}")
            if (sleeper.poll() is not None) != ends:
                failures.append(f"{what}: the sleeper {'runs on' if ends else 'was ended'}")
        if not thread.is_alive():
            failures.append("the thread was ended")
    finally:
        leave.set()
        thread.join()
        sleeper.kill()
        sleeper.wait()
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
