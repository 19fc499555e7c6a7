// SPDX-License-Identifier: ISC
// The meter's loops in AVX2 with fused multiply-adds, chosen at run time on
// processors that have them: a stereo frame's two channels in the
// K-weighting, four samples' in-between values in the true peak, the
// samples loaded once for up to four branches. A fused multiply-add rounds
// once where the plain loops round twice: the figures agree with theirs to
// the last few bits, not bit for bit.
#include "MeterLanes.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUIETAN_METER_AVX2 1
#endif

namespace Render {

#if defined(QUIETAN_METER_AVX2)

namespace {

#define QUIETAN_AVX2 __attribute__((target("avx2,fma")))

QUIETAN_AVX2 void weighAvx2(const KWeighting& k, KWeightingState* state, const float* frames, size_t count,
                            unsigned channels, double* energy, double* peak)
{
    if (channels != 2) {
        plainMeterLoops().weigh(k, state, frames, count, channels, energy, peak);
        return;
    }
    const __m128d a1 = _mm_set1_pd(k.a[1]), a2 = _mm_set1_pd(k.a[2]), a3 = _mm_set1_pd(k.a[3]), a4 = _mm_set1_pd(k.a[4]);
    const __m128d b0 = _mm_set1_pd(k.b[0]), b1 = _mm_set1_pd(k.b[1]), b2 = _mm_set1_pd(k.b[2]), b3 = _mm_set1_pd(k.b[3]),
                  b4 = _mm_set1_pd(k.b[4]);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    __m128d v1 = _mm_set_pd(state[1].v[0], state[0].v[0]), v2 = _mm_set_pd(state[1].v[1], state[0].v[1]);
    __m128d v3 = _mm_set_pd(state[1].v[2], state[0].v[2]), v4 = _mm_set_pd(state[1].v[3], state[0].v[3]);
    __m128d sum = _mm_set_pd(energy[1], energy[0]), top = _mm_set_pd(peak[1], peak[0]);
    for (size_t i = 0; i < count; ++i) {
        const __m128d x = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(frames + 2 * i))));
        const __m128d v0 = _mm_fnmadd_pd(a1, v1, _mm_fnmadd_pd(a2, v2, _mm_fnmadd_pd(a3, v3, _mm_fnmadd_pd(a4, v4, x))));
        const __m128d y = _mm_fmadd_pd(b0, v0, _mm_fmadd_pd(b1, v1, _mm_fmadd_pd(b2, v2, _mm_fmadd_pd(b3, v3, _mm_mul_pd(b4, v4)))));
        sum = _mm_fmadd_pd(y, y, sum);
        top = _mm_max_pd(_mm_and_pd(x, magnitude), top);
        v4 = v3;
        v3 = v2;
        v2 = v1;
        v1 = v0;
    }
    storeStereoLanes(v1, v2, v3, v4, sum, top, state, energy, peak);
}

// Branches first to first + N - 1, four samples at a time: each sample
// vector is loaded once for all of them.
template <int N>
QUIETAN_AVX2 __m256d branchPeaks(const Oversampler& o, unsigned first, const double* x, size_t count, __m256d top)
{
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const unsigned taps = o.taps;
    const double* c[N];
    for (int n = 0; n < N; ++n)
        c[n] = &o.coeffs[size_t(first + unsigned(n)) * taps];
    for (size_t i = 0; i + 4 <= count; i += 4) {
        __m256d value[N];
        const __m256d x0 = _mm256_loadu_pd(x + i);
        for (int n = 0; n < N; ++n)
            value[n] = _mm256_mul_pd(_mm256_set1_pd(c[n][0]), x0);
        for (unsigned t = 1; t < taps; ++t) {
            const __m256d xt = _mm256_loadu_pd(x + long(i) - long(t));
            for (int n = 0; n < N; ++n)
                value[n] = _mm256_fmadd_pd(_mm256_set1_pd(c[n][t]), xt, value[n]);
        }
        for (int n = 0; n < N; ++n)
            top = _mm256_max_pd(_mm256_and_pd(value[n], magnitude), top);
    }
    return top;
}

QUIETAN_AVX2 double interpolatedPeakAvx2(const Oversampler& o, const double* x, size_t count, double peak)
{
    __m256d top = _mm256_set1_pd(peak);
    for (unsigned first = 0; first < o.branches; first += 4) {
        switch (o.branches - first) {
        case 1: top = branchPeaks<1>(o, first, x, count, top); break;
        case 2: top = branchPeaks<2>(o, first, x, count, top); break;
        case 3: top = branchPeaks<3>(o, first, x, count, top); break;
        default: top = branchPeaks<4>(o, first, x, count, top); break;
        }
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, top);
    for (const double lane : lanes)
        peak = lane > peak ? lane : peak;
    const size_t done = count / 4 * 4;
    return done < count ? plainMeterLoops().interpolatedPeak(o, x + done, count - done, peak) : peak;
}

const MeterLoops kAvx2 = { weighAvx2, interpolatedPeakAvx2, "avx2" };

} // namespace

const MeterLoops* avx2MeterLoops()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &kAvx2 : nullptr;
}

#else

const MeterLoops* avx2MeterLoops()
{
    return nullptr;
}

#endif

} // namespace Render
