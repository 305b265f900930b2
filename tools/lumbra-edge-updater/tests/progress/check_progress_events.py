#!/usr/bin/python3
"""Checks progress events against the published schema and the event contract.

  check_progress_events.py --schema FILE [--log FILE] [--doc FILE]...

--log: an event log: the standard output of JSON Lines runs of the tool, one
  block per run, blocks separated by an empty line (the one the test suite
  writes, LUMBRA_TEST_EVENT_LOG, or one run's of progress_events_schema_test). Every line must satisfy the schema and be
  in the exact compact form, and every block must be a prefix of the event
  sequence its plan announces. An empty or missing log is a failure: it means
  the suite recorded nothing, so nothing was checked.
--doc: a Markdown file whose ```jsonl blocks hold sample events; each line must
  satisfy the schema and be in the exact compact form.
"""

import argparse
import json
import os
import re
import sys

import jsonschema

UNITS = {
    "lumbra-finder": "lumbra-finder.service",
    "lumbra-waygate-daemon": "lumbra-waygate.service",
    "mosaic-host": "mosaic-host.service",
}
NO_UNIT_MESSAGE = "No systemd unit; replacing binary file only"


class Problem(Exception):
    pass


def compact_form(event):
    # json.dumps with these settings writes exactly the tool's form: keys in
    # code point order, no white space, short escapes for \b \t \n \f \r,
    # \u00xx for other controls, everything else as raw UTF-8.
    return json.dumps(event, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def parse_line(raw, validator):
    try:
        line = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Problem(f"not UTF-8: {error}") from None
    try:
        event = json.loads(line)
    except json.JSONDecodeError as error:
        raise Problem(f"not JSON: {error}") from None
    errors = sorted(validator.iter_errors(event), key=lambda e: e.path)
    if errors:
        best = jsonschema.exceptions.best_match(errors)
        raise Problem(f"does not match the schema: {best.message}")
    if compact_form(event) != line:
        raise Problem(f"not in the compact form; expected {compact_form(event)}")
    return event


def check_values(event):
    """Agreement between keys that the schema cannot express."""
    kind, phase, binary, message = event["ty"], event.get("phase"), event.get("binary"), event["message"]
    if kind == "plan":
        if event["steps"] != len(event["targets"]) or message != f"Planned {event['steps']} binary update(s)":
            raise Problem("plan: steps, targets and message disagree")
        if "keelhub" in event["targets"] and event["targets"][-1] != "keelhub":
            raise Problem("plan: keelhub is not last")
    elif kind == "step":
        expected = f"lumbra-edge-updater: [{event['step']}/{event['steps']}] updating '{binary}' \u2026"
        if event["step"] > event["steps"] or message != expected:
            raise Problem("step: step, steps, binary and message disagree")
    elif phase == "download" and not message.endswith(f"/{binary}-latest.firmware"):
        raise Problem("download: the URL does not name the target's firmware object")
    elif phase in ("systemd_stop", "systemd_start") and not message.endswith(" " + UNITS[binary]):
        raise Problem(f"{phase}: wrong unit for {binary}")
    elif phase == "done_target" and message != f"'{binary}' updated successfully":
        raise Problem("done_target: binary and message disagree")


def expected_sequence(targets):
    """(ty, phase, binary, message check) for every event of a complete run."""
    n = len(targets)
    sequence = [("plan", None, None)]
    for name in targets:
        sequence.append(("step", "start", name))
        sequence += [("phase", "download", name), ("phase", "stage", name)]
        if name == "keelhub":
            sequence.append(("phase", "self_update_queued", name))
        elif name in UNITS:
            sequence += [("phase", "systemd_stop", name), ("phase", "install", name),
                         ("phase", "systemd_start", name)]
        else:
            sequence += [("phase", "install-no-unit", name), ("phase", "install", name)]
        sequence.append(("phase", "done_target", name))
    if n >= 2:
        sequence.append(("phase", "all_done", None))
    return sequence


def identity(event):
    phase = event.get("phase")
    if phase == "install" and event["message"] == NO_UNIT_MESSAGE:
        phase = "install-no-unit"
    return (event["ty"], phase, event.get("binary"))


def check_run(events):
    if events[0]["ty"] != "plan":
        raise Problem("the run does not begin with the plan event")
    targets = events[0]["targets"]
    expected = expected_sequence(targets)
    if len(events) > len(expected):
        raise Problem(f"more events than the plan allows ({len(expected)})")
    for position, (event, want) in enumerate(zip(events, expected), start=1):
        if identity(event) != want:
            raise Problem(f"event {position} is {identity(event)}, expected {want}")
        if event["ty"] == "step" and (event["steps"] != len(targets) or
                                      targets[event["step"] - 1] != event["binary"]):
            raise Problem(f"event {position}: step numbers disagree with the plan")
        if event.get("phase") == "all_done" and event["message"] != \
                f"All {len(targets)} targets finished successfully":
            raise Problem("all_done: count disagrees with the plan")


class NothingLogged(Problem):
    """The selected tests ran the tool in no JSON Lines run: a subset's
    matter, a skip outside CI. In CI every test runs, and an empty log means
    the logging itself broke."""


# The exit status CTest reads as a skip (SKIP_RETURN_CODE).
SKIPPED = 77


def check_log(path, validator):
    try:
        with open(path, "rb") as log:
            content = log.read()
    except FileNotFoundError:
        content = b""
    blocks = [block for block in content.split(b"\n\n") if block.strip(b"\n")]
    if not blocks:
        raise NothingLogged(f"{path}: no events were recorded: no test ran the tool with "
                            "LUMBRA_EDGE_UPDATER_PROGRESS_JSONL=1, so there was nothing to check")
    failures = 0
    lines = 0
    for number, block in enumerate(blocks, start=1):
        events = []
        try:
            for raw in block.strip(b"\n").split(b"\n"):
                lines += 1
                events.append(parse_line(raw, validator))
                check_values(events[-1])
            check_run(events)
        except Problem as problem:
            failures += 1
            print(f"{path}: run {number}: {problem}\n  {block.decode('utf-8', 'replace')}", file=sys.stderr)
    print(f"{path}: {len(blocks)} runs, {lines} events checked, {failures} runs failed")
    return failures == 0


def check_doc(path, validator):
    with open(path, encoding="utf-8") as doc:
        text = doc.read()
    samples = [line for block in re.findall(r"```jsonl\n(.*?)```", text, re.S) for line in block.splitlines()]
    if not samples:
        raise Problem(f"{path}: no sample events found")
    ok = True
    for line in samples:
        try:
            check_values(parse_line(line.encode("utf-8"), validator))
        except Problem as problem:
            ok = False
            print(f"{path}: {problem}\n  {line}", file=sys.stderr)
    print(f"{path}: {len(samples)} sample events checked")
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--schema", required=True)
    parser.add_argument("--log")
    parser.add_argument("--doc", action="append", default=[])
    args = parser.parse_args()
    with open(args.schema, encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    ok = True
    try:
        for doc in args.doc:
            ok = check_doc(doc, validator) and ok
        if args.log:
            ok = check_log(args.log, validator) and ok
    except NothingLogged as problem:
        print(problem, file=sys.stderr)
        return 1 if os.environ.get("CI") else SKIPPED
    except Problem as problem:
        print(problem, file=sys.stderr)
        return 1
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
