// SPDX-License-Identifier: ISC
// LimitSearch: the gain and threshold of each render through the limiter,
// from the renders made so far; a pure step, no audio.
//
// A peak limiter is scale-free: raising its threshold and its input by the
// same dB raises its output by that much. So the output's loudness and true
// peak are the threshold plus a function of the drive alone (the gain in
// front of it minus its threshold): L = T + F(g - T), P = T + Q(g - T). F
// rises with the drive by at most a LU a dB and flattens as the limiter
// works harder; the search steps along F by its slope (a secant of the
// renders so far), lowers the threshold by what the true peak passes the
// ceiling, and stops where the drive would ask more than kDeepestLimitingDb
// of the limiter, where the loudness stops rising with the drive, or after
// kMostLimitedRenders. What it delivers keeps the ceiling: the render
// closest to the target among those under it.
#pragma once

#include <cstddef>
#include <vector>

namespace Render {

// How close to a loudness target counts as on it.
constexpr double kTargetToleranceLu = 0.1;
// The deepest reduction the limiter is asked for: past it the program is
// the limiter's, not the recording's (and x42's holds its ceiling less well).
constexpr double kDeepestLimitingDb = 24.0;
// Renders through the limiter at most, the last one kept for a render that
// keeps the ceiling without the limiter when none of the others did.
constexpr int kMostLimitedRenders = 5;

// What the renders aim at.
struct LimitGoal {
    double ceilingDbtp = -1.0;
    double lowestThresholdDb = -10.0; // the limiter's range ends here
    bool hasTarget = false;           // else the gain stays (lowered only to keep the ceiling)
    double targetLufs = 0.0;
    // The gain of the first render: the target's as measured without the
    // limiter, an album's, or 0 without a target.
    double firstGainDb = 0.0;
    // The true peak in front of the limiter at a gain of 0 dB, where known (else NaN).
    double peakDbtp = 0.0;
    // Renders the search may make: fewer where the one it keeps is made again.
    int mostRenders = kMostLimitedRenders;
};

// One render's settings and figures (the output's as written, decoded for a lossy one).
struct LimitRender {
    double gainDb = 0.0;
    double thresholdDb = 0.0;
    double lufs = 0.0;        // integrated; -inf for silence
    double truePeakDb = 0.0;
    double reductionDb = 0.0; // the limiter's deepest, 0 or below
};

// Why a search stopped.
enum class LimitEnd {
    none,        // not done
    onTarget,    // within the tolerance (or no target: under the ceiling)
    deepest,     // the target asks more than kDeepestLimitingDb of the limiter
    flat,        // the loudness stopped rising with the gain
    silent,      // no loudness to move
    renders,     // kMostLimitedRenders made
    peaks,       // the limiter did not hold the ceiling: the gain came down until its peaks were under it
    noCeiling,   // no render kept the ceiling: nothing to deliver
};

struct LimitStep {
    bool done = false;
    // Not done: the next render's.
    double gainDb = 0.0;
    double thresholdDb = 0.0;
    // Done: the render to deliver (an index into the renders; kNone: none
    // keeps the ceiling), whether it is on target and its loudness minus the
    // target (LU, below zero when short; 0 without a target).
    static constexpr size_t kNone = size_t(-1);
    size_t kept = kNone;
    LimitEnd end = LimitEnd::none;
    bool reached = true;
    double missLu = 0.0;
};

// The first render's gain and threshold.
LimitStep firstLimitStep(const LimitGoal& goal);
// The next render, or done, from every render so far (at least one).
LimitStep nextLimitStep(const LimitGoal& goal, const std::vector<LimitRender>& renders);
// The render a search would deliver now: the closest to the target (without
// one, the loudest) among those under the ceiling; kNone if none is.
size_t bestLimitRender(const LimitGoal& goal, const std::vector<LimitRender>& renders);
// A word on why a search ended short of its target, for a warning.
const char* limitEndText(LimitEnd end);

} // namespace Render
