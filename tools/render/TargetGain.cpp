// SPDX-License-Identifier: ISC
#include "TargetGain.hpp"

#include <algorithm>
#include <cmath>

namespace Render {

TargetResult targetGain(double targetLufs, double ceilingDbtp, bool limited, double lufs, double truePeakDb)
{
    TargetResult target;
    target.lufs = targetLufs;
    target.ceilingDbtp = ceilingDbtp;
    target.promised = limited;
    const double toTarget = targetLufs - lufs;
    const double toCeiling = ceilingDbtp - truePeakDb;
    // With the limiter the gain goes all the way: the limiter holds the peaks.
    target.gainDb = !std::isfinite(toTarget) ? 0.0 : limited ? toTarget : std::min(toTarget, toCeiling);
    target.heldBack = std::isfinite(toTarget) && toCeiling < toTarget && !limited;
    return target;
}

} // namespace Render
