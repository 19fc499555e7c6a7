// SPDX-License-Identifier: ISC
// The meter's loops two lanes at a time in SSE2: a stereo frame's two
// channels in the K-weighting, two samples' in-between values in the true
// peak, the samples loaded once for up to four branches. Each lane's operations are the plain loops' in their order: the
// same bits.
#include "MeterLanes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Render {

#if defined(__SSE2__)

namespace {

void weighSse2(const KWeighting& k, KWeightingState* state, const float* frames, size_t count, unsigned channels,
               double* energy, double* peak)
{
    // Only a stereo frame fills both lanes, so any other channel count goes to the plain loop.
    if (channels != 2) {
        plainMeterLoops().weigh(k, state, frames, count, channels, energy, peak);
        return;
    }
    const __m128d a1 = _mm_set1_pd(k.a[1]), a2 = _mm_set1_pd(k.a[2]), a3 = _mm_set1_pd(k.a[3]), a4 = _mm_set1_pd(k.a[4]);
    const __m128d b0 = _mm_set1_pd(k.b[0]), b1 = _mm_set1_pd(k.b[1]), b2 = _mm_set1_pd(k.b[2]), b3 = _mm_set1_pd(k.b[3]),
                  b4 = _mm_set1_pd(k.b[4]);
    // All bits but the sign: ANDing with it gives the absolute value, as fabs does.
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    // _mm_set_pd takes the high lane first, so channel 0 sits in lane 0, where storeStereoLanes
    // expects it.
    __m128d v1 = _mm_set_pd(state[1].v[0], state[0].v[0]), v2 = _mm_set_pd(state[1].v[1], state[0].v[1]);
    __m128d v3 = _mm_set_pd(state[1].v[2], state[0].v[2]), v4 = _mm_set_pd(state[1].v[3], state[0].v[3]);
    __m128d sum = _mm_set_pd(energy[1], energy[0]), top = _mm_set_pd(peak[1], peak[0]);
    for (size_t i = 0; i < count; ++i) {
        // The double load only moves 64 bits, one frame's two floats, which are then widened;
        // frames needs no 16-byte alignment.
        const __m128d x = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(frames + 2 * i))));
        // Subtracted from a4 down to a1, as in the plain loop: floating-point sums depend on their
        // order, so regrouping could change the last bits.
        __m128d v0 = _mm_sub_pd(_mm_sub_pd(_mm_sub_pd(_mm_sub_pd(x, _mm_mul_pd(a4, v4)), _mm_mul_pd(a3, v3)), _mm_mul_pd(a2, v2)),
                                _mm_mul_pd(a1, v1));
        const __m128d y = _mm_add_pd(
            _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(b4, v4), _mm_mul_pd(b3, v3)), _mm_mul_pd(b2, v2)), _mm_mul_pd(b1, v1)),
            _mm_mul_pd(b0, v0));
        sum = _mm_add_pd(sum, _mm_mul_pd(y, y));
        // The peak is of the unweighted input. With a NaN in either operand _mm_max_pd returns the
        // second, so a NaN sample leaves top as it was.
        top = _mm_max_pd(_mm_and_pd(x, magnitude), top);
        // Oldest first, or a value would be overwritten before it is passed on.
        v4 = v3;
        v3 = v2;
        v2 = v1;
        v1 = v0;
    }
    storeStereoLanes(v1, v2, v3, v4, sum, top, state, energy, peak);
}

// Branches first to first + N - 1, two samples at a time: each pair of
// samples is loaded once for all of them.
template <int N>
__m128d branchPeaks(const Oversampler& o, unsigned first, const double* x, size_t count, __m128d top)
{
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    const unsigned taps = o.taps;
    const double* c[N];
    for (int n = 0; n < N; ++n)
        c[n] = &o.coeffs[size_t(first + unsigned(n)) * taps];
    // An odd last sample is left to the caller.
    for (size_t i = 0; i + 2 <= count; i += 2) {
        __m128d value[N];
        for (int n = 0; n < N; ++n)
            value[n] = _mm_setzero_pd();
        for (unsigned t = 0; t < taps; ++t) {
            // Holds x[i - t] and x[i + 1 - t]. The signed casts let the offset go below zero, back
            // to x[-(taps - 1)] at i = 0.
            const __m128d xt = _mm_loadu_pd(x + long(i) - long(t));
            for (int n = 0; n < N; ++n)
                value[n] = _mm_add_pd(value[n], _mm_mul_pd(_mm_set1_pd(c[n][t]), xt));
        }
        for (int n = 0; n < N; ++n)
            top = _mm_max_pd(_mm_and_pd(value[n], magnitude), top);
    }
    return top;
}

double interpolatedPeakSse2(const Oversampler& o, const double* x, size_t count, double peak)
{
    __m128d top = _mm_set1_pd(peak);
    // Groups of up to four: 3 branches take one pass of case 3, 23 take five of four and then case
    // 3.
    for (unsigned first = 0; first < o.branches; first += 4) {
        switch (o.branches - first) {
        case 1: top = branchPeaks<1>(o, first, x, count, top); break;
        case 2: top = branchPeaks<2>(o, first, x, count, top); break;
        case 3: top = branchPeaks<3>(o, first, x, count, top); break;
        default: top = branchPeaks<4>(o, first, x, count, top); break;
        }
    }
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, top);
    peak = lanes[0] > lanes[1] ? lanes[0] : lanes[1];
    // For a count of 5, done is 4 and the plain loop takes x[4], reading its earlier samples from
    // the same buffer.
    const size_t done = count / 2 * 2;
    return done < count ? plainMeterLoops().interpolatedPeak(o, x + done, count - done, peak) : peak;
}

const MeterLoops kSse2 = { weighSse2, interpolatedPeakSse2, "sse2" };

} // namespace

const MeterLoops* sse2MeterLoops()
{
    // No run-time check: this branch is compiled only where the build already targets SSE2.
    return &kSse2;
}

#else

const MeterLoops* sse2MeterLoops()
{
    // A null here makes chooseMeterLoops fall back to the plain loops.
    return nullptr;
}

#endif

} // namespace Render
