// SPDX-License-Identifier: ISC
// RenderJob: one input through the passes of its mode, into its output,
// report and warnings. Every mode is a list of the same few passes.
#pragma once

#include "AudioFile.hpp"
#include "PluginHost.hpp"
#include "Progress.hpp"
#include "RenderOptions.hpp"
#include "RenderPlan.hpp"
#include "Report.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Render {

// The passes a mode makes over its input.
enum class PassKind {
    learn,   // Listen on, nothing kept: the reduction the file needs (--hold)
    measure, // the render's loudness, for the target's gain (--target-lufs)
    render,  // the pass that counts: levels, loudness and the output
};

// live: render; --hold: learn, render; --target-lufs: measure, render, or
// learn, measure, render held. A lossy output with a target may make its
// render pass again (at most twice more) while it decodes above the ceiling.
std::vector<PassKind> passesFor(const RenderOptions& options);

// The passes a job is expected to make: those of its mode, and with --limit
// the render that usually follows the first to land on the ceiling and target.
size_t plannedPasses(const RenderOptions& options);

// Whether the plug-in runs at all (--analyze without settings measures the input alone).
bool levelsAudio(const RenderOptions& options);

struct Job {
    std::string input;
    Destination destination; // of the audio; label empty: nothing written (--analyze)
    JobReport report;
    // The audio, complete and durable under its temporary name until the run
    // puts it in place (a batch: at once; one file: with its report and plot).
    std::unique_ptr<FileWriter> writer;
    std::unique_ptr<OutputFile> audio;
    bool ok = false;
    std::string error;
    std::vector<std::string> warnings;
    Destination plot; // --plot DIR with -o: this file's plot; label empty: none
    std::string left; // -n: the output that exists and is left as it is (an album checks its gain)
    std::string plotError; // the audio is in place, its plot is not
};

// A batch's plot of one job, once its audio is in place: drawn, then put in place.
bool plotJob(Job& job, const std::string& title);

// A job's error as its one line: naming its input once.
std::string jobError(const Job& job);

// Whether a job's output is off the target it was promised (--limit), and the line that says so.
bool offTarget(const Job& job);
std::string offTargetLine(const Job& job);

// A plot's title: the file, the preset, the controls, the mode.
std::string plotTitle(const RenderOptions& options, const JobReport& report);

// Encodings of a lossy output with a loudness target before its peaks are
// taken as they are, and how much lower each new one goes than the overshoot
// (a file's own, or an album's, whose one gain goes lower for every track).
constexpr int kMostLossyPasses = 3;
constexpr double kLossyMarginDb = 0.05;

// Everything the jobs of a run share.
struct Run {
    const RenderOptions& options;
    bool placeEach = false; // each output put in place when done (a batch)
    std::map<std::string, float> values; // every control's value, by symbol
    std::mutex lilv; // lilv's world is not thread-safe for loading and instantiating
    const PluginHost* loaded = nullptr; // the plug-in as loaded once, for a batch's workers
    Progress* progress = nullptr;
    // --album, once every file is measured: one held gain and one target gain for all.
    bool album = false;
    double albumHeldDb = 0.0; // PreGain and the batch's deepest learned reduction
    TargetResult albumTarget{};
};

// Listen on or off.
void setListen(PluginHost& host, bool on);
// After a learning pass: silence with Listen off until the leveling ramps have
// landed, so that the next pass starts with the learned gain already in place.
void settleRamps(PluginHost& host, uint32_t block);

// One input through its passes; on failure, job.error says why and nothing is left.
bool runJob(Run& run, PluginHost& host, Job& job);

} // namespace Render
