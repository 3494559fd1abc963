#!/usr/bin/env python3
"""The forge's workflow (.github/workflows/ci.yml), which cannot run here: it
parses, runs in Debian 12 on every push, pull request and version tag, runs
only commands that the fresh stage (.ci/fresh.sh) runs on a new root, and
makes and attaches the release files on a version tag alone."""

import argparse
import os
import re
import sys

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from harness import Tally

TAG = "startsWith(github.ref, 'refs/tags/v')"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--root", required=True, help="the source tree")
    args = ap.parse_args()
    tally = Tally()
    path = os.path.join(args.root, ".github", "workflows", "ci.yml")
    problems = []
    try:
        flow = yaml.safe_load(open(path, encoding="utf-8"))
    except (OSError, yaml.YAMLError) as e:
        tally.report("the workflow parses as YAML", [str(e)])
        return tally.close()
    # YAML 1.1 reads the key "on" as true.
    triggers = flow.get("on", flow.get(True)) or {}
    if not ("push" in triggers and "pull_request" in triggers and "v*" in (triggers["push"] or {}).get("tags", [])):
        problems.append("triggers: %r" % triggers)
    jobs = flow.get("jobs", {})
    test = jobs.get("test", {})
    if (test.get("container") or {}).get("image") != "debian:12":
        problems.append("the test job's container: %r" % test.get("container"))
    tally.report("the workflow parses, and runs in debian:12 on push, pull request and version tags", problems)

    # What the fresh stage runs in its root: "cd /root/kov && exec COMMAND".
    fresh = open(os.path.join(args.root, ".ci", "fresh.sh"), encoding="utf-8").read()
    proven = set(re.findall(r"cd /root/kov && exec ([^']+)'", fresh))
    runs = [(name, step["run"].strip()) for name, job in jobs.items() for step in job.get("steps", []) if "run" in step]
    problems = ["%s runs %r, which the fresh stage does not (it runs %s)" % (name, command, sorted(proven))
                for name, command in runs if command not in proven]
    if [c for _, c in runs][:2] != ["./demo.sh", "./test.sh"]:
        problems.append("the first commands are not ./demo.sh, then ./test.sh: %r" % runs)
    tally.report("the workflow runs only what the fresh stage runs, ./demo.sh and ./test.sh first", problems)

    problems = []
    for name, job in jobs.items():
        for step in job.get("steps", []):
            publishes = "release-files" in step.get("run", "") or "gh-release" in step.get("uses", "") or \
                "upload-artifact" in step.get("uses", "")
            if publishes and TAG not in (step.get("if", "") + job.get("if", "")):
                problems.append("%s: %r runs on every push" % (name, step))
    if "contents: write" not in yaml.safe_dump(jobs.get("release", {}).get("permissions", {})):
        problems.append("the release job may not write the release")
    tally.report("the release files are made and attached on a version tag alone", problems)
    return tally.close()


if __name__ == "__main__":
    sys.exit(main())
