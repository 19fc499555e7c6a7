// SPDX-License-Identifier: ISC
#include "LimitSearch.hpp"

#include <algorithm>
#include <cmath>

namespace Render {

namespace {

// How much lower each new threshold goes than the overshoot.
constexpr double kMarginDb = 0.05;
// The loudness's slope over the drive: a first guess (a dB of drive gives a
// little less than a LU once limited), and below this it counts as flat.
constexpr double kFirstSlope = 0.87;
constexpr double kFlatSlope = 0.1;
// A reduction shallower than this says little of how deep the next one goes.
constexpr double kTellingReductionDb = -0.5;
// A threshold lowered without the true peak falling by this much does not move it.
constexpr double kStalledPeakDb = 0.01;
// Settings this close to a render's are that render again.
constexpr double kSameDb = 0.005;
// The render that keeps the ceiling without the limiter: its peaks this far under the threshold.
constexpr double kUntouchedMarginDb = 0.1;

// The meters' 4x interpolation reads the dense peaks of deep limiting low
// (by a quarter dB at 24 dB of reduction, against an 8x reference): past
// 6 dB of reduction each dB keeps this much more room under the ceiling.
constexpr double kRoomPerDeepDb = 0.02;
constexpr double kRoomFromDb = 6.0;

double ceilingFor(const LimitGoal& goal, const LimitRender& render)
{
    return goal.ceilingDbtp - kRoomPerDeepDb * std::max(0.0, -render.reductionDb - kRoomFromDb);
}

bool underCeiling(const LimitGoal& goal, const LimitRender& render)
{
    return render.truePeakDb <= ceilingFor(goal, render); // NaN: not under
}

double drive(const LimitRender& render)
{
    return render.gainDb - render.thresholdDb;
}

} // namespace

const char* limitEndText(LimitEnd end)
{
    switch (end) {
    case LimitEnd::none:
    case LimitEnd::onTarget:
        return "on target";
    case LimitEnd::deepest:
        return "the target would take the limiter past its deepest reduction";
    case LimitEnd::flat:
        return "the loudness stopped rising with the gain";
    case LimitEnd::silent:
        return "the output has no loudness to raise";
    case LimitEnd::renders:
        return "the renders through the limiter ran out";
    case LimitEnd::peaks:
        return "the limiter did not hold the ceiling, and the gain came down until the peaks were under it";
    case LimitEnd::noCeiling:
        return "no render kept the true-peak ceiling";
    }
    return "";
}

size_t bestLimitRender(const LimitGoal& goal, const std::vector<LimitRender>& renders)
{
    size_t best = LimitStep::kNone;
    double bestMiss = HUGE_VAL;
    for (size_t i = 0; i < renders.size(); ++i) {
        const LimitRender& render = renders[i];
        if (!underCeiling(goal, render))
            continue;
        // Without a target, the loudest: the gain only falls to keep the ceiling.
        const double miss = goal.hasTarget ? std::fabs(render.lufs - goal.targetLufs) : -render.gainDb;
        const double key = std::isnan(miss) ? HUGE_VAL : miss;
        if (best == LimitStep::kNone || key < bestMiss) {
            best = i;
            bestMiss = key;
        }
    }
    return best;
}

LimitStep firstLimitStep(const LimitGoal& goal)
{
    LimitStep step;
    step.thresholdDb = std::max(goal.lowestThresholdDb, std::min(0.0, goal.ceilingDbtp));
    step.gainDb = goal.firstGainDb;
    // No deeper than the deepest reduction: the peaks in front of it at most that far over the threshold.
    if (goal.hasTarget && std::isfinite(goal.peakDbtp))
        step.gainDb = std::min(step.gainDb, step.thresholdDb + kDeepestLimitingDb - goal.peakDbtp);
    return step;
}

LimitStep nextLimitStep(const LimitGoal& goal, const std::vector<LimitRender>& renders)
{
    LimitStep step;
    const size_t count = renders.size();
    const LimitRender& last = renders.back();
    const size_t best = bestLimitRender(goal, renders);
    const double over = last.truePeakDb - ceilingFor(goal, last);
    const bool overLast = !(over <= 0.0);

    double lowest = last.thresholdDb;
    for (const LimitRender& render : renders)
        lowest = std::min(lowest, render.thresholdDb);

    // A render with its peaks under the threshold, so that the limiter has
    // nothing to do: from the known peak, or from how deep it worked last.
    const auto untouched = [&]() {
        LimitStep next;
        next.thresholdDb = lowest;
        const double safe = std::isfinite(goal.peakDbtp) ? lowest - goal.peakDbtp - kUntouchedMarginDb
                                                          : last.gainDb + last.reductionDb - 1.0;
        next.gainDb = std::min(safe, overLast ? last.gainDb - over - kMarginDb : last.gainDb);
        return next;
    };
    const auto finish = [&](LimitEnd end) {
        if (best == LimitStep::kNone && int(count) < goal.mostRenders)
            return untouched();
        LimitStep done;
        done.done = true;
        done.kept = best;
        done.end = best == LimitStep::kNone ? LimitEnd::noCeiling : end;
        if (best != LimitStep::kNone && goal.hasTarget) {
            const double lufs = renders[best].lufs;
            done.missLu = std::isfinite(lufs) ? lufs - goal.targetLufs : -HUGE_VAL;
            done.reached = std::fabs(done.missLu) <= kTargetToleranceLu;
            if (done.reached)
                done.end = LimitEnd::onTarget;
        } else {
            done.reached = best != LimitStep::kNone;
        }
        return done;
    };

    if (best != LimitStep::kNone &&
        (!goal.hasTarget || std::fabs(renders[best].lufs - goal.targetLufs) <= kTargetToleranceLu))
        return finish(LimitEnd::onTarget);
    // The gain brought down, the threshold the same, after a render over the
    // ceiling: the limiter could not hold it, and that render keeps it.
    if (count >= 2 && best == count - 1) {
        const LimitRender& previous = renders[count - 2];
        if (!underCeiling(goal, previous) && last.gainDb < previous.gainDb - kSameDb &&
            std::fabs(last.thresholdDb - previous.thresholdDb) < kSameDb)
            return finish(LimitEnd::peaks);
    }
    if (int(count) >= goal.mostRenders)
        return finish(LimitEnd::renders);
    // The last render before the limit of renders: one that keeps the ceiling, if none has yet.
    if (best == LimitStep::kNone && int(count) == goal.mostRenders - 1)
        return untouched();

    // The threshold: lowered by what the true peak passed the ceiling; where
    // the peak did not follow it last time (the limiter's own detection reads
    // that peak lower and left it alone), by twice as much as then, until
    // the end of its range.
    step.thresholdDb = lowest;
    if (overLast) {
        const LimitRender* const previous = count >= 2 ? &renders[count - 2] : nullptr;
        const double lowered = previous != nullptr ? previous->thresholdDb - last.thresholdDb : 0.0;
        const bool stalled = lowered > kSameDb && last.truePeakDb > previous->truePeakDb - kStalledPeakDb;
        if (lowest > goal.lowestThresholdDb + kSameDb && std::isfinite(over)) {
            const double by = std::max(over + kMarginDb, stalled ? 2.0 * lowered : 0.0);
            step.thresholdDb = std::max(goal.lowestThresholdDb, lowest - by);
        } else {
            // Nothing more from the threshold: the gain comes down instead, and the target is given up.
            return untouched();
        }
    }

    if (!goal.hasTarget) {
        step.gainDb = last.gainDb;
    } else {
        if (!std::isfinite(last.lufs))
            return finish(LimitEnd::silent);
        // Along F(drive) = loudness - threshold, to the drive where the next threshold meets the target.
        const double wanted = goal.targetLufs - step.thresholdDb;
        const double lastDrive = drive(last), lastF = last.lufs - last.thresholdDb;
        double slope = kFirstSlope;
        if (count >= 2) {
            const LimitRender& previous = renders[count - 2];
            const double driveStep = lastDrive - drive(previous);
            if (std::isfinite(previous.lufs) && std::fabs(driveStep) > kSameDb) {
                slope = (lastF - (previous.lufs - previous.thresholdDb)) / driveStep;
                // More drive and hardly more loudness, while still short: it stays short.
                if (driveStep > 0.0 && slope < kFlatSlope && wanted > lastF && best != LimitStep::kNone)
                    return finish(LimitEnd::flat);
            }
        }
        slope = std::max(kFlatSlope, std::min(1.0, slope));
        double next = lastDrive + (wanted - lastF) / slope;
        // The drive that asks the deepest reduction: from the peak in front
        // of the limiter, and from each render where it worked, its reduction
        // growing a dB with each dB of drive.
        double deepest = HUGE_VAL;
        for (const LimitRender& render : renders) {
            if (render.reductionDb < kTellingReductionDb)
                deepest = std::min(deepest, drive(render) + render.reductionDb + kDeepestLimitingDb);
        }
        if (deepest == HUGE_VAL && std::isfinite(goal.peakDbtp))
            deepest = kDeepestLimitingDb - goal.peakDbtp;
        // At it already: done, unless the ceiling is still to be kept there.
        if (next > deepest) {
            if (lastDrive >= deepest - kSameDb * 10.0 && best != LimitStep::kNone)
                return finish(LimitEnd::deepest);
            next = deepest;
        }
        step.gainDb = next + step.thresholdDb;
    }
    for (const LimitRender& render : renders) {
        if (std::fabs(render.gainDb - step.gainDb) < kSameDb && std::fabs(render.thresholdDb - step.thresholdDb) < kSameDb)
            return finish(LimitEnd::flat);
    }
    return step;
}

} // namespace Render
