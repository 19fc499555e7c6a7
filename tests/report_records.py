#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
# Every JSON quietan-render writes (a report, a batch's, an album's, the log's
# lines; files ok, failed and skipped) parses with a strict parser for a table
# of hostile file names, gives every name back through os.fsencode, and holds
# no key the README's JSON section does not name, nor the section one it never
# writes; each log line holds its status's keys, a name at every edge of UTF-8
# comes back as Python decodes it, and plugin_version is the bundle's.
# Usage: report_records.py TOOL BUNDLE README
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import wave

tool, bundle, readme = sys.argv[1:4]

# Names as bytes, each a fault a writer of JSON can make.
HOSTILE = [
    b"back\\slash",
    b'quo"te',
    b"tab\tnewline\ncontrol\x01\x1f",
    b"del\x7f",
    b"latin1 caf\xe9",             # a lone lead byte, as ISO 8859-1 writes it
    b"stray \x80\xbf",             # continuation bytes with no lead
    b"surrogate \xed\xa0\x80",     # U+D800 encoded: not UTF-8
    b"overlong \xc0\xaf \xe0\x80\xaf",
    b"past \xf4\x90\x80\x80",      # beyond U+10FFFF
    b"cut \xe2\x82",
    b"utf-8 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5",
]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def reject_constant(name):
    raise ValueError("not JSON: " + name)


