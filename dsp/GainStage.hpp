// SPDX-License-Identifier: ISC
// GainStage: a stereo gain through a fixed mid/side matrix, one ramp per channel.
#pragma once

#include "GainRamp.hpp"

#include <algorithm>
#include <cstdint>

namespace KV {
namespace DSP {

struct GainStage {
    double fGain = 1.0;             // linear gain last set
    double fMidCoefficient = 0.5;   // weight of L + R
    double fSideCoefficient = 0.5;  // weight of R - L
    GainRamp fLeft;
    GainRamp fRight;

    explicit GainStage(int32_t rampLength) noexcept
        : fLeft(rampLength), fRight(rampLength)
    {
    }

    inline void setGain(double gain) noexcept
    {
        fGain = gain;
        fLeft.setTarget(gain);
        fRight.setTarget(gain);
    }

    inline double gain() const noexcept { return fGain; }

    // The matrix and the two channels' gains of one frame.
    struct FrameGains {
        double mid, side, left, right;
    };

    // With both coefficients at 0.5 the matrix gives L and R back up to rounding.
    static inline void apply(const FrameGains& g, double& left, double& right) noexcept
    {
        const double sum = left + right;
        const double difference = right - left;
        left = (sum * g.mid - difference * g.side) * g.left;
        right = (sum * g.mid + difference * g.side) * g.right;
    }

    inline void process(double& left, double& right) noexcept
    {
        const double gainLeft = fLeft.step();
        const double gainRight = fRight.step();
        apply({ fMidCoefficient, fSideCoefficient, gainLeft, gainRight }, left, right);
    }

    // Blocks at a time (see GainRamp).

    inline bool idle() const noexcept { return fLeft.idle() && fRight.idle(); }

    // While idle, step() returns these gains for every frame.
    inline FrameGains idleGains() const noexcept
    {
        return { fMidCoefficient, fSideCoefficient, fLeft.fCurrent, fRight.fCurrent };
    }

    inline uint32_t framesBeforeLanding() const noexcept
    {
        return std::min(fLeft.framesBeforeLanding(), fRight.framesBeforeLanding());
    }

    // Frames until both ramps are idle.
    inline uint32_t framesToRest() const noexcept { return uint32_t(std::max({ fLeft.fRemaining, fRight.fRemaining, 0 })); }

    inline void advance(uint32_t n, double gainLeft, double gainRight) noexcept
    {
        fLeft.advance(n, gainLeft);
        fRight.advance(n, gainRight);
    }
};

} // namespace DSP
} // namespace KV
