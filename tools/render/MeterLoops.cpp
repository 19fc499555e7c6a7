// SPDX-License-Identifier: ISC
#include "MeterLoops.hpp"

#include "plugin/LoopVariant.hpp"

namespace Render {

namespace {

const MeterLoops& chooseMeterLoops()
{
    // Each variant's processors run every narrower one. There is no AVX-512
    // variant: two channels fill no wider vector in the K-weighting, and a
    // true peak of eight samples at a time measured 1.75 times the AVX2
    // loop's time (7.9 against 4.5 ns a stereo frame, with the integrated
    // loudness, at 48 kHz; 2.2 times at 22.05 kHz) on the README's machine.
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
