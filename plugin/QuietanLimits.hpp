// SPDX-License-Identifier: ISC
// The largest values the leveler takes as a signal and as a pre-gain.
#pragma once

#include <limits>

namespace PlugCore {

// A sample beyond +100 dBFS (100,000 times full scale) is no signal: no
// converter, synthesizer or mix of a few float stages comes near it, while a
// single flipped bit in a float's exponent lands there (1e10, 1e30, 1e38).
// Such a sample would drive the held reduction hundreds of dB deep and keep
// the rest of the stream near silence, so it is taken as silence, as a NaN or
// an infinity is. Every sample at or below the bound passes bit for bit.
constexpr double kLargestSample = 1e5;

// The largest linear pre-gain taken: any sample the leveler takes, through
// it, still fits a float (the leveling gain is at most 1 and the stages'
// matrices keep a channel's magnitude). A larger one changes nothing.
constexpr double kLargestPreGain = double(std::numeric_limits<float>::max()) / kLargestSample;

} // namespace PlugCore
