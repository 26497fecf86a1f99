"""Processes found by a variable of their environment: a run's mark, which every process it starts
carries wherever it went, also once it no longer descends from the run."""
import os


def carrying(variable, value):
    """The pids of the processes whose environment holds variable=value."""
    entry = os.fsencode(f"{variable}={value}")
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if entry in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def send(pid, sig):
    """The signal to the process, where it is still there."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass
