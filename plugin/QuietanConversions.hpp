// SPDX-License-Identifier: ISC
// dB and linear gain conversions of the leveler, with its exact constants.
#pragma once

#include <cmath>

namespace PlugCore {

// ln(10) / 20, written to 13 significant digits; used as written.
constexpr double kDbToLinearFactor = 0.1151292546497;
// 20 / ln(10)
constexpr double kLinearToDbFactor = 8.685889638065037;

inline double dbToLinear(double db) noexcept
{
    return std::exp(db * kDbToLinearFactor);
}

inline double linearToDb(double linear) noexcept
{
    return std::log(linear) * kLinearToDbFactor;
}

} // namespace PlugCore
