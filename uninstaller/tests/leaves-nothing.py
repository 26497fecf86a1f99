#!/usr/bin/python3 -B
"""Runs a script of the runs in X (x11-lib.sh) with UNINSTALLER_TEST_TMPDIR set to an empty folder
of its own, where the script makes its run's folder (others may enter it, as the script's other
users must). Fails unless that folder is empty again once the script and every process that came
from it, the run's keeper too, have gone, and no process that carries the run's folder in its
environment (the X server, the program, the test users' processes) still runs; else exits with the
script's status (77, a skip, too). The folder is a keeper's (folder_keeper.py) as the run's is: it
goes when this program ends, also when a CTest time-out kills its whole process tree. Killed alone,
this program takes the script with it.

With --kill, kills once lines of the script's output have held each text given with --at, in any
order, or once the run's folder appears (--at-folder), and then passes when the folder is left
empty:
  tree    as a CTest time-out does: stops the script's process, then each of its children, found in
          /proc, the same way, and kills each after its children;
  script  the script's process alone, with SIGKILL, and reads its output no more, as when the
          program reading it was killed;
  keeper  the run's keeper alone, with SIGKILL, once the script has named it too.

Usage: leaves-nothing.py [--kill tree|script|keeper --at <text> [--at <text>...] | --at-folder]
                         <script> [<argument>...]
"""
import os
import select
import signal
import subprocess
import sys

from folder_keeper import Kept, process_stat

sys.path.append(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tests", "support"))
from processes import carrying, send  # noqa: E402


def children(pid):
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            if process_stat(entry)[1] == str(pid):
                yield int(entry)
        except (FileNotFoundError, ProcessLookupError):
            pass


def kill_tree(pid):
    """What CTest 3.25 does to a test that times out."""
    send(pid, signal.SIGSTOP)
    for child in children(pid):
        kill_tree(child)
    send(pid, signal.SIGKILL)


class Run:
    def __init__(self, how, at, argv):
        self.how, self.at, self.killed, self.keeper = how, at, False, None
        self.run_folders = []
        # As mktemp picks it: Python's own pick leaves a file there to see that it can.
        self.kept = Kept(os.environ.get("TMPDIR") or "/tmp", "leaves-nothing", 0o755)
        self.output, writing = os.pipe()
        self.script = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", *argv], stdout=writing,
                                       stderr=writing, pass_fds=(self.kept.alive,),
                                       env=dict(os.environ, UNINSTALLER_TEST_TMPDIR=self.kept.folder))
        os.close(writing)
        self.kept.handed_on()
        print(f"leaves-nothing: the script's folder {self.kept.folder}", flush=True)

    def relay(self):
        """Passes the script's output on until its end, or until a kill of the script alone."""
        line = b""
        while self.output is not None:
            watching = self.how and not self.killed and self.at is None
            ready = select.select([self.output], [], [], 0.001 if watching else None)[0]
            if watching and os.listdir(self.kept.folder):
                self.kill()
            if self.output is None or not ready:
                continue
            chunk = os.read(self.output, 65536)
            if not chunk:
                break
            sys.stdout.buffer.write(chunk)
            sys.stdout.flush()
            line += chunk
            *lines, line = line.split(b"\n")
            for text in lines:
                self.look_at(text.decode(errors="replace"))

    def look_at(self, text):
        if text.startswith("the run's folder ") and ", kept by process " in text:
            self.keeper = int(text.rsplit(" ", 1)[1])
            self.run_folders.append(text[len("the run's folder "):text.rindex(", kept by process ")])
        if self.at:
            self.at = [wanted for wanted in self.at if wanted not in text]
        if self.at == []:
            self.kill()

    def kill(self):
        # The script may name the keeper after a line of the run's has come.
        if not self.how or self.killed or self.how == "keeper" and self.keeper is None:
            return
        self.killed = True
        if self.how == "tree":
            kill_tree(self.script.pid)
        elif self.how == "script":
            send(self.script.pid, signal.SIGKILL)
            os.close(self.output)
            self.output = None
        else:
            send(self.keeper, signal.SIGKILL)
        print(f"leaves-nothing: killed ({self.how})", flush=True)


def main(argv):
    how = at = None
    if argv[0] == "--kill":
        how, argv = argv[1], argv[2:]
        if argv[0] == "--at-folder":
            argv = argv[1:]
        else:
            at = []
            while argv[0] == "--at":
                at, argv = at + [argv[1]], argv[2:]
    run = Run(how, at, argv)
    run.relay()
    status = run.script.wait()
    if run.kept.status() != 0:
        left = sorted(os.listdir(run.kept.folder))
        print(f"FAIL: the script left {left} in {run.kept.folder}", file=sys.stderr)
        return 1
    for folder in run.run_folders:
        left = carrying("UNINSTALLER_TEST_RUN", folder)
        if left:
            print(f"FAIL: processes {left} of the run in {folder} still run", file=sys.stderr)
            return 1
    if how is None or status == 77:
        return status if status >= 0 else 128 - status
    if not run.killed:
        print("FAIL: no kill: the output held not each of " + ", ".join(f'"{text}"' for text in at)
              if at else "FAIL: no kill: no folder appeared", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
