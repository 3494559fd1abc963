"""Shared by the command-line test scripts: running the program under test
(directly, or a Windows build under wine), and the outcome of each case with
the closing line that test runners read."""

import subprocess


def run(command, windows, stdout=subprocess.PIPE, **kwargs):
    """subprocess.run(command, capture_output=True, ...); standard output may
    go elsewhere instead (p.stdout is then None). For a Windows build, the
    console's \\r\\n becomes \\n, and a start-up failure of wine itself is
    retried: status 1 with no output at all, which kov and the launcher never
    give (their failures are 254 and 255, with a message)."""
    for attempt in range(3):
        p = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE, **kwargs)
        if not (windows and p.returncode == 1 and not p.stdout and not p.stderr):
            break
    if windows:
        if p.stdout is not None:
            p.stdout = p.stdout.replace(b"\r\n", b"\n")
        p.stderr = p.stderr.replace(b"\r\n", b"\n")
    return p


class Tally:
    def __init__(self):
        self.total = 0
        self.failures = 0

    def report(self, name, problems):
        self.total += 1
        if problems:
            self.failures += 1
            print("FAIL", name)
            for p in problems:
                print("   ", p)
        else:
            print("ok  ", name)

    def close(self):
        """Prints the summary line; returns the exit status."""
        print("%d passed, %d failed" % (self.total - self.failures, self.failures))
        return 1 if self.failures else 0
