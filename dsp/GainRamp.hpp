// SPDX-License-Identifier: ISC
// GainRamp: a gain that moves in a straight line to its target over a fixed number of samples.
#pragma once

#include <cstdint>
#include <limits>

namespace KV {
namespace DSP {

struct GainRamp {
    double fCurrent = 1.0;     // gain of the current sample
    double fTarget = 1.0;
    int32_t fRampLength;       // samples every ramp takes; 0 turns targets into jumps
    int32_t fRemaining = 0;    // samples left in the ramp in progress
    double fIncrement = 0.0;   // per sample, while ramping

    explicit GainRamp(int32_t rampLength) noexcept
        : fRampLength(rampLength)
    {
    }

    // A new target restarts a full-length ramp from the momentary value; the
    // present target leaves a ramp in progress alone.
    inline void setTarget(double target) noexcept
    {
        if (fRampLength == 0) {
            fCurrent = fTarget = target;
            fRemaining = 0;
            fIncrement = 0.0;
            return;
        }
        if (target == fTarget)
            return;
        fTarget = target;
        fRemaining = fRampLength;
        fIncrement = (target - fCurrent) / fRampLength;
    }

    // The last step of a ramp lands exactly on the target, so nothing drifts.
    inline double step() noexcept
    {
        if (fRemaining > 0) {
            --fRemaining;
            fCurrent += fIncrement;
            if (fRemaining == 0) {
                fCurrent = fTarget;
                fIncrement = 0.0;
            }
        }
        return fCurrent;
    }

    // Blocks at a time: loops that run many frames between two calls of step()
    // ask how far they may go and say where they got to.

    inline bool idle() const noexcept { return fRemaining == 0; }

    // Frames through which step() only adds fIncrement: the frame after them
    // lands the ramp. An idle ramp never lands, and adds an increment of 0.
    inline uint32_t framesBeforeLanding() const noexcept
    {
        return fRemaining > 0 ? uint32_t(fRemaining - 1) : std::numeric_limits<uint32_t>::max();
    }

    // After n <= framesBeforeLanding() frames whose loop added fIncrement to
    // fCurrent once a frame, reaching gain: where step() would have left it.
    inline void advance(uint32_t n, double gain) noexcept
    {
        if (fRemaining > 0) {
            fRemaining -= int32_t(n);
            fCurrent = gain;
        }
    }
};

} // namespace DSP
} // namespace KV
