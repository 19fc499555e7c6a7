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

// A file of a batch that failed, as its entry in the batch's JSON says it.
struct FailedFile {
    std::string input, output, error;
};

std::string formatReport(const JobReport& report);
// A JSON string of any bytes (see the report's rule for names that are not UTF-8).
std::string jsonText(const std::string& text);
std::string reportJson(const JobReport& report, int indent = 0);
// A failed file's entry: its status, paths and error.
std::string failedJson(const FailedFile& failed, int indent = 0);
// Several entries (a batch, reports or failures, in the batch's order) as one JSON array.
std::string jsonArray(const std::vector<std::string>& entries);

} // namespace Render
