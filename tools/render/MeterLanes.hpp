// SPDX-License-Identifier: ISC
// The K-weighting's two lanes (a stereo frame's channels) handed back to
// the plain state, as both vector variants of the meter's loops end.
#pragma once

#include "MeterLoops.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace Render {

inline void storeStereoLanes(__m128d v1, __m128d v2, __m128d v3, __m128d v4, __m128d sum, __m128d top,
                             KWeightingState* state, double* energy, double* peak)
{
    alignas(16) double lanes[2];
    const __m128d values[4] = { v1, v2, v3, v4 };
    for (int j = 0; j < 4; ++j) {
        _mm_store_pd(lanes, values[j]);
        state[0].v[j] = lanes[0];
        state[1].v[j] = lanes[1];
    }
    _mm_store_pd(lanes, sum);
    energy[0] = lanes[0];
    energy[1] = lanes[1];
    _mm_store_pd(lanes, top);
    peak[0] = lanes[0];
    peak[1] = lanes[1];
}

} // namespace Render

#endif
