#!/usr/bin/python3 -B
"""Makes a folder for its caller and takes it away once the caller's processes have gone, from a
process that no longer descends from the caller: a kill of the caller's whole process tree, as a
CTest time-out does (it stops and kills the test's process and every descendant), does not reach it.
With a command, an unshare --fork that makes namespaces, runs it with the folder in a variable and,
should the caller go first, ends it before: killing unshare's child, the namespaces' first process,
ends the PID namespace with every process in it. Killed itself, the keeper takes that child down
with it (a parent-death signal to unshare, whose child takes one too with --kill-child, as its first
step) but leaves the folder. rmdir is the one step it takes there: a folder with anything in it
stays.

Usage: folder_keeper.py --report-fd <fd> [--mode <octal>] [--variable <name>] <parent> <prefix>
                        [<command>...]
       folder_keeper.py --end <pid> <start time>

With --end, the caller's fallback once the keeper has gone without its last report: ends the
namespaces' first process as the keeper named it, should that pid still be that process (the keeper
may have gone before the child took its parent-death signal), and waits until it, and with it the
PID namespace, has ended (30 s at most; exits with 1 if it has not). A keeper killed after unshare
forked the child and before it named it leaves the caller nothing to end: should the child not have
taken its signal by then either, it and every process it starts run on.

Standard input: the caller writes "go" once it has reaped the keeper's first process, and the end
of the file, once every process that holds the writing end has gone, is the caller's end. On the
report descriptor the keeper writes "<its pid> <folder>" once it has made the folder; with a
command, "<pid> <start time>" of the namespaces' first process (field 22 of its stat; "- -" if there
was none); last, once the folder has gone or stayed, the command's exit status (0 without one), or
1 if the folder stayed. The command gets the keeper's standard output and error, and /dev/null.

Kept below is the caller's side for a Python caller.
"""
import ctypes
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

PR_SET_PDEATHSIG = 1


def note(text):
    # The caller's output may have no reader left: the note is lost, the keeper goes on.
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass


def report(fd, text):
    try:
        os.write(fd, (text + "\n").encode())
    except OSError:
        pass


def detach():
    """Goes on in a grandchild of the caller's; returns whether the caller said go."""
    if os.fork():
        os._exit(0)
    os.setsid()
    # Until the first process is reaped, a kill of the caller's tree may find this one through it;
    # such a kill stops the caller first, so that it never says go, and nothing lasting is made yet.
    return os.read(0, 3) == b"go\n"


def caller_gone():
    """After a poll found standard input readable: true at its end."""
    return os.read(0, 64) == b""


def run(command, env, reports):
    libc = ctypes.CDLL(None, use_errno=True)
    keeper = os.getpid()

    def in_child():
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_DFL)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != keeper:
            os._exit(1)

    job = subprocess.Popen(command, stdin=subprocess.DEVNULL, env=env, preexec_fn=in_child)
    ended = os.pidfd_open(job.pid)
    first = first_process(job)
    report(reports, f"{first[0]} {first[1]}" if first else "- -")
    watch = select.poll()
    watch.register(0, select.POLLIN)
    watch.register(ended, select.POLLIN)
    while True:
        ready = [fd for fd, _ in watch.poll()]
        if ended in ready:
            break
        if caller_gone():
            note("the caller has gone: its namespaces end")
            # unshare reaps its child once the PID namespace is empty, and ends (saying that it
            # cannot end itself by the same signal).
            try:
                signal.pidfd_send_signal(first[2], signal.SIGKILL)
            except ProcessLookupError:
                pass
            break
    status = job.wait()
    return status if status >= 0 else 128 - status


def first_process(job):
    """unshare's child once it has forked it: its pid, start time and a pidfd; None if unshare ended
    first."""
    while job.poll() is None:
        with open(f"/proc/{job.pid}/task/{job.pid}/children") as f:
            children = f.read().split()
        if children:
            pidfd = os.pidfd_open(int(children[0]))
            # Still unshare's child, so not a process that took the pid of one that ended meanwhile.
            stat = process_stat(children[0])
            if stat[1] == str(job.pid):
                return children[0], stat[19], pidfd
            os.close(pidfd)
        time.sleep(0.001)
    return None


def end(pid, started):
    """Ends the process with that pid if it started at that time, and waits until it has ended (30 s
    at most); returns whether it has."""
    try:
        pidfd = os.pidfd_open(int(pid))
    except OSError:
        return True  # not a process by that pid now (gone, or a thread's id): not the one named
    try:
        # Opened before the look: a process that took the pid meanwhile shows another start time.
        if process_stat(pid)[19] != started:
            return True
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
        return bool(select.select([pidfd], [], [], 30)[0])
    except (FileNotFoundError, ProcessLookupError):
        return True
    finally:
        os.close(pidfd)


def process_stat(pid):
    """The fields of /proc/<pid>/stat from the state on (the name may hold anything)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def main(argv):
    if argv[0] == "--end":
        sys.exit(0 if end(argv[1], argv[2]) else 1)
    options = {"--report-fd": None, "--mode": None, "--variable": None}
    while argv and argv[0] in options:
        options[argv[0]] = argv[1]
        argv = argv[2:]
    parent, prefix, command = argv[0], argv[1], argv[2:]
    fd = int(options["--report-fd"])
    # Its caller's end ends it, or SIGKILL: not an interrupt typed at the caller's terminal.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    if not detach():
        return
    folder = tempfile.mkdtemp(prefix=prefix + "-", dir=parent)
    if options["--mode"]:
        os.chmod(folder, int(options["--mode"], 8))
    report(fd, f"{os.getpid()} {folder}")
    status = 0
    if command:
        env = dict(os.environ)
        if options["--variable"]:
            env[options["--variable"]] = folder
        try:
            status = run(command, env, fd)
        except OSError as error:
            note(f"FAIL: {command[0]}: {error.strerror}")
            status = 127
    else:
        while not caller_gone():
            pass
    # unshare has gone, the last process of the mount namespace: its file system is off the folder.
    # Not before: an rmdir here would cut the mount off the folder in there, and a process in there
    # could then make the folder again, outside it.
    try:
        os.rmdir(folder)
    except OSError as error:
        note(f"FAIL: {folder} left: {error.strerror}")
        status = 1
    report(fd, str(status))


class Kept:
    """A folder kept for this process and the processes it hands `alive` on to."""

    def __init__(self, parent, prefix, mode=None):
        alive_r, self.alive = os.pipe()
        report_r, report_w = os.pipe()
        command = ["/usr/bin/python3", "-B", os.path.realpath(__file__), "--report-fd", str(report_w)]
        if mode is not None:
            command += ["--mode", oct(mode)[2:]]
        first = subprocess.Popen(command + [parent, prefix], stdin=alive_r, pass_fds=(report_w,))
        os.close(alive_r)
        os.close(report_w)
        first.wait()
        os.write(self.alive, b"go\n")
        self.reports = os.fdopen(report_r)
        pid, self.folder = self.reports.readline().rstrip("\n").split(" ", 1)
        self.pid = int(pid)

    def handed_on(self):
        """Once the processes that hold `alive` have started: the keeper now waits for them alone."""
        os.close(self.alive)

    def status(self):
        """Waits until the folder has gone or stayed: 0 if it has gone."""
        line = self.reports.readline()
        return int(line) if line else 1


if __name__ == "__main__":
    main(sys.argv[1:])
