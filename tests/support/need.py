"""What a Python test needs of the machine, asked of support/need.sh, whose checks the C++ and shell
tests share: need() ends the test where the need is not met, unmet() tells why for a caller that
decides itself, refused() ends it where a step the test tried itself was refused for want of a
privilege."""
import os
import subprocess
import sys

NEED_SH = os.path.join(os.path.dirname(os.path.realpath(__file__)), "need.sh")
SKIP = 77


def unmet(*what):
    """None where this process may do what (need.sh's words: "netns", "unshare", "--net", ...);
    else (status, why): status 77 to skip, or another where every need must be met here."""
    run = subprocess.run([NEED_SH, *what], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    if run.returncode == 0:
        return None
    return run.returncode, run.stdout.strip() or f"need.sh {' '.join(what)}: exit status {run.returncode}"


def need(*what):
    """Returns where the need is met; else says why and ends the process with need.sh's status."""
    answer = unmet(*what)
    if answer:
        status, why = answer
        print(("SKIP: " if status == SKIP else "FAIL: ") + why)
        sys.exit(status)


def refused(what, why):
    """Ends the process as an unmet need: "cannot <what>: <why>"."""
    need("refused", what, why)
