#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
# The text a run prints is its JSON report, in every mode: each line of a
# single file's summary (length, levels, loudness, true peak, the reduction,
# when leveling engaged or that it never did or was held from the first
# sample, the constant gain, the target reached or held back or missed, the
# limiter, whose samples the output's figures are, the notes), each row of a
# batch's table and an album's (loudness in and out, the gain, the marks, the
# counts) parsed and set against the report of the same run, parsed as JSON.
# The material: leveling that engages late (quiet, then loud, then falling,
# the channels apart) and leveling that never engages.
# Usage: summary_is_the_report.py TOOL BUNDLE single|batch|album
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

tool, bundle, group = sys.argv[1:4]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def write(path, segments, rate=48000):
    """A 16-bit stereo WAV of sines, 440 Hz left and 331 Hz right, each segment (seconds, left, right) its levels."""
    samples = bytearray()
    t = 0
    for seconds, left, right in segments:
        for _ in range(int(seconds * rate)):
            samples += struct.pack("<hh", round(left * 32767 * math.sin(2 * math.pi * 440 * t / rate)),
                                   round(right * 32767 * math.sin(2 * math.pi * 331 * t / rate + 1.0)))
            t += 1
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(samples))


def write_float_with_nans(path, rate=48000):
    """A float stereo WAV, loud then quiet, its channels apart, with one NaN in the left (one is enough to count)."""
    samples = bytearray()
    for i in range(2 * rate):
        left = (0.6 if i < rate else 0.05) * math.sin(2 * math.pi * 440 * i / rate)
        right = (0.3 if i < rate else 0.08) * math.sin(2 * math.pi * 331 * i / rate)
        samples += struct.pack("<ff", math.nan if i == 12345 else left, right)
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(samples), b"WAVE", b"fmt ", 16, 3, 2, rate,
                         rate * 8, 8, 32, b"data", len(samples))
    with open(path, "wb") as f:
        f.write(header + bytes(samples))


