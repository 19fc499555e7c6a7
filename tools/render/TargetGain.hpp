// SPDX-License-Identifier: ISC
// TargetGain: the one constant gain that brings a measured loudness to a
// target, for a file alone, a batch's file and an album alike.
#pragma once

#include "Report.hpp"

namespace Render {

// From the loudness and true peak the output would have at a gain of 0 dB:
// the gain to the target, stopped at the ceiling unless the limiter holds
// the peaks (limited). Silence (a loudness that is not finite) gets 0 dB.
TargetResult targetGain(double targetLufs, double ceilingDbtp, bool limited, double lufs, double truePeakDb);

} // namespace Render
