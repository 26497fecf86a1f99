"""Processes of a run: found by a variable of their environment, a run's mark, which every process it
starts carries wherever it went, also once it no longer descends from the run; or, without reading
another user's /proc entries, as children of a subreaper, which what its runs leave falls back to."""
import ctypes
import glob
import os
import signal
import time

PR_SET_CHILD_SUBREAPER = 36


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


def become_subreaper():
    """What the processes this one starts leave once they end becomes this process's child, wherever
    it went (another session, another user, a namespace), instead of init's."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def children():
    """The pids of this process's children, from its own /proc entries."""
    found = set()
    for listing in glob.glob("/proc/self/task/*/children"):
        try:
            with open(listing) as f:
                found.update(int(pid) for pid in f.read().split())
        except FileNotFoundError:
            pass  # a thread that ended
    return sorted(found)


def reap_ended():
    """Reaps the children that have ended, without waiting."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def end_children(grace):
    """Kills and reaps this process's children until none is left, those that fall back to it while
    it does (a subreaper's) too. Gives the pids of those that still ran `grace` seconds after the
    call: one that is ending as it is listed, its output closed and its exit not yet done, is not
    left."""
    until = time.monotonic() + grace
    while True:
        reap_ended()
        running = children()
        if not running or time.monotonic() >= until:
            break
        time.sleep(0.01)
    while True:
        for pid in children():
            send(pid, signal.SIGKILL)
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return running
