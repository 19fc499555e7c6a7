// SPDX-License-Identifier: ISC
// The ramp lengths of the leveler's two gain stages, in samples: read by the
// plug-in and by tools that must know how long its pre-gain takes to settle.
#pragma once

#include <cstdint>

namespace PlugCore {

constexpr int32_t kPreGainRampSamples = 1000;
constexpr int32_t kLevelingRampSamples = 10000;

} // namespace PlugCore
