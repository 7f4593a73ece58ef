#!/usr/bin/env python3
"""Plants each fault of tests/mutate/faults.txt, one at a time, into a copy
of the tree under build-mutate/src/, builds it incrementally, runs the tests
that cover the changed code and tells which faults the tests caught.

The working tree is never changed: the copy is refreshed from it (tracked
and untracked, not ignored files) before the run, and each planted file is
put back before the next fault. The ThreadSanitizer build has a copy of its
own (build-mutate/src-tsan/), so that a run of its faults and a run of the
others may go on at the same time.
"""
# SPDX-License-Identifier: MIT

import argparse
import os
import signal
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIST = os.path.join(ROOT, "tests", "mutate", "faults.txt")
OUT = os.path.join(ROOT, "build-mutate")
LOGS = os.path.join(OUT, "logs")

# A test that hangs under a fault is a caught fault, not a stuck run.
TEST_TIMEOUT_S = 120


class Fault:
    def __init__(self, fid, path, line):
        self.id = fid
        self.file = path
        self.line = line  # of the list, for messages
        self.sees = ""
        self.tests = None
        self.label = None
        self.tsan = False
        self.equivalent = None
        self.original = None
        self.replacement = None

    @property
    def folder(self):
        parts = self.file.split("/")
        return "/".join(parts[:2]) if parts[0] == "tools" else parts[0]


def parse_list(path):
    """The list: a header line '== ID FILE' per fault, then 'key: value'
    lines (sees, tests, label, tsan, equivalent), then '--- original' and
    '--- replacement', each followed by its exact text up to the next
    '---', '==' or '# ' line, trailing blank lines left out. 'folder FOLDER tests: REGEX' lines give a folder's
    default tests; '#' lines outside the texts are comments."""
    faults, defaults = [], {}
    cur, block, lines = None, None, []

    def close_block():
        nonlocal block, lines
        while lines and not lines[-1].strip():
            lines.pop()
        if cur is not None and block is not None:
            setattr(cur, block, "\n".join(lines))
        block, lines = None, []

    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if line.startswith("== "):
                close_block()
                fields = line[3:].split()
                if len(fields) != 2:
                    sys.exit(f"mutate: {path}:{n}: expected '== ID FILE'")
                cur = Fault(fields[0], fields[1], n)
                faults.append(cur)
            elif line.startswith("# ") and block is not None:
                close_block()
            elif line.startswith("--- "):
                close_block()
                block = line[4:].strip()
                if block not in ("original", "replacement"):
                    sys.exit(f"mutate: {path}:{n}: unknown block '{block}'")
            elif block is not None:
                lines.append(line)
            elif line.startswith("#") or not line.strip():
                continue
            elif line.startswith("folder "):
                m = re.match(r"folder (\S+) tests: (.+)$", line)
                if not m:
                    sys.exit(f"mutate: {path}:{n}: expected 'folder FOLDER tests: REGEX'")
                defaults[m.group(1)] = m.group(2).strip()
            elif cur is not None and ":" in line:
                key, value = line.split(":", 1)
                key, value = key.strip(), value.strip()
                if key == "tsan":
                    cur.tsan = value == "yes"
                elif key in ("sees", "tests", "label", "equivalent"):
                    setattr(cur, key, value)
                else:
                    sys.exit(f"mutate: {path}:{n}: unknown key '{key}'")
            else:
                sys.exit(f"mutate: {path}:{n}: cannot read '{line}'")
    close_block()
    ids = set()
    for fault in faults:
        if fault.id in ids:
            sys.exit(f"mutate: {path}:{fault.line}: fault id {fault.id} used twice")
        ids.add(fault.id)
        if fault.original is None or (fault.replacement is None and not fault.equivalent):
            sys.exit(f"mutate: {path}:{fault.line}: {fault.id} needs an original and a replacement")
        if fault.tests is None:
            fault.tests = defaults.get(fault.folder)
        if fault.tests is None and fault.label is None:
            sys.exit(f"mutate: {path}:{fault.line}: no tests for {fault.id} and none for {fault.folder}")
    return faults


def tree_files():
    out = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                         cwd=ROOT, check=True, capture_output=True).stdout
    return [p for p in out.decode().split("\0") if p and os.path.isfile(os.path.join(ROOT, p))]


def source_dir(tsan):
    return os.path.join(OUT, "src-tsan" if tsan else "src")


def refresh_copy(tsan):
    """Copies the files that differ, keeping the others' times so that the
    build stays incremental."""
    copy = source_dir(tsan)
    wanted = set(tree_files())
    for rel in wanted:
        src, dst = os.path.join(ROOT, rel), os.path.join(copy, rel)
        if os.path.isfile(dst):
            with open(src, "rb") as a, open(dst, "rb") as b:
                if a.read() == b.read():
                    continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)
    for dirpath, _, names in os.walk(copy):
        for name in names:
            rel = os.path.relpath(os.path.join(dirpath, name), copy)
            if rel not in wanted:
                os.remove(os.path.join(dirpath, name))


def build_dir(tsan):
    return os.path.join(OUT, "build-tsan" if tsan else "build")


def run_logged(cmd, log, cwd=None):
    with open(log, "a", encoding="utf-8") as f:
        f.write("$ " + " ".join(cmd) + "\n")
        f.flush()
        return subprocess.run(cmd, cwd=cwd, stdout=f, stderr=subprocess.STDOUT).returncode


