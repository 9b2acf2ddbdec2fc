#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""kestrun-cli --json against its published schema (version 1).

Runs the program for a table of cases (a success, a failure, watch, list, info, convert and
each kind of error) and checks every line it prints: each is one object that the schema
accepts, carries "v": 1, and the run ends as the case says: a result, or an "error" event
whose code is in the manual page's list of error codes and whose exit is the program's exit
status.

Usage: json_schema_test.py KESTRUN_CLI SCHEMA MANUAL_PAGE EXAMPLES_DIR (the page's scdoc source)
"""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

import jsonschema


def main():
    cli, schema_path, page_path, examples = sys.argv[1:5]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    # ERROR CODES of kestrun-cli(1): "*code* (exit)" at the start of a line.
    with open(page_path, encoding="utf-8") as f:
        page = f.read()
    codes = page[page.index("\n# ERROR CODES\n"):]
    codes = codes[:codes.index("\n# ", 1)]
    documented = dict((m.group(1), int(m.group(2)))
                      for m in re.finditer(r"^\*([a-z_]+)\* \((\d+)", codes, re.M))

    blink = os.path.join(examples, "blink.hex")
    scratch = tempfile.mkdtemp(prefix="kestrun-json-")
    def path(name, content=None):
        p = os.path.join(scratch, name)
        if content is not None:
            with open(p, "wb") as f:
                f.write(content)
        return p

    copy = path("copy.hex", open(blink, "rb").read())
    # Another program holding sim-1 of a simulated machine of this run's own, for the cases
    # beside a held port.
    machine = f"json-{os.getpid()}"
    holder = subprocess.Popen([cli, f"--sim=machine={machine},chips=1,mode=updater", "watch",
                               blink], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    holder.stdout.readline()  # its result line: it holds the port now
    # A job for A7 chips, and one whose firmware changed after the job was made.
    job = path("line.kjob")
    subprocess.run([cli, "job", "create", copy, "-o", job, "--chip", "a7"], check=True,
                   capture_output=True)
    changed_bin = path("changed.bin")
    subprocess.run([cli, "convert", blink, "-o", changed_bin], check=True, capture_output=True)
    changed = path("changed.kjob")
    subprocess.run([cli, "job", "create", changed_bin, "-o", changed], check=True,
                   capture_output=True)
    with open(changed_bin, "r+b") as f:
        f.seek(50)
        byte = f.read(1)[0]
        f.seek(50)
        f.write(bytes([byte ^ 1]))
    # A recording of list --hash (its note in the scratch folder), and a copy without its last
    # answer, for the replays that do not hold.
    hashed = path("hash.krec")
    subprocess.run([cli, "--sim=mode=updater", "--record", hashed, "list", "--hash"], check=True,
                   capture_output=True, env=dict(os.environ, XDG_STATE_HOME=scratch))
    recording = open(hashed, "rb").read()
    cut = path("cut.krec", recording[:recording.rindex(b"\nget ") + 1])
    # (name, arguments, exit status, how the output ends: ("result", ok, phase) or
    # ("error", code) or (event,))
    cases = [
        ("flash", ["--sim=mode=updater", "flash", blink], 0, ("result", True, None)),
        ("flash --backup", ["--sim=mode=updater", "flash", blink, "--backup", scratch], 0,
         ("result", True, None)),
        ("flash with pretreatment", ["--sim=mode=upgrade,restarts=fast", "flash", blink], 0,
         ("result", True, None)),
        ("failed program", ["--sim=mode=updater,fail=data", "flash", blink], 1,
         ("result", False, "program")),
        ("failed pretreatment", ["--sim=mode=upgrade,fail=fb", "flash", blink], 1,
         ("result", False, "pretreatment")),
        ("watch", ["--sim=mode=updater", "watch", "--count", "1", blink], 0,
         ("result", True, None)),
        ("watch failure", ["--sim=mode=updater,fail=fb", "watch", "--count", "1", blink], 1,
         ("result", False, "erase")),
        ("list", ["--sim=chips=2,others=1", "list"], 0, ("chip",)),
        ("list --verbose", ["--sim=chips=1,others=2", "list", "--verbose"], 0, ("interface",)),
        ("list beside a held port", [f"--sim=machine={machine},chips=2", "list"], 0,
         ("left_alone",)),
        ("list -v beside a held port", [f"--sim=machine={machine},chips=2", "list", "-v"], 0,
         ("interface",)),
        ("list --hash", ["--sim=chips=3,2:mode=upgrade,3:mode=updater", "list", "--hash"], 0,
         ("chip",)),
        ("info", ["info", blink], 0, ("image",)),
        ("convert", ["convert", blink, "-o", path("out.bin")], 0, ("converted",)),
        ("read", ["--sim=mode=upgrade", "read", "-o", path("read.bin")], 0, ("read",)),
        ("read whole flash", ["--sim=mode=updater,flash=64K", "read", "--whole-flash", "-o",
                              path("whole.bin")], 0, ("read",)),
        ("read failure", ["--sim=mode=updater,getfail=data@2", "read", "-o",
                          path("lost.bin")], 1, ("error", "read_failed")),
        ("verify", ["--sim=mode=updater", "verify", path("read.bin")], 0, ("verified",)),
        ("verify differs", ["--sim=mode=updater,chips=2,2:flip=30", "verify", "--all",
                            path("read.bin")], 1, ("verified",)),
        ("no chip", ["--sim=chips=0", "flash", blink], 3, ("error", "no_chip")),
        ("list no chip", ["--sim=chips=0", "list"], 3, ("error", "no_chip")),
        ("no chip 2", ["--sim=mode=updater", "flash", blink, "--device", "2"], 3,
         ("error", "no_such_device")),
        ("missing file", ["--sim", "flash", path("missing.hex")], 4, ("error", "firmware_open")),
        ("wrong type", ["--sim", "flash", path("fw.txt", b":00000001FF\n")], 4,
         ("error", "firmware_type")),
        ("range", ["info", path("range.hex", b":03000000020003F8\n:00000001FF\n")], 4,
         ("error", "firmware_range")),
        ("bad record", ["convert", path("bad.hex", b":0300000002000300\n"), "-o",
                        path("x.bin")], 4, ("error", "firmware_format")),
        ("empty image", ["--sim", "watch", path("empty.bin", b"")], 4,
         ("error", "firmware_empty")),
        ("updater file", ["--sim", "--updater", path("missing-updater.bin"), "flash", blink], 4,
         ("error", "updater_file")),
        ("convert onto input", ["convert", copy, "-o", copy], 4, ("error", "output_is_input")),
        ("convert into a directory", ["convert", blink, "-o", scratch], 4,
         ("error", "output_write")),
        ("unknown command", ["lsit"], 2, ("error", "unknown_command")),
        ("bad udev-rule id", ["udev-rule", "12345"], 2, ("error", "bad_value")),
        ("unknown option", ["--frobnicate", "list"], 2, ("error", "usage")),
        ("bad --sim", ["--sim=chps=2", "list"], 2, ("error", "sim_setting")),
        ("bad --wait", ["--sim", "flash", blink, "--wait", "nan"], 2, ("error", "bad_value")),
        ("bad --device", ["--sim", "flash", blink, "--device", "0"], 2, ("error", "bad_value")),
        ("trace onto firmware", ["--sim", "--trace", copy, "flash", copy], 2,
         ("error", "trace_clash")),
        ("trace not writable", ["--sim", "--trace", path("no/such/dir"), "list"], 2,
         ("error", "trace_open")),
        ("job create", ["job", "create", blink, "-o", path("made.kjob")], 0, ("job_created",)),
        ("bug report", ["--sim", "bug-report", "-o", path("report.tar")], 0, ("bug_report",)),
        ("job show", ["job", "show", job], 0, ("job",)),
        ("job show changed", ["job", "show", changed], 4, ("error", "job_mismatch")),
        ("flash a job", ["--sim=mode=updater", "flash", "--job", job], 0,
         ("result", True, None)),
        ("chip not for the job", ["--sim=mode=updater,id=b7", "flash", "--job", job], 1,
         ("result", False, "erase")),
        ("job firmware changed", ["--sim", "flash", "--job", changed], 4,
         ("error", "job_mismatch")),
        ("not a job", ["--sim", "watch", "--job", path("empty.kjob", b"{}")], 4,
         ("error", "job_file")),
        ("trace lost", ["--sim=mode=updater", "--trace", "/dev/full", "flash", blink], 5,
         ("error", "output_lost")),
        ("replay not played out", [f"--sim=replay={hashed}", "list"], 1,
         ("error", "replay_unfinished")),
        ("replay that differs", [f"--sim=replay={cut}", "list", "--hash"], 1,
         ("error", "replay_differs")),
    ]

    failures = 0
    for name, args, status, ending in cases:
        run = subprocess.run([cli, "--lang", "en", "--json"] + args, capture_output=True,
                             timeout=120)
        problems = []
        if run.returncode != status:
            problems.append(f"exit status {run.returncode}, expected {status}")
        lines = run.stdout.decode("utf-8").splitlines()
        events = []
        for number, line in enumerate(lines, 1):
            try:
                event = json.loads(line)
            except json.JSONDecodeError as e:
                problems.append(f"line {number} is not JSON ({e}): {line}")
                continue
            for error in validator.iter_errors(event):
                problems.append(f"line {number}: {error.message}: {line}")
            events.append(event)
        if not events:
            problems.append("no output")
        else:
            last = events[-1]
            if last.get("event") != ending[0]:
                problems.append(f"ends with {last.get('event')!r}, expected {ending[0]!r}")
            elif ending[0] == "result":
                if last["ok"] != ending[1] or last.get("phase") != ending[2]:
                    problems.append(f"result {last}, expected ok={ending[1]} phase={ending[2]}")
                if not last["ok"] and last["error"] not in documented:
                    problems.append(f"error code {last['error']!r} is not in kestrun-cli(1)")
            elif ending[0] == "error":
                if last["code"] != ending[1]:
                    problems.append(f"error code {last['code']!r}, expected {ending[1]!r}")
                if last["exit"] != run.returncode:
                    problems.append(f"error event says exit {last['exit']}")
                if documented.get(last["code"]) not in (last["exit"], None) or \
                        last["code"] not in documented:
                    problems.append(f"{last['code']!r} is not in kestrun-cli(1) with exit "
                                    f"{last['exit']}")
                if run.stderr.decode("utf-8").strip() == "":
                    problems.append("nothing on stderr")
            if ending[0] == "result" and not ending[1]:
                if not any(e.get("event") == "progress" for e in events):
                    problems.append("no progress event")
        if problems:
            failures += 1
            print(f"FAIL {name}: {' '.join(args)}")
            for problem in problems:
                print(f"    {problem}")
            print("    stderr: " + run.stderr.decode("utf-8", "replace").replace("\n", "\n    "))
        else:
            print(f"ok   {name}")
    subprocess.run(["rm", "-rf", scratch], check=False)
    holder.kill()
    holder.wait()
    for place in ["/run/lock/kestrun", f"/tmp/kestrun-{os.geteuid()}"]:
        for name in glob.glob(os.path.join(place, f"sim-{machine}-port-*")):
            os.remove(name)
    print(f"{len(cases) - failures} of {len(cases)} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
