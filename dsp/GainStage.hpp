// SPDX-License-Identifier: ISC
// GainStage: a stereo gain through a fixed mid/side matrix, one ramp per channel.
#pragma once

#include "GainRamp.hpp"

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

    // With both coefficients at 0.5 the matrix gives L and R back up to rounding.
    inline void process(double& left, double& right) noexcept
    {
        const double gainLeft = fLeft.step();
        const double gainRight = fRight.step();
        const double sum = left + right;
        const double difference = right - left;
        left = (sum * fMidCoefficient - difference * fSideCoefficient) * gainLeft;
        right = (sum * fMidCoefficient + difference * fSideCoefficient) * gainRight;
    }
};

} // namespace DSP
} // namespace KV