def configure_and_build(tsan, jobs, log):
    d = build_dir(tsan)
    if not os.path.isfile(os.path.join(d, "build.ninja")):
        cmd = ["cmake", "-S", source_dir(tsan), "-B", d, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
               "-DQEN_TESTS=ON", "-DQEN_BENCH=OFF", "-DQEN_WERROR=OFF",
               "-DSANITIZE=" + ("thread" if tsan else "")]
        if run_logged(cmd, log) != 0:
            return False
    return run_logged(["cmake", "--build", d, "-j", str(jobs)], log) == 0


def ctest(fault, jobs, log):
    # The first failure is enough: the fault is caught.
    cmd = ["ctest", "-j", str(jobs), "--timeout", str(TEST_TIMEOUT_S), "--no-tests=error",
           "--output-on-failure", "--stop-on-failure"]
    if fault.tests:
        cmd += ["-R", fault.tests]
    if fault.label:
        cmd += ["-L", fault.label]
    elif fault.tsan:
        cmd += ["-L", "concurrency"]
    return run_logged(cmd, log, cwd=build_dir(fault.tsan))


def plant(fault, jobs):
    """One of: caught, missed, not found, ambiguous, does not build."""
    path = os.path.join(source_dir(fault.tsan), fault.file)
    log = os.path.join(LOGS, fault.id + ".log")
    if os.path.exists(log):
        os.remove(log)
    if not os.path.isfile(path):
        return "not found"
    with open(path, encoding="utf-8") as f:
        text = f.read()
    hits = text.count(fault.original)
    if hits == 0:
        return "not found"
    if hits > 1:
        return "ambiguous"
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(fault.original, fault.replacement))
        if not configure_and_build(fault.tsan, jobs, log):
            return "does not build"
        return "caught" if ctest(fault, jobs, log) != 0 else "missed"
    finally:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def main():
    ap = argparse.ArgumentParser(prog="./run mutate", description=__doc__.split("\n\n")[0])
    ap.add_argument("--folder", action="append", default=[],
                    help="only the faults in this folder (Morlisk_Qen, tools/qengate ...); repeatable")
    ap.add_argument("--id", action="append", default=[], help="only this fault; repeatable")
    ap.add_argument("--minutes", type=float, default=0,
                    help="plant no new fault after this many minutes (0: no bound)")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", os.cpu_count() or 2)))
    ap.add_argument("--tsan", choices=["yes", "no"],
                    help="only the faults that need the ThreadSanitizer build, or only the others")
    ap.add_argument("--list", action="store_true", help="print the faults and check their texts only")
    a = ap.parse_args()
    # A stop puts the planted file back (plant's finally) before it goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("mutate: stopped"))

    faults = parse_list(LIST)
    if a.folder:
        folders = [f.rstrip("/") for f in a.folder]
        faults = [f for f in faults if f.folder in folders]
    if a.id:
        unknown = set(a.id) - {f.id for f in faults}
        if unknown:
            sys.exit("mutate: no such fault: " + ", ".join(sorted(unknown)))
        faults = [f for f in faults if f.id in a.id]
    if a.tsan:
        faults = [f for f in faults if f.tsan == (a.tsan == "yes")]
    if not faults:
        sys.exit("mutate: no fault chosen")

    # --list reads the tree itself: it writes nothing, so the suite may run it.
    if not a.list:
        os.makedirs(LOGS, exist_ok=True)
        for tsan in sorted({f.tsan for f in faults}):
            refresh_copy(tsan)
    start = time.monotonic()
    results = []
    if not a.list:
        for tsan in sorted({f.tsan for f in faults if not f.equivalent}):
            setup_log = os.path.join(LOGS, "setup-tsan.log" if tsan else "setup.log")
            if os.path.exists(setup_log):
                os.remove(setup_log)
            if not configure_and_build(tsan, a.jobs, setup_log):
                sys.exit(f"mutate: the unchanged copy does not build (log: {setup_log})")
    for fault in faults:
        if fault.equivalent:
            outcome = "equivalent"
        elif a.list:
            path = os.path.join(ROOT, fault.file)
            hits = 0
            if os.path.isfile(path):
                with open(path, encoding="utf-8") as f:
                    hits = f.read().count(fault.original)
            outcome = {0: "not found", 1: "listed"}.get(hits, "ambiguous")
        elif a.minutes and time.monotonic() - start > a.minutes * 60:
            outcome = "not run"
        else:
            outcome = plant(fault, a.jobs)
        results.append((fault, outcome))
        print(f"mutate: {fault.id:<6} {outcome:<15} {fault.file}", flush=True)

    kinds = ["caught", "missed", "not found", "ambiguous", "does not build", "equivalent", "not run"]
    if a.list:
        kinds = ["listed", "not found", "ambiguous", "equivalent"]
    print("\nmutate: per folder")
    print("  " + f"{'folder':<16}" + "".join(f"{k:>16}" for k in kinds))
    for folder in sorted({f.folder for f, _ in results}):
        counts = [sum(1 for f, o in results if f.folder == folder and o == k) for k in kinds]
        print("  " + f"{folder:<16}" + "".join(f"{c:>16}" for c in counts))
    trouble = [(f, o) for f, o in results if o in ("missed", "not found", "ambiguous", "does not build")]
    if trouble:
        print("\nmutate: faults the tests did not catch (logs in build-mutate/logs/):")
        for f, o in trouble:
            print(f"  {f.id} [{o}] {f.file}: {f.sees}")
    return 1 if trouble else 0


if __name__ == "__main__":
    sys.exit(main())
