#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
# The renders a report counts are the renders made. Each render writes a new
# output of its own, so the fault shim, preloaded, counts the temporaries made
# for each output (by name, with unnamed files refused): a file's `renders`
# (the limiter's) is its output's count; an album's is the count of a
# witness track, one far below the ceiling that the limiter never touches
# and so renders once in every round of the album's search, whatever the
# others do. The table: a file once and through the limiter's search; an
# album without the limiter, on target in one round, in several, and one
# whose search goes back to an earlier round's gain and renders the album
# again there (the render made again is a render too); every one at most
# five, as the README promises.
# Usage: renders_are_counted.py TOOL BUNDLE SHIM
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

tool, bundle, shim = sys.argv[1:4]
if shutil.which("sox") is None:
    print("needs sox")
    sys.exit(77)
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def sox(folder, name, synth):
    subprocess.run(["sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "16", name] + synth.split(), cwd=folder,
                   check=True)


def counted(folder, arguments):
    """A run under the shim: its exit code, its standard error and the temporaries made, by output name."""
    made = os.path.join(folder, "made.txt")
    if os.path.exists(made):
        os.unlink(made)
    environment = dict(os.environ, LD_PRELOAD=shim, QUIETAN_NO_TMPFILE="1", QUIETAN_COUNT_TEMPORARIES=made)
    r = subprocess.run([tool, "-q", "-y", "--bundle", bundle] + arguments, cwd=folder, env=environment,
                       capture_output=True, text=True, timeout=120)
    outputs = collections.Counter()
    if os.path.exists(made):
        for line in open(made).read().split("\n"):
            # A temporary of OUTPUT is FOLDER/.OUTPUT#XXXXXX (or .OUTPUT.XXXXXX).
            m = re.match(r".*/\.(.+)[#.][A-Za-z0-9]{6}$", line)
            if m:
                outputs[m.group(1)] += 1
    return r.returncode, r.stderr, outputs


folder = tempfile.mkdtemp(prefix="quietan-renders-")
try:
    sox(folder, "pinkhot.wav", "synth 4 pinknoise vol 0.9")
    sox(folder, "brown.wav", "synth 4 brownnoise vol 0.5 tremolo 3 80")
    sox(folder, "tri.wav", "synth 4 triangle 330 vol 0.3")
    # The witness: a square wave at -40 dBFS, the right channel lower.
    sox(folder, "witness.wav", "synth 4 square 220 vol 0.01 remix 1 1v0.5")

    # One file: once without the limiter; through it, the search's renders.
    for name, options, least in (("without the limiter", ["--hold", "--target-lufs", "-20"], 1),
                                 ("through the limiter's search", ["--hold", "--limit", "--target-lufs", "-8"], 2)):
        status, err, outputs = counted(folder, options + ["--report", "one.json", "pinkhot.wav", "one.wav"])
        check(status in (0, 4), "%s: exit %d: %s" % (name, status, err))
        with open(os.path.join(folder, "one.json")) as f:
            record = json.load(f)
        made = outputs["one.wav"]
        check(made >= least, "%s: %d renders made; the case needs %d at least" % (name, made, least))
        check(made <= 5, "%s: %d renders made, past the five promised" % (name, made))
        if record["limiter"] is not None:
            check(record["limiter"]["renders"] == made,
                  "%s: the report counts %d renders, %d were made" % (name, record["limiter"]["renders"], made))
        else:
            check("--limit" not in options, name + ": no limiter in the report")

    # An album: the witness renders once a round.
    albums = [
        ("without the limiter", ["tri.wav", "brown.wav"], ["--target-lufs", "-16"], 1, 1),
        ("through the limiter, on target in one round", ["tri.wav", "brown.wav"], ["--limit", "--target-lufs", "-12"], 1, 1),
        ("through the limiter, in several rounds", ["pinkhot.wav", "brown.wav"], ["--limit", "--target-lufs", "-9"], 2, 5),
        # The loudness stops rising with the gain short of the target: the
        # search ends, and an earlier round was nearer, so the album is
        # rendered again at that round's gain.
        ("through the limiter, back to an earlier round", ["pinkhot.wav", "brown.wav"], ["--limit", "--target-lufs", "-1.5"],
         3, 5),
        ("through the limiter, back to an earlier round, a triangle", ["pinkhot.wav", "tri.wav"],
         ["--limit", "--target-lufs", "-2"], 3, 5),
    ]
    for name, inputs, options, least, most in albums:
        shutil.rmtree(os.path.join(folder, "album"), ignore_errors=True)
        status, err, outputs = counted(folder, ["--album", "--hold", "-o", "album", "--report", "album.json"] + options +
                                       inputs + ["witness.wav"])
        check(status in (0, 4), "%s: exit %d: %s" % (name, status, err))
        with open(os.path.join(folder, "album.json")) as f:
            report = json.load(f)
        rounds = outputs["witness-leveled.wav"]
        check(least <= rounds <= most, "%s: %d rounds; the case is meant to take %d to %d" % (name, rounds, least, most))
        check(report["album"]["renders"] == rounds,
              "%s: the album counts %d renders, %d were made" % (name, report["album"]["renders"], rounds))
        check(rounds <= 5, "%s: %d renders of the album, past the five promised" % (name, rounds))
        for track in report["tracks"]:
            output = os.path.basename(track["output_path"])
            # Every track is rendered in every round, the limiter's own search of its threshold within each.
            check(outputs[output] >= rounds, "%s: %s rendered %d times in %d rounds" % (name, output, outputs[output], rounds))
            if track["limiter"] is not None:
                check(1 <= track["limiter"]["renders"] <= outputs[output] - rounds + 1,
                      "%s: %s counts %d renders of its last round, %d made in all" %
                      (name, output, track["limiter"]["renders"], outputs[output]))
            if output == "witness-leveled.wav" and track["limiter"] is not None:
                check(track["limiter"]["renders"] == 1 and track["limiter"]["largest_reduction_db"] > -0.01,
                      name + ": the witness was limited: it no longer counts the rounds")
finally:
    shutil.rmtree(folder, ignore_errors=True)
for failure in failures:
    print("FAIL: " + failure)
sys.exit(1 if failures else 0)
