#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Job files against their published schema (version 1).

Creates jobs with `kestrun-cli job create` for a table of option sets and checks that the
schema accepts each and that the file holds what the options asked for; then checks that files
the schema refuses are refused by `job show` too (exit 4, "job_file"), so that the schema and
the program agree on what a job is.

Usage: job_schema_test.py KESTRUN_CLI SCHEMA EXAMPLES_DIR
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

import jsonschema


def main():
    cli, schema_path, examples = sys.argv[1:4]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    scratch = tempfile.mkdtemp(prefix="kestrun-job-")
    blink = os.path.join(examples, "blink.hex")
    os.makedirs(os.path.join(scratch, "fw"))
    firmware = os.path.join(scratch, "fw", "blink.hex")
    with open(blink, "rb") as src, open(firmware, "wb") as dst:
        dst.write(src.read())
    updater = os.path.join(scratch, "fw", "updater.bin")
    with open(updater, "wb") as f:
        f.write(bytes(range(256)) * 4)
    sha = hashlib.sha256(open(firmware, "rb").read()).hexdigest()

    # (name, global options, job create options, what the file must hold)
    made = [
        ("defaults", [], [],
         {"name": "job", "chips": {"ids": ["a7130a", "b7130a"], "min_flash": 70},
          "auto_start": False}),
        ("every field", ["--updater", updater],
         ["--name", "Line 3 / 芯片", "--chip", "b7", "--chip", "A7130A", "--min-flash", "2M",
          "--ports", "1-2,1-3", "--auto-start", "--notes", "handle with care",
          "--records=postgresql://db.factory/line3"],
         {"name": "Line 3 / 芯片", "chips": {"ids": ["b7130a", "a7130a"],
                                            "min_flash": 2 * 1024 * 1024},
          "ports": ["1-2", "1-3"], "auto_start": True, "notes": "handle with care",
          "records": "postgresql://db.factory/line3",
          "updater": {"file": "fw/updater.bin", "length": 1024,
                      "sha256": hashlib.sha256(bytes(range(256)) * 4).hexdigest()}}),
        ("from the chip", ["--sim=id=b7,flash=1M"], ["--from-chip"],
         {"chips": {"ids": ["b7130a"], "min_flash": 1024 * 1024}}),
        ("the user's records", [], ["--records"], {"records": ""}),
    ]
    failures = 0

    def fail(name, problem):
        nonlocal failures
        failures += 1
        print(f"FAIL {name}: {problem}")

    for name, global_options, options, expected in made:
        out = os.path.join(scratch, "job.kjob")
        run = subprocess.run([cli] + global_options + ["job", "create", firmware, "-o", out] +
                             options, capture_output=True)
        if run.returncode != 0:
            fail(name, f"exit {run.returncode}: {run.stderr.decode('utf-8', 'replace')}")
            continue
        with open(out, encoding="utf-8") as f:
            job = json.load(f)
        for error in validator.iter_errors(job):
            fail(name, f"schema: {error.message}")
        if job["firmware"] != {"file": "fw/blink.hex", "length": 60, "sha256": sha}:
            fail(name, f"firmware {job['firmware']}")
        for key, value in expected.items():
            if job.get(key) != value:
                fail(name, f"{key} is {job.get(key)!r}, expected {value!r}")
        print(f"ok   {name}")

    good = {"kestrun_job": 1, "name": "n",
            "firmware": {"file": "fw/blink.hex", "length": 60, "sha256": sha},
            "chips": {"ids": ["a7130a"], "min_flash": 0}}
    refused = [
        ("another version", {**good, "kestrun_job": 2}),
        ("no name", {k: v for k, v in good.items() if k != "name"}),
        ("short hash", {**good, "firmware": {**good["firmware"], "sha256": "abc"}}),
        ("no chips", {**good, "chips": {"ids": [], "min_flash": 0}}),
        ("bad chip id", {**good, "chips": {"ids": ["a713"], "min_flash": 0}}),
        ("negative flash", {**good, "chips": {"ids": ["a7130a"], "min_flash": -1}}),
        ("ports not a list", {**good, "ports": "1-2"}),
        ("records not a text", {**good, "records": True}),
    ]
    if list(validator.iter_errors(good)):
        fail("the good job", "refused by the schema")
    for name, job in refused:
        path = os.path.join(scratch, "refused.kjob")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(job, f)
        if not list(validator.iter_errors(job)):
            fail(name, "the schema accepts it")
        run = subprocess.run([cli, "--json", "job", "show", path], capture_output=True)
        last = run.stdout.decode("utf-8").splitlines()[-1:]
        if run.returncode != 4 or not last or json.loads(last[0]).get("code") != "job_file":
            fail(name, f"job show: exit {run.returncode}, {last}")
        else:
            print(f"ok   refused: {name}")
    subprocess.run(["rm", "-rf", scratch], check=False)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
