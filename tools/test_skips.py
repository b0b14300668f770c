#!/usr/bin/env python3
"""The skipped cases of a test run: ctest clears the run's folder before the
tests and reports it after them (CTestCustom.cmake of the build folder).

    tools/test_skips.py clear DIR            # before the tests
    tools/test_skips.py report DIR [BUILD]   # after them: every skipped case with its reason
    tools/test_skips.py where DIR            # the folder this process's run writes to

A run is the ctest process nearest above a process (runs of one build folder
may overlap: each keeps its own list); its skips go to DIR/ctest-<pid>-<start>,
ctest's pid and start time, and those of a process under no ctest to DIR
itself. Each test process writes its skips to <folder>/<pid>.tsv, one line a case:
"test<TAB>kind<TAB>file:line<TAB>reason" (cmake/test_skips.cpp for the
GoogleTest programs, web/tests/skips.mjs for the page tests); a relative
file is read from BUILD, the build folder the compiler ran in. A skip of kind
"missing" lacks something the run itself should have (a program of
tools/debian-packages.txt, a file set-up or the build writes, a test
daemon); "here" is a case this machine cannot run whatever is installed.
With VOKRA_TEST_STRICT_SKIPS=1 the report fails on a skip of kind "missing".
"""
import os
import re
import shutil
import sys


ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def source_relative(where, build):
    """A case's file[:line], below the checkout where it is there. A relative
    file is as the compiler was given it, from the build folder (the
    compiler cache makes the checkout's paths relative)."""
    path, line = where, ""
    if re.fullmatch(r".*:\d+", where):
        path, line = where.rsplit(":", 1)
    if not path:
        return ""
    if not os.path.isabs(path) and build:
        path = os.path.join(build, path)
    path = os.path.normpath(path)
    if path.startswith(ROOT + os.sep):
        path = os.path.relpath(path, ROOT)
    return f"{path}:{line}" if line else path


def ctest_run():
    """The name of the ctest run above this process, or None: its nearest
    ctest ancestor's pid and start time (cmake/test_skips.cpp and
    web/tests/skips.mjs find the same)."""
    pid = os.getppid()
    while pid > 1:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            return None
        head, _, rest = stat.rpartition(")")
        fields = rest.split()
        if head.partition("(")[2] == "ctest" and len(fields) > 19:
            return f"ctest-{pid}-{fields[19]}"
        pid = int(fields[1]) if len(fields) > 1 and fields[1].isdigit() else 0
    return None


def run_is_live(name):
    """A run's ctest is still running (the same process: its start time)."""
    m = re.fullmatch(r"ctest-(\d+)-(\d+)", name)
    if not m:
        return False
    try:
        with open(f"/proc/{m.group(1)}/stat", encoding="utf-8", errors="replace") as f:
            fields = f.read().rpartition(")")[2].split()
    except OSError:
        return False
    return len(fields) > 19 and fields[19] == m.group(2)


def run_folder(folder):
    run = ctest_run()
    return os.path.join(folder, run) if run else folder


def clear(folder):
    """Empties this run's folder, and takes away what runs that have ended
    left; the lists of runs still going are theirs."""
    os.makedirs(folder, exist_ok=True)
    own = run_folder(folder)
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            if path == own or not run_is_live(name):
                shutil.rmtree(path, ignore_errors=True)
        elif name.endswith(".tsv"):
            os.remove(path)
    os.makedirs(own, exist_ok=True)


def read(folder, build):
    rows = set()
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if not name.endswith(".tsv"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 4:
                    test, kind, where, reason = parts
                    rows.add((kind, test, source_relative(where, build), reason or "(no reason given)"))
    return sorted(rows, key=lambda r: (r[0] != "here", r[1]))


def report(folder, build):
    rows = read(folder, build)
    missing = [r for r in rows if r[0] != "here"]
    here = [r for r in rows if r[0] == "here"]
    print(f"Skipped cases: {len(rows)} ({len(here)} this machine cannot run, "
          f"{len(missing)} for want of what the run should have)")
    for title, group in (("Cannot run on this machine:", here),
                         ("For want of what the run should have (tools/setup.sh, tools/debian-packages.txt, "
                          "a test daemon):", missing)):
        if not group:
            continue
        print(f"  {title}")
        causes = {}
        for _, test, where, reason in group:
            causes.setdefault((reason, where), []).append(test)
        for (reason, where), tests in causes.items():
            print(f"    {reason}" + (f"  [{where}]" if where else ""))
            for test in tests:
                print(f"      {test}")
    if missing and os.environ.get("VOKRA_TEST_STRICT_SKIPS") == "1":
        print(f"{len(missing)} skipped for want of what this run should have (VOKRA_TEST_STRICT_SKIPS=1): "
              "set-up installs and writes it; a test daemon that does not start is a fault")
        return 1
    return 0


def main():
    args = sys.argv[1:]
    if not (args[:1] in (["clear"], ["where"]) and len(args) == 2 or args[:1] == ["report"] and len(args) in (2, 3)):
        print(__doc__, file=sys.stderr)
        return 2
    if args[0] == "clear":
        clear(args[1])
        return 0
    if args[0] == "where":
        print(run_folder(args[1]))
        return 0
    return report(run_folder(args[1]), args[2] if len(args) == 3 else None)


if __name__ == "__main__":
    sys.exit(main())
