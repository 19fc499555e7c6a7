// SPDX-License-Identifier: ISC
// Report: what a run found and did, as text for people and JSON for scripts.
#pragma once

#include "LevelMeter.hpp"
#include "Loudness.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Render {

struct TargetResult {
    double lufs = 0.0;         // asked for
    double ceilingDbtp = 0.0;
    double gainDb = 0.0;       // applied
    bool heldBack = false;     // the ceiling allowed less than the target asked
    bool promised = false;     // --limit: a miss is the run's error (its exit code)
    bool judged = false;       // reached and missLu say something (not for an album's track)
    bool reached = false;      // the output within the tolerance of the target
    double missLu = 0.0;       // the output's loudness minus the target, below 0 when short
};

// The limiter of --limit and what it did.
struct LimiterReport {
    std::string uri, name, version;
    double thresholdDb = 0.0;        // its last threshold
    double ceilingDbtp = -1.0;       // what it keeps the true peak under
    double largestReductionDb = 0.0; // 0 or below
    double secondsLimited = 0.0;
    uint32_t latencyFrames = 0;      // taken out: the output lines up with the input
    int renders = 0;                 // passes through it, the last one kept
    std::vector<std::pair<double, double>> curve; // seconds, reduction dB: for a plot
};

struct JobReport {
    std::string input, output;  // output empty when nothing is written
    std::string mode;           // "live", "hold" or "analyze"
    std::string preset;         // as given, or empty
    std::vector<std::pair<std::string, float>> controls; // symbol and value, as applied
    std::string pluginVersion;
    uint32_t blockFrames = 0;
    int sampleRate = 0;
    int channels = 0;
    uint64_t frames = 0;        // read
    int64_t declaredFrames = -1; // --accept-short: what a file cut short declares; -1: as read
    bool leveled = false;       // the plug-in ran (analyze without settings does not)
    LevelReport levels;
    LoudnessFigures inputLoudness, outputLoudness;
    // Whose samples the output's figures are: "written" (the file's, an
    // integer encoding's clipped), "decoded" (a lossy file's), "before
    // encoding" (a lossy or companded file not decoded); empty: none written.
    std::string outputMeasured;
    bool hasNetGain = false;    // the output carries one constant gain (hold, target)
    double netGainDb = 0.0;
    bool hasTarget = false;
    TargetResult target;
    bool limited = false;       // --limit
    LimiterReport limiter;
    std::string monoRule;       // a mono input: "dual" or "single"; else empty
    std::vector<std::string> notes; // what the mode means for the result
    std::vector<LoudnessPoint> inputCurve, outputCurve;
};

std::string formatReport(const JobReport& report);

// One file as every JSON record says it: the single report, a batch's
// entry, an album's track and a --log line are all built from this.
struct FileRecord {
    std::string status;                // "ok", "failed" or "skipped"
    std::string input, output;         // output empty: none
    const JobReport* report = nullptr; // ok: what was found and done
    std::string error;                 // failed: its one line
    std::vector<std::string> warnings; // every warning the run gave for the file, printed or not (-q)
    double seconds = -1.0;             // the log's: the time the file took; below 0: none
};

// The record as a JSON object: one key a line at indent, or on one line (indent < 0).
std::string recordJson(const FileRecord& record, int indent = 0);
// A --log line (without its newline): status, paths, time, warnings, and the record or the error.
std::string logJson(const FileRecord& record);

// An --album run's figures, for its JSON report.
struct AlbumFigures {
    size_t files = 0;
    double inputLufs = 0.0, inputTruePeakDb = 0.0, heldGainDb = 0.0, targetGainDb = 0.0, gainDb = 0.0,
           outputLufs = 0.0;
    bool heldBack = false;
    bool hasTarget = false, reached = false; // on the target within 0.1 LU
    double missLu = 0.0;                     // its loudness minus the target
    std::vector<std::string> warnings;       // the album's own (a miss), as printed
    int renders = 1;                         // of the whole album (--limit: its gain searched)
};
// The album's object, its tracks (records at indent 4) under it.
std::string albumJson(const AlbumFigures& album, const std::vector<std::string>& tracks);

} // namespace Render