def unique_keys(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("a key twice: %r" % keys)
    return dict(pairs)


def strict(data, what):
    try:
        text = data.decode("utf-8") if isinstance(data, bytes) else data
    except UnicodeDecodeError as error:
        fail("%s is not UTF-8 (%s): %r" % (what, error, data))
    if "\x7f" in text:
        fail("%s holds a DEL as it is, not escaped:\n%s" % (what, text))
    if re.search(r"(?<![0-9.])-0\.0*(?![0-9]*[1-9])(?=[,}\] ])", text):
        fail("%s writes a negative zero:\n%s" % (what, text))
    try:
        return json.loads(text, parse_constant=reject_constant, object_pairs_hook=unique_keys)
    except ValueError as error:
        fail("%s does not parse strictly (%s):\n%s" % (what, error, text))


def write_program(path, seconds=1.5, rate=44100, hot=False):
    frames = int(seconds * rate)
    data = bytearray()
    for i in range(frames):
        loud = 0.9 if (i // (rate // 4)) % 2 else 0.1
        left = loud * math.sin(2 * math.pi * 440 * i / rate)
        right = 0.5 * loud * math.sin(2 * math.pi * 331 * i / rate)
        data += struct.pack("<hh", int(left * 32767), int(right * 32767))
    with wave.open(os.fsdecode(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(data))


def run(args, expect):
    result = subprocess.run([tool, "--bundle", bundle] + args, capture_output=True)
    if result.returncode != expect:
        fail("%r exited %d, not %d: %s" % (args, result.returncode, expect, result.stderr.decode(errors="replace")))
    return result


keys_written = set()


def collect(value, under=""):
    if isinstance(value, dict):
        for key, inner in value.items():
            keys_written.add(key)
            if key != "controls":  # its keys are the controls' symbols
                collect(inner, key)
    elif isinstance(value, list):
        for inner in value:
            collect(inner, under)


def paths_of(value, found):
    if isinstance(value, dict):
        for key, inner in value.items():
            if key in ("input_path", "output_path", "input", "output") and isinstance(inner, str):
                found.append(inner)
            paths_of(inner, found)
    elif isinstance(value, list):
        for inner in value:
            paths_of(inner, found)
    return found


def check_paths(record, wanted, what):
    given = set(os.fsencode(p) for p in paths_of(record, []))
    missing = [w for w in wanted if w not in given]
    if missing:
        fail("%s does not give back %r; it holds %r" % (what, missing, sorted(given)))


with tempfile.TemporaryDirectory(prefix="quietan-records-") as scratch:
    root = os.fsencode(scratch)
    inputs = os.path.join(root, b"in")
    os.mkdir(inputs)
    names = []
    for name in HOSTILE:
        path = os.path.join(inputs, name + b".wav")
        write_program(path)
        names.append(path)
    # A file that fails, with a hostile name of its own.
    broken = os.path.join(inputs, b"broken \xff\\\"\x01.wav")
    with open(broken, "wb") as f:
        f.write(b"RIFF\x00\x00\x00\x00WAVEnot audio")

    # One file at a time: a report each, with the output's name as hostile.
    for path in names:
        out = os.path.join(root, os.path.basename(path)[:-4] + b" out.wav")
        report = os.path.join(root, b"r.json")
        run(["-q", "-y", "--preset", "Tuned", "--report", report, path, out], 0)
        record = strict(open(report, "rb").read(), "the report of %r" % path)
        collect(record)
        check_paths(record, [path, out], "the report of %r" % path)
        if record["warnings"] != [w for w in record["warnings"] if isinstance(w, str)]:
            fail("warnings are not strings: %r" % record["warnings"])

    # --analyze: no output, and nothing leveled.
    analyzed = os.path.join(root, b"a.json")
    run(["-q", "--analyze", "--report", analyzed, names[0]], 0)
    analysis = strict(open(analyzed, "rb").read(), "an analysis")
    collect(analysis)
    for key in ("output_path", "output", "output_measured", "reduction_db", "first_engaged_seconds", "net_gain_db",
                "target_reached", "target_miss_lu", "limiter"):
        if analysis.get(key, "absent") is not None:
            fail("an analysis gives %s as %r, not null" % (key, analysis.get(key, "absent")))

    # Through FFmpeg: an M4A made by the tool, then leveled into another, with a hostile name.
    m4a = os.path.join(root, os.path.basename(names[0])[:-4] + b".m4a")
    run(["-q", "-y", names[0], m4a], 0)
    m4a_out = os.path.join(root, os.path.basename(names[0])[:-4] + b" out.m4a")
    media = os.path.join(root, b"m.json")
    run(["-q", "-y", "--report", media, m4a, m4a_out], 0)
    record = strict(open(media, "rb").read(), "the report of an M4A")
    collect(record)
    check_paths(record, [m4a, m4a_out], "the report of an M4A")

    # A batch with a failure, a log, then again with -n: every file skipped.
    leveled = os.path.join(root, b"leveled")
    log = os.path.join(root, b"log.jsonl")
    batch = os.path.join(root, b"batch.json")
    every = names + [broken]
    run(["-q", "-o", leveled, "--log", log, "--report", batch, "--preset", "Tuned", "--limit"] + every, 1)
    entries = strict(open(batch, "rb").read(), "the batch's report")
    collect(entries)
    check_paths(entries, every, "the batch's report")
    if sorted(e["status"] for e in entries) != sorted(["ok"] * len(names) + ["failed"]):
        fail("the batch's statuses: %r" % [e["status"] for e in entries])
    again = os.path.join(root, b"again.json")
    run(["-q", "-n", "-o", leveled, "--log", log, "--report", again] + names, 0)
    skipped = strict(open(again, "rb").read(), "the skipping batch's report")
    collect(skipped)
    if set(e["status"] for e in skipped) != {"skipped"}:
        fail("a rerun with -n skips every file: %r" % [e["status"] for e in skipped])
    lines = open(log, "rb").read().decode("utf-8").split("\n")
    if lines[-1] != "":
        fail("the log does not end with a whole line")
    statuses = []
    for line in lines[:-1]:
        entry = strict(line, "a log line")
        collect(entry)
        statuses.append(entry["status"])
        check_paths(entry, [], "a log line")
    check_paths(strict("[" + ",".join(lines[:-1]) + "]", "the log"), every, "the log")
    if sorted(statuses) != sorted(["ok"] * len(names) + ["failed"] + ["skipped"] * len(names)):
        fail("the log's statuses: %r" % statuses)

    # Every log line holds the keys the README's paragraph on the log gives
    # its status: a skipped file took no time, only a failed one has an error.
    log_keys = {
        "ok": {"status", "input", "output", "seconds", "warnings", "report"},
        "failed": {"status", "input", "output", "seconds", "warnings", "error"},
        "skipped": {"status", "input", "output", "warnings"},
    }
    for line in lines[:-1]:
        entry = strict(line, "a log line")
        if set(entry) != log_keys[entry["status"]]:
            fail("a %s log line holds %s, not %s: %s" % (entry["status"], sorted(entry),
                                                          sorted(log_keys[entry["status"]]), line))
    for entry in entries + skipped:
        if ("error" in entry) != (entry["status"] == "failed"):
            fail("a %s entry of a batch's report %s an error: %r" % (
                entry["status"], "holds" if "error" in entry else "lacks", entry))

    # UTF-8 at each edge of its encoding, valid and not: every name comes
    # back as Python's own surrogateescape decoding of its bytes.
    EDGES = [
        b"\xc2\x80", b"\xdf\xbf", b"\xc1\xbf", b"\xc0\x80",       # two bytes, and overlong ones
        b"\xe0\xa0\x80", b"\xe0\x9f\xbf", b"\xef\xbf\xbf",       # three bytes, and an overlong one
        b"\xed\x9f\xbf", b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xee\x80\x80",  # round the surrogates
        b"\xf0\x90\x80\x80", b"\xf0\x8f\xbf\xbf", b"\xf4\x8f\xbf\xbf",  # four bytes, and overlong
        b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80",  # past U+10FFFF
        b"\xe1\x80 cut", b"\xf1\x80\x80 cut", b"\xc3", b"\xbf", b"\xfe\xff",
    ]
    edges = os.path.join(root, b"edges")
    os.mkdir(edges)
    edge_inputs = []
    for i, edge in enumerate(EDGES):
        path = os.path.join(edges, b"%02d " % i + edge + b".wav")
        os.link(names[0], path)
        edge_inputs.append(path)
    edge_report = os.path.join(root, b"edges.json")
    run(["-q", "-o", os.path.join(root, b"edges out"), "--report", edge_report] + edge_inputs, 0)
    given = {}
    for entry in strict(open(edge_report, "rb").read(), "the report of the edges"):
        given[int(os.path.basename(entry["input_path"])[:2])] = entry["input_path"]
    for i, path in enumerate(edge_inputs):
        if given.get(i) != path.decode("utf-8", "surrogateescape"):
            fail("%r is written as %r, not as %r" % (path, given.get(i), path.decode("utf-8", "surrogateescape")))

    # The plug-in's version is its bundle's minor.micro, read here off the Turtle.
    turtle = open(os.path.join(bundle, "quietan.ttl"), encoding="utf-8").read()
    version = "%s.%s" % (re.search(r"lv2:minorVersion\s+(\d+)", turtle).group(1),
                         re.search(r"lv2:microVersion\s+(\d+)", turtle).group(1))
    for entry in entries + skipped:
        if "plugin_version" in entry and entry["plugin_version"] != version:
            fail("plugin_version %r, not the bundle's %s" % (entry["plugin_version"], version))
    if not any(e.get("plugin_version") == version for e in entries):
        fail("no entry gives plugin_version: %r" % entries)

    # An album, to a target and without one: the album's own word on the
    # target is a boolean and a number, or null without a target; its
    # tracks' are null (the album's stand for them).
    for targeted in (True, False):
        album = os.path.join(root, b"album.json")
        run(["-q", "-y", "-o", os.path.join(root, b"album"), "--album", "--hold", "--report", album] +
            (["--target-lufs", "-16"] if targeted else []) + names[:4], 0)
        record = strict(open(album, "rb").read(), "the album's report")
        collect(record)
        check_paths(record, names[:4], "the album's report")
        own = record["album"]
        if targeted != isinstance(own.get("target_reached"), bool) or \
                targeted != isinstance(own.get("target_miss_lu"), (int, float)):
            fail("an album %s a target gives target_reached %r, target_miss_lu %r" % (
                "to" if targeted else "without", own.get("target_reached"), own.get("target_miss_lu")))
        for track in record["tracks"]:
            if track.get("target_reached", "absent") is not None or track.get("target_miss_lu", "absent") is not None:
                fail("an album's track gives its own target figures: %r" % track)

    # Without a target no record judges one.
    def untargeted(value, what):
        if isinstance(value, dict):
            for key in ("target_reached", "target_miss_lu"):
                if key in value and value[key] is not None:
                    fail("%s gives %s %r without a target" % (what, key, value[key]))
            for inner in value.values():
                untargeted(inner, what)
        elif isinstance(value, list):
            for inner in value:
                untargeted(inner, what)
    untargeted(entries, "a batch entry")
    untargeted(skipped, "a skipped entry")
    untargeted([strict(line, "a log line") for line in lines[:-1]], "a log line")

# The README's JSON section names every key written, and writes none it names.
text = open(readme, encoding="utf-8").read()
start = text.index("### The JSON report")
section = text[start:text.index("\n### ", start + 1)]
named = set(re.findall(r"`([a-z][a-z0-9_]*)`", section))
unnamed = sorted(keys_written - named)
if unnamed:
    fail("keys written that the README's JSON section does not name: %s" % ", ".join(unnamed))
first_column = set()
for row in re.findall(r"^\| (`[^|]*)\|", section, re.M):
    first_column.update(re.findall(r"`([a-z][a-z0-9_]*)`", row))
never = sorted(first_column - keys_written)
if never:
    fail("keys the README's JSON table names that no record wrote: %s" % ", ".join(never))
print("ok: %d keys, %d hostile names" % (len(keys_written), len(HOSTILE)))
