// SPDX-License-Identifier: ISC
#include "MeterLoops.hpp"

#include "plugin/LoopVariant.hpp"

namespace Render {

namespace {

const MeterLoops& chooseMeterLoops()
{
    // Each variant's processors run every narrower one; AVX-512 adds nothing
    // to the meter's loops (two channels fill no wider vector).
    if (PlugCore::kLoopVariant >= PlugCore::LoopVariant::kAvx2 && avx2MeterLoops() != nullptr)
        return *avx2MeterLoops();
    if (sse2MeterLoops() != nullptr)
        return *sse2MeterLoops();
    return plainMeterLoops();
}

} // namespace

const MeterLoops& meterLoops()
{
    static const MeterLoops& chosen = chooseMeterLoops();
    return chosen;
}

} // namespace Render
