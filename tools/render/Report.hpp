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
    uint64_t frames = 0;
    bool leveled = false;       // the plug-in ran (analyze without settings does not)
    LevelReport levels;
    LoudnessFigures inputLoudness, outputLoudness;
    bool hasNetGain = false;    // the output carries one constant gain (hold, target)
    double netGainDb = 0.0;
    bool hasTarget = false;
    TargetResult target;
    std::vector<LoudnessPoint> inputCurve, outputCurve;
};

std::string formatReport(const JobReport& report);
std::string reportJson(const JobReport& report, int indent = 0);
// Several reports (a batch) as one JSON array.
std::string reportsJson(const std::vector<JobReport>& reports);

} // namespace Render
