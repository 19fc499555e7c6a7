// SPDX-License-Identifier: ISC
// MeterLoops: the loudness meter's per-sample loops, in a plain version and
// vector variants, one of them chosen once for the process.
#pragma once

#include "KWeighting.hpp"
#include "Oversampler.hpp"

#include <cstddef>

namespace Render {

// One channel's K-weighting filter between calls: its last four values of
// the recursion (direct form II).
struct KWeightingState {
    double v[4] = { 0.0, 0.0, 0.0, 0.0 };
};

struct MeterLoops {
    // K-weights frames of one or two interleaved channels: adds each channel's
    // squared weighted samples to energy[c], in frame order, and raises
    // peak[c] to its largest magnitude.
    void (*weigh)(const KWeighting& k, KWeightingState* state, const float* frames, size_t count, unsigned channels,
                  double* energy, double* peak);
    // The largest magnitude of the in-between values of count samples of one
    // channel; x[-(taps - 1)] to x[-1] are the samples before them.
    double (*interpolatedPeak)(const Oversampler& o, const double* x, size_t count, double peak);
    const char* name;
};

// "plain", "sse2", "avx2": the widest the processor runs, or a narrower one
// QUIETAN_LOOPS names (as for the plug-in's loops).
const MeterLoops& meterLoops();

// Each version by itself, for the tests and the benchmark; nullptr where the
// processor cannot run it.
const MeterLoops& plainMeterLoops();
const MeterLoops* sse2MeterLoops();
const MeterLoops* avx2MeterLoops();

} // namespace Render
