"""The outcome of each case of a command-line test script, and the closing
line that test runners read."""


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