def run(arguments, folder):
    r = subprocess.run([tool, "--bundle", bundle] + arguments, cwd=folder, capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout, r.stderr


def number(text):
    return -math.inf if text == "-inf" else math.inf if text == "+inf" else float(text)


def near(text, value, decimals=2, what=""):
    """A figure as printed with `decimals` against the report's (three decimals): the same, within the two roundings."""
    if value is None:
        check(text in ("-inf", "none"), "%s: printed %s, the report has null" % (what, text))
        return
    check(abs(number(text) - value) <= 0.5 * 10 ** -decimals + 0.0006,
          "%s: printed %s, the report has %r" % (what, text, value))


def summary_lines(text):
    """The summary's lines after the first (INPUT -> OUTPUT): label (its first 20 columns) and value."""
    lines = text.rstrip("\n").split("\n")[1:]
    return [(line[:20].rstrip(), line[20:]) for line in lines]


def side_lines(lines, label, side, record, what):
    """input/output peak, average, loudness and loudest against the report's side."""
    values = dict(lines)
    near(re.fullmatch(r"(\S+) dBFS", values[label.ljust(8) + "peak"]).group(1), side["peak_dbfs"], what=what + " peak")
    near(re.fullmatch(r"(\S+) dBFS \(RMS\)", values[label.ljust(8) + "average"]).group(1), side["average_dbfs"],
         what=what + " average")
    m = re.fullmatch(r"(\S+) LUFS, range (\S+) LU(?:, true peak (\S+) dBTP)?", values[label.ljust(8) + "loudness"])
    check(m is not None, "%s loudness line: %r" % (what, values[label.ljust(8) + "loudness"]))
    if m:
        near(m.group(1), side["integrated_lufs"], what=what + " loudness")
        near(m.group(2), side["loudness_range_lu"], 1, what=what + " range")
        check((m.group(3) is None) == (side["true_peak_dbtp"] is None), what + " true peak shown iff reported")
        if m.group(3):
            near(m.group(3), side["true_peak_dbtp"], what=what + " true peak")
    loudest = values.get(label.ljust(8) + "loudest")
    check(loudest is not None, what + ": no loudest line, though the report has the maxima")
    if loudest:
        m = re.fullmatch(r"momentary (.+), short-term (.+)", loudest)
        for shown, key in ((m.group(1), "max_momentary_lufs"), (m.group(2), "max_short_term_lufs")):
            if side[key] is None:
                check(shown.startswith("none (shorter than "), "%s %s: %s, the report null" % (what, key, shown))
            else:
                near(shown[:-len(" LUFS")], side[key], what=what + " " + key)


MEASURED = {"written": "on the samples as written", "decoded": "on the file as it decodes",
            "before encoding": "before encoding (a lossy file is decoded only with a target or --limit)"}


def check_summary(text, record, stderr, what):
    lines = summary_lines(text)
    values = dict(lines)
    known = {"length", "input   peak", "input   average", "input   loudness", "input   loudest", "output  peak",
             "output  average", "output  loudness", "output  loudest", "output  measured", "reduction reached",
             "leveling engaged", "constant gain", "loudness target", "limiter", "clipped samples", "mono", "note",
             "frames", "input stream", "output stream", "non-finite input", "non-finite output"}
    for label, _ in lines:
        check(label in known, "%s: a line the report does not account for: %r" % (what, label))
    near(re.fullmatch(r"(\S+) s", values["length"]).group(1), record["seconds"], what=what + " length")
    side_lines(lines, "input", record["input"], record, what + " input")
    leveled = record["leveled"]
    for label in ("output  peak", "reduction reached", "leveling engaged"):
        check((label in values) == leveled, "%s: %r shown iff leveled (%s)" % (what, label, leveled))
    if leveled:
        side_lines(lines, "output", record["output"], record, what + " output")
        check(values.get("output  measured") == MEASURED.get(record["output_measured"]),
              "%s: output measured %r, the report %r" % (what, values.get("output  measured"), record["output_measured"]))
        near(re.fullmatch(r"(\S+) dB", values["reduction reached"]).group(1), record["reduction_db"],
             what=what + " reduction")
        engaged, first = values["leveling engaged"], record["first_engaged_seconds"]
        held = record["net_gain_db"] is not None
        if first is None:
            check(engaged == "never", "%s: engaged %r, the report never (null)" % (what, engaged))
        elif held:
            check(engaged == "from the first sample (held)" and first == 0,
                  "%s: engaged %r, the report %r with a held gain" % (what, engaged, first))
        else:
            m = re.fullmatch(r"(\S+) s", engaged)
            check(m is not None, "%s: engaged %r, the report %r, not held" % (what, engaged, first))
            if m:
                near(m.group(1), first, what=what + " engaged")
    # The one constant gain, shown where the report has one.
    check(("constant gain" in values) == (record["net_gain_db"] is not None),
          "%s: constant gain %r, net_gain_db %r" % (what, values.get("constant gain"), record["net_gain_db"]))
    if "constant gain" in values:
        m = re.fullmatch(r"([+-]\S+) dB over the whole file", values["constant gain"])
        near(m.group(1), record["net_gain_db"], what=what + " constant gain")
    target = record["target"]
    check(("loudness target" in values) == (target is not None and leveled), what + ": target line iff a target")
    if "loudness target" in values:
        m = re.fullmatch(r"(\S+) LUFS: gain ([+-]\S+) dB(, held back by the ceiling of (\S+) dBTP)?(, off it by (\S+) LU)?",
                         values["loudness target"])
        check(m is not None, "%s: target line %r" % (what, values["loudness target"]))
        if m:
            near(m.group(1), target["lufs"], what=what + " target")
            near(m.group(2), target["gain_db"], what=what + " target gain")
            check((m.group(3) is not None) == target["held_back_by_ceiling"],
                  "%s: held back said %r, the report %r" % (what, m.group(3), target["held_back_by_ceiling"]))
            if m.group(3):
                near(m.group(4), target["ceiling_dbtp"], what=what + " ceiling")
            check((m.group(5) is not None) == (record["target_reached"] is False),
                  "%s: off it said %r, target_reached %r" % (what, m.group(5), record["target_reached"]))
            if m.group(5):
                near(m.group(6), record["target_miss_lu"], what=what + " miss")
    limiter = record["limiter"]
    check(("limiter" in values) == (limiter is not None), what + ": limiter line iff the report's limiter")
    if "limiter" in values:
        m = re.fullmatch(r"(.+), threshold (\S+) dB: largest reduction (\S+) dB, (\S+) s limited; latency of (\d+) "
                         r"frames taken out; (\d+) renders?", values["limiter"])
        check(m is not None, "%s: limiter line %r" % (what, values["limiter"]))
        if m:
            check(m.group(1) == limiter["name"] + ((" " + limiter["version"]) if limiter["version"] else ""),
                  what + ": limiter " + m.group(1))
            near(m.group(2), limiter["threshold_db"], what=what + " threshold")
            near(m.group(3), limiter["largest_reduction_db"], what=what + " limiter reduction")
            near(m.group(4), limiter["seconds_limited"], what=what + " seconds limited")
            check(int(m.group(5)) == limiter["latency_frames"], what + " latency")
            check(int(m.group(6)) == limiter["renders"], "%s: %s renders, the report %d" % (what, m.group(6), limiter["renders"]))
            check(values["limiter"].endswith(" render" if limiter["renders"] == 1 else " renders"), what + " render(s)")
    # An integer output says how many it clipped, none too; one that clipped must say so.
    if "clipped samples" in values:
        check(int(values["clipped samples"]) == record["clipped_samples"], what + ": clipped " + values["clipped samples"])
    check("clipped samples" in values or record["clipped_samples"] == 0, what + ": clipped, and not said")
    check(("mono" in values) == (record["mono"] is not None), what + ": mono line iff mono")
    check([v for label, v in lines if label == "note"] == record["notes"],
          "%s: notes %r, the report %r" % (what, [v for label, v in lines if label == "note"], record["notes"]))
    check(("frames" in values) == (record["declared_frames"] is not None), what + ": frames line iff declared")
    # NaN and infinite samples in, and out, counted where the report counts them.
    for side, label, tail in (("input", "non-finite input", " samples, taken as silence"),
                              ("output", "non-finite output", " samples")):
        count = record[side]["non_finite_samples"] if record.get(side) else 0
        shown = values.get(label)
        check((shown is not None) == bool(count), "%s: %r shown %r, the report counts %r" % (what, label, shown, count))
        if shown is not None:
            check(shown == "%d%s" % (count, tail), "%s: %s %r, the report %r" % (what, label, shown, count))
    # The streams FFmpeg read and wrote, as the report names them.
    stream = record.get("input_stream")
    check(values.get("input stream") == ("0:%d, %s in %s" % (stream["index"], stream["codec"], stream["container"])
                                         if stream else None),
          "%s: input stream %r, the report %r" % (what, values.get("input stream"), stream))
    stream = record.get("output_stream")
    check(values.get("output stream") == ("%s in %s" % (stream["codec"], stream["container"]) if stream else None),
          "%s: output stream %r, the report %r" % (what, values.get("output stream"), stream))
    for warning in record["warnings"]:
        check("quietan-render: warning: " + warning + "\n" in stderr or "quietan-render: " + warning + "\n" in stderr,
              "%s: warning %r not on standard error: %r" % (what, warning, stderr))


def single(folder):
    # (name, options, output, exit code)
    modes = [
        ("live", [], "out.wav", 0),
        ("--hold", ["--hold"], "out.wav", 0),
        ("--analyze with settings", ["--analyze", "--preset", "Tuned"], None, 0),
        ("--analyze with a control set", ["--analyze", "--set", "threshold_rms=-30"], None, 0),
        ("--analyze --hold", ["--analyze", "--hold", "--preset", "Tuned"], None, 0),
        ("--analyze alone", ["--analyze"], None, 0),
        ("target, live", ["--target-lufs", "-20"], "out.wav", 0),
        ("target, held", ["--hold", "--target-lufs", "-20"], "out.wav", 0),
        ("target held back by the ceiling", ["--hold", "--target-lufs", "-3"], "out.wav", 0),
        ("target through the limiter, held", ["--hold", "--target-lufs", "-9", "--limit"], "out.wav", None),
        ("target through the limiter, live", ["--target-lufs", "-12", "--limit"], "out.wav", None),
        ("--limit without a target", ["--limit", "--set", "pregain=12"], "out.wav", 0),
        ("lossy", [], "out.ogg", 0),
        ("lossy with a target", ["--hold", "--target-lufs", "-16"], "out.ogg", 0),
        ("16-bit, clipped", ["--set", "pregain=12", "--format", "pcm16"], "out.wav", 0),
    ]
    # Beside the two kinds of leveling, a float file with NaN samples and an
    # AAC file read and written through FFmpeg, in a few of the modes.
    few = [m for m in modes if m[0] in ("live", "--hold", "--analyze alone", "target, held")]
    materials = [("late.wav", modes), ("never.wav", modes), ("nan.wav", few)]
    if os.path.exists(os.path.join(folder, "late.m4a")):
        materials.append(("late.m4a", [(n, o, out.replace(".wav", ".m4a") if out else None, c) for n, o, out, c in few]))
    seen = set()
    for material, table in materials:
        for name, options, output, code in table:
            what = "%s on %s" % (name, material)
            report = os.path.join(folder, "r.json")
            status, out, err = run(["-y", "--report", report] + options + [material] + ([output] if output else []),
                                   folder)
            check(status == code if code is not None else status in (0, 4), "%s: exit %d: %s" % (what, status, err))
            if status not in (0, 4):
                continue
            with open(report) as f:
                record = json.load(f)
            check_summary(out, record, err, what)
            # An analysis shows what leveling would do when given a preset, a control or --hold; alone, none.
            if "--analyze" in options:
                asked = any(o in options for o in ("--preset", "--set", "--hold"))
                check(record["leveled"] == asked, "%s: leveled %r" % (what, record["leveled"]))
            if output is None:
                # Nothing written: the summary is the same whether a report is asked for or not.
                _, bare, _ = run(options + [material], folder)
                check(bare == out, "%s: the summary without --report differs:\n%s\nwith it:\n%s" % (what, bare, out))
                check("input   loudest     momentary " in bare, what + ": no loudest line without --report")
            else:
                # Written: without --report less may be measured (no true
                # peak, no loudest moments), and nothing said otherwise.
                _, bare, _ = run(["-y"] + options + [material, output], folder)
                lines = out.split("\n")
                extra = [line for line in bare.split("\n")
                         if line and line not in lines and not any(l.startswith(line + ", true peak ") for l in lines)]
                check(not extra, "%s: without --report the summary says what the measured run does not: %r"
                      % (what, extra))
            if record["leveled"]:
                first = record["first_engaged_seconds"]
                seen.add("never" if first is None else "held" if record["net_gain_db"] is not None
                         else "late" if first > 1.0 else "early")
    # The table must have had each kind of statement to mean anything.
    check(seen >= {"never", "held", "late"}, "the material did not give every statement: %r" % seen)


def table_rows(text):
    rows = {}
    for line in text.split("\n"):
        m = re.match(r"(ok|MISSED)\s+(\S+)\s+(\S*)\s+(\S+) dB(.) (\S+) -> (\S+)$", line)
        if m:
            rows[m.group(6)] = m
        m = re.match(r"(skipped|FAILED)\s+(\S+)", line)
        if m:
            rows[m.group(2)] = m
    return rows


def batch(folder):
    inputs = ["late.wav", "never.wav", "loud.wav"]
    for name, options in (("every file", []), ("-n, one output gone", ["-n"])):
        if options:
            os.unlink(os.path.join(folder, "out", "never-leveled.wav"))
        status, out, err = run(options + ["--hold", "--target-lufs", "-4", "-o", "out", "--report", "b.json"] + inputs,
                               folder)
        check(status == 0, "%s: exit %d: %s" % (name, status, err))
        with open(os.path.join(folder, "b.json")) as f:
            records = {r["input_path"]: r for r in json.load(f)}
        rows = table_rows(out)
        counts = {"ok": 0, "skipped": 0, "held": 0}
        for input in inputs:
            record, row = records[input], rows.get(input)
            what = "%s: %s" % (name, input)
            check(row is not None, "%s: no row in %r" % (what, out))
            if row is None:
                continue
            if record["status"] == "skipped":
                counts["skipped"] += 1
                check(row.group(1) == "skipped", what + " skipped in the report, not in the table")
                continue
            counts["ok"] += 1
            check(row.group(1) == "ok", "%s: %s, the report %s" % (what, row.group(1), record["status"]))
            near(row.group(2), record["input"]["integrated_lufs"], what=what + " in LUFS")
            near(row.group(3), record["output"]["integrated_lufs"], what=what + " out LUFS")
            near(row.group(4), record["net_gain_db"], what=what + " gain")
            held = record["target"]["held_back_by_ceiling"]
            counts["held"] += held
            check(row.group(5) == ("^" if held else " "), "%s: mark %r, held back %r" % (what, row.group(5), held))
        last = "%d of %d files leveled" % (counts["ok"], len(inputs))
        if counts["skipped"]:
            last += "; %d skipped (their outputs exist)" % counts["skipped"]
        if counts["held"]:
            last += "; %d held back by the ceiling (^)" % counts["held"]
        check(out.endswith(last + "\n"), "%s: the last line is not %r: %r" % (name, last, out))
        check(counts["held"] > 0 and (counts["ok"] - counts["held"]) > 0 or options,
              "the batch must hold one file back and not another")
    # Analyzed, nothing written: each row's loudness in is the report's, its out column empty.
    status, out, err = run(["--analyze", "--report", "analyzed.json"] + inputs, folder)
    check(status == 0, "--analyze: exit %d: %s" % (status, err))
    with open(os.path.join(folder, "analyzed.json")) as f:
        records = {r["input_path"]: r for r in json.load(f)}
    rows = table_rows(out)
    for input in inputs:
        row, what = rows.get(input), "--analyze: " + input
        check(row is not None, "%s: no row in %r" % (what, out))
        if row is not None:
            near(row.group(2), records[input]["input"]["integrated_lufs"], what=what + " in LUFS")
            check(row.group(3) == "" and row.group(7) == "(analyzed)", "%s: the row %r" % (what, row.group(0)))
    check(out.endswith("%d of %d files analyzed\n" % (len(inputs), len(inputs))), "--analyze: the last line: %r" % out)


def album(folder):
    inputs = ["late.wav", "never.wav", "loud.wav"]
    for name, options, code in (("held", [], 0), ("a target", ["--target-lufs", "-14"], 0),
                                ("held back by the ceiling", ["--target-lufs", "-3"], 0),
                                ("through the limiter", ["--target-lufs", "-8", "--limit"], None)):
        shutil.rmtree(os.path.join(folder, "out"), ignore_errors=True)
        status, out, err = run(["-y", "--album", "--hold", "-o", "out", "--report", "a.json"] + options + inputs, folder)
        check(status == code if code is not None else status in (0, 4), "%s: exit %d: %s" % (name, status, err))
        with open(os.path.join(folder, "a.json")) as f:
            report = json.load(f)
        figures = report["album"]
        if "--target-lufs" not in options:
            # No target, no figures of one: null, not 0.
            for key in ("target_gain_db", "target_reached", "target_miss_lu"):
                check(figures[key] is None, "%s: album %s is %r without a target" % (name, key, figures[key]))
        rows = table_rows(out)
        for record in report["tracks"]:
            row, what = rows.get(record["input_path"]), "%s: %s" % (name, record["input_path"])
            check(row is not None, "%s: no row in %r" % (what, out))
            if row is None:
                continue
            near(row.group(2), record["input"]["integrated_lufs"], what=what + " in LUFS")
            near(row.group(3), record["output"]["integrated_lufs"], what=what + " out LUFS")
            near(row.group(4), record["net_gain_db"], what=what + " gain")
            near(row.group(4), figures["gain_db"], what=what + " gain against the album's")
        m = re.search(r"^album\s+(\S+)\s+(\S+)\s+(\S+) dB  (\d+) files: input true peak (\S+) dBTP; held (\S+) dB, "
                      r"target (\S+) dB(, held back by the ceiling of (\S+) dBTP)?$", out, re.M)
        check(m is not None, "%s: no album row in %r" % (name, out))
        if m is None:
            continue
        near(m.group(1), figures["input_integrated_lufs"], what=name + " album in")
        near(m.group(2), figures["output_integrated_lufs"], what=name + " album out")
        near(m.group(3), figures["gain_db"], what=name + " album gain")
        check(int(m.group(4)) == figures["files"], name + " files")
        near(m.group(5), figures["input_true_peak_dbtp"], what=name + " album true peak")
        near(m.group(6), figures["held_gain_db"], what=name + " held")
        near(m.group(7), figures["target_gain_db"] if figures["target_gain_db"] is not None else 0.0,
             what=name + " target gain")
        check((m.group(8) is not None) == figures["held_back_by_ceiling"],
              "%s: held back said %r, the report %r" % (name, m.group(8), figures["held_back_by_ceiling"]))
        for warning in figures["warnings"]:
            check("quietan-render: " + warning + "\n" in err, "%s: album warning %r not said" % (name, warning))
        check(("%d of %d files leveled with one album gain\n" % (figures["files"], len(inputs))) in out,
              name + ": the count line")


folder = tempfile.mkdtemp(prefix="quietan-summary-")
try:
    # Quiet, loud from 1.5 s (leveling engages there), then falling; the right channel apart.
    write(os.path.join(folder, "late.wav"), [(1.5, 0.02, 0.008), (1.5, 0.7, 0.35), (1.0, 0.05, 0.1)])
    # Too quiet for the leveler ever to engage.
    write(os.path.join(folder, "never.wav"), [(2.0, 0.0008, 0.0003), (1.0, 0.0002, 0.0004)])
    write(os.path.join(folder, "loud.wav"), [(1.0, 0.5, 0.35), (1.0, 0.2, 0.45)])
    write_float_with_nans(os.path.join(folder, "nan.wav"))
    if shutil.which("ffmpeg"):
        subprocess.run(["ffmpeg", "-v", "error", "-i", "late.wav", "-c:a", "aac", "late.m4a"], cwd=folder, check=True)
    {"single": single, "batch": batch, "album": album}[group](folder)
finally:
    shutil.rmtree(folder, ignore_errors=True)
for failure in failures:
    print("FAIL: " + failure)
sys.exit(1 if failures else 0)
