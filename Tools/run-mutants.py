#!/usr/bin/env python3
"""Applies plausible single mistakes to the driver one at a time and asks every judge
whether it noticed.

Each mutant in the lists (Tests/Mutants/*.toml, one file per driver area) names a file, a text that must
occur in it exactly once, its replacement, what the mistake breaks, and which judge must
see it:
  runtime  the simulator alone (every example run and swept, the pair sweep of the
           default board, and every example's attack sweep) must flag it, as the real
           firmware, device or peer would; an attack sweep counts where an attack
           succeeds that did not on the unmutated driver;
  test     only a test with expected values can tell (a wrong but harmless-looking
           result); any judge will do.
The mutants are applied to a copy of the tree under build/mutants/, never to the working
tree, so an interrupted run leaves the sources as they were.

Usage: Tools/run-mutants.py [--list FILE ...] [--only ID ...] [--jobs N]
Exit status: 0 when every mutant was caught by a judge it had to be caught by, 1 when
one was not, 2 when the list is malformed or a mutant no longer applies.
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "mutants"
TREE = WORK / "tree"
BUILD = TREE / "build" / "host"
KINDS = ("runtime", "test")
KEYS = {"id", "file", "before", "after", "breaks", "judge"}


def fail(message):
    print(f"run-mutants: {message}", file=sys.stderr)
    sys.exit(2)


def load_all(paths):
    mutants, seen = [], {}
    for path in paths:
        for m in load(path):
            if m["id"] in seen:
                fail(f"{path}: id {m['id']} also in {seen[m['id']]}")
            seen[m["id"]] = path
            mutants.append(m)
    return mutants


def load(path):
    try:
        with open(path, "rb") as f:
            data = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        fail(f"{path}: {e}")
    mutants = data.get("mutant")
    if not isinstance(mutants, list) or not mutants:
        fail(f"{path}: no [[mutant]] entries")
    seen = set()
    for n, m in enumerate(mutants, 1):
        where = f"{path}: mutant {n}"
        missing = KEYS - m.keys()
        if missing:
            fail(f"{where}: missing key {', '.join(sorted(missing))}")
        unknown = m.keys() - KEYS
        if unknown:
            fail(f"{where}: unknown key {', '.join(sorted(unknown))}")
        if m["judge"] not in KINDS:
            fail(f"{where} ({m['id']}): judge must be one of {', '.join(KINDS)}")
        if m["id"] in seen:
            fail(f"{where}: id {m['id']} given twice")
        if m["before"] == m["after"]:
            fail(f"{where} ({m['id']}): before and after are the same")
        seen.add(m["id"])
    return mutants


def copy_tree():
    """A copy of the tracked sources (with their working changes), kept between runs so
    that the build stays incremental."""
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True, capture_output=True).stdout
    wanted = {pathlib.Path(p.decode()) for p in files.split(b"\0") if p}
    for rel in wanted:
        src, dst = ROOT / rel, TREE / rel
        if not src.is_file():
            continue
        if dst.is_file() and dst.read_bytes() == src.read_bytes():
            continue
        dst.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src, dst)
    for path in list(TREE.rglob("*")):
        rel = path.relative_to(TREE)
        if path.is_file() and rel.parts[0] != "build" and rel not in wanted:
            path.unlink()


def run(cmd, timeout, cwd=TREE):
    try:
        p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout)
        return p.returncode, p.stdout + p.stderr
    except subprocess.TimeoutExpired:
        return -1, f"timed out after {timeout} s"


def build():
    code, out = run(["cmake", "--build", str(BUILD)], 900)
    return code == 0, out


def simulator_judge(jobs):
    """Every example swept (the listing boot is judged too) and the default board's pair
    sweep; returns what flagged the mutant, empty when nothing did."""
    sim = str(BUILD / "dxe-sim")
    runs = [[sim, "sweep", str(e)] for e in sorted((TREE / "Examples").glob("*.toml"))]
    help_text = run([sim, "sweep", "--help"], 30)[1]
    if "--pairs" in help_text:
        runs.append([sim, "sweep", "--pairs", str(TREE / "Examples" / "default.toml")])
    caught = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for cmd, (code, _) in zip(runs, pool.map(lambda c: run(c, 300), runs)):
            if code != 0:
                label = pathlib.Path(cmd[-1]).stem + (" pairs" if "--pairs" in cmd else "")
                caught.append(f"{label} (exit {code})")
    if "--attacks" in help_text:
        caught += attack_judge(sim, jobs)
    return caught


# The attacks that succeed on the unmutated driver, learnt by the first attack judge run.
ATTACK_BASELINE = None


def attack_judge(sim, jobs):
    """Every example's attack sweep; what succeeds that did not on the unmutated driver."""
    global ATTACK_BASELINE
    examples = sorted((TREE / "Examples").glob("*.toml"))
    runs = [[sim, "sweep", "--attacks", "--json", str(e)] for e in examples]
    succeeded = set()
    broken = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for cmd, (code, out) in zip(runs, pool.map(lambda c: run(c, 300), runs)):
            label = pathlib.Path(cmd[-1]).stem
            try:
                result = json.loads(out)
            except json.JSONDecodeError:
                broken.append(f"{label} attacks (exit {code}, no report)")
                continue
            if not result["listing"]["passed"]:
                broken.append(f"{label} attacks (the boot without attacks)")
            for c in result["cases"]:
                if not c["passed"]:
                    f = c["field"]
                    succeeded.add((label, f["object"], f["offset"], f["width"], f["caller"], c["kind"]))
    if ATTACK_BASELINE is None:
        ATTACK_BASELINE = succeeded
        return broken
    new = sorted(succeeded - ATTACK_BASELINE)
    return broken + [f"{e} attack on {o}+{off} ({k}) by {who}" for e, o, off, _, who, k in new]


def test_judge(jobs):
    # The image checks and the shipped-image comparisons need the efi build, which the
    # mutant copy does not rebuild: they judge the image, not the driver's logic.
    code, out = run(["ctest", "--test-dir", str(BUILD), "-j", str(jobs), "--timeout", "120", "-E",
                     "^EfiImage[.]|BothBuilds|^Emulator"], 1800)
    if code == 0:
        return []
    tail = out.split("The following tests FAILED:")[-1]
    failed = re.findall(r"^\s*\d+ - (.+?) \([^()]*\)\s*$", tail, re.M)
    return failed or ["ctest failed"]


def brief(caught):
    if not caught:
        return "-"
    more = f" and {len(caught) - 2} more" if len(caught) > 2 else ""
    return ", ".join(caught[:2]) + more


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--list", nargs="*", default=sorted(str(p) for p in (ROOT / "Tests" / "Mutants").glob("*.toml")))
    ap.add_argument("--only", nargs="*", default=None, help="ids to run")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = ap.parse_args()

    if not args.list:
        fail("no mutant lists (Tests/Mutants/*.toml)")
    mutants = load_all(args.list)
    if args.only:
        unknown = set(args.only) - {m["id"] for m in mutants}
        if unknown:
            fail(f"unknown mutant id {', '.join(sorted(unknown))}")
        mutants = [m for m in mutants if m["id"] in args.only]

    WORK.mkdir(parents=True, exist_ok=True)
    copy_tree()
    for m in mutants:
        target = TREE / m["file"]
        if not target.is_file():
            fail(f"{m['id']}: no file {m['file']}")
        count = target.read_text().count(m["before"])
        if count != 1:
            fail(f"{m['id']}: the text before occurs {count} times in {m['file']}, not once")
        # An interrupted run may have left objects built from a mutant of this file.
        os.utime(target)

    if not (BUILD / "build.ninja").exists():
        code, out = run(["cmake", "--preset", "host"], 600)
        if code != 0:
            fail(f"configuring the mutant build failed:\n{out}")
    ok, out = build()
    if not ok:
        fail(f"the unmutated tree does not build:\n{out[-4000:]}")
    false_alarms = simulator_judge(args.jobs) + test_judge(args.jobs)
    if false_alarms:
        fail(f"the unmutated driver is already flagged: {', '.join(false_alarms)}")

    results = []
    started = time.monotonic()
    for m in mutants:
        target = TREE / m["file"]
        original = target.read_text()
        target.write_text(original.replace(m["before"], m["after"], 1))
        try:
            built, out = build()
            if not built:
                sim_caught, tests_caught = [], ["does not build"]
            else:
                sim_caught = simulator_judge(args.jobs)
                tests_caught = test_judge(args.jobs)
        finally:
            target.write_text(original)
            os.utime(target)
        needed = sim_caught if m["judge"] == "runtime" else sim_caught + tests_caught
        passed = bool(needed) and built
        results.append((m, built, sim_caught, tests_caught, passed))
        verdict = "caught" if passed else ("DOES NOT BUILD" if not built else "MISSED")
        print(f"{verdict:14} {m['id']:36} [{m['judge']}] simulator: {brief(sim_caught)}; tests: {brief(tests_caught)}",
              flush=True)
    build()  # leave the copy built as the unmutated tree

    runtime = [r for r in results if r[0]["judge"] == "runtime"]
    by_sim = sum(1 for r in runtime if r[2])
    by_any = sum(1 for r in results if r[2] or r[3])
    print()
    print(f"run-time mistakes caught by the simulator alone: {by_sim} of {len(runtime)}")
    print(f"mistakes caught by some judge: {by_any} of {len(results)}")
    print(f"{time.monotonic() - started:.0f} s")
    passed = sum(1 for r in results if r[4])
    print(f"{passed} passed, {len(results) - passed} failed")
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
