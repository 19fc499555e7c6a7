// SPDX-License-Identifier: ISC
// The leveler's loops through a stretch of frames in which no gain ramp lands:
// both gain stages, measured (the peak and the envelope at the point between
// them) or only held. Each is written once a variant (SSE2, AVX2, and
// AVX-512 for holding), lane by lane the very operations of stepping frame by
// frame through GainStage::process, so every variant gives the same bits;
// kLoopVariant picks one for every loop.
#pragma once

#include "LoopVariant.hpp"
#include "QuietanLimits.hpp"
#include "dsp/GainStage.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUIETAN_WIDE_LOOPS 1
#endif

namespace PlugCore {
namespace Stretches {

using KV::DSP::GainStage;

// A NaN, an infinity or a sample beyond any real signal, from the host or an
// upstream plug-in, would stick in the envelope and the reduction for good;
// it is taken as silence instead. (A comparison rather than std::isfinite, so
// that loops over it vectorize; NaN fails it.)
inline double finiteOrZero(float sample) noexcept
{
    const double value = sample;
    return std::fabs(value) <= kLargestSample ? value : 0.0;
}

// The four ramps' momentary gains through a ramping stretch, in this order.
// Through the stretch each ramp adds its increment before every frame, as
// GainRamp::step does; an idle ramp's increment is 0 and adds nothing (gains
// are never -0).
struct RampGains {
    enum : int { kPreGainLeft, kPreGainRight, kLevelingLeft, kLevelingRight };
    alignas(32) double gain[4];

    static RampGains of(const GainStage& preGain, const GainStage& leveling) noexcept
    {
        return { { preGain.fLeft.fCurrent, preGain.fRight.fCurrent, leveling.fLeft.fCurrent,
                   leveling.fRight.fCurrent } };
    }
};

// Inputs and outputs are either one buffer or apart, so the frames of a held
// stretch are independent and the loop vectorizes, as wide as the function
// it is inlined into allows.
__attribute__((always_inline)) inline void holdFrames(const float* inLeft, const float* inRight, float* outLeft,
                                                      float* outRight, uint32_t frames, const GainStage& preGainStage,
                                                      const GainStage& levelingStage) noexcept
{
    const GainStage::FrameGains preGain = preGainStage.idleGains();
    const GainStage::FrameGains leveling = levelingStage.idleGains();
#if defined(__clang__)
#pragma clang loop vectorize(assume_safety)
#elif defined(__GNUC__)
#pragma GCC ivdep
#endif
    for (uint32_t i = 0; i < frames; ++i) {
        double left = finiteOrZero(inLeft[i]);
        double right = finiteOrZero(inRight[i]);
        GainStage::apply(preGain, left, right);
        GainStage::apply(leveling, left, right);
        outLeft[i] = static_cast<float>(left);
        outRight[i] = static_cast<float>(right);
    }
}

inline void holdSse2(const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint32_t frames,
                     const GainStage& preGain, const GainStage& leveling) noexcept
{
    holdFrames(inLeft, inRight, outLeft, outRight, frames, preGain, leveling);
}

#if defined(QUIETAN_WIDE_LOOPS)
// Four doubles a register, and still no fused multiply-add.
__attribute__((target("avx2"))) inline void holdAvx2(const float* inLeft, const float* inRight, float* outLeft,
                                                     float* outRight, uint32_t frames, const GainStage& preGain,
                                                     const GainStage& leveling) noexcept
{
    holdFrames(inLeft, inRight, outLeft, outRight, frames, preGain, leveling);
}

// Eight doubles a register.
__attribute__((target("avx512f"))) inline void holdAvx512(const float* inLeft, const float* inRight,
                                                          float* outLeft, float* outRight, uint32_t frames,
                                                          const GainStage& preGain,
                                                          const GainStage& leveling) noexcept
{
    holdFrames(inLeft, inRight, outLeft, outRight, frames, preGain, leveling);
}
#endif

// Holding with both stages idle: two constant gain stages and nothing else.
inline void holdStill(const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint32_t frames,
                      const GainStage& preGain, const GainStage& leveling) noexcept
{
#if defined(QUIETAN_WIDE_LOOPS)
    if (kLoopVariant == LoopVariant::kAvx512)
        return holdAvx512(inLeft, inRight, outLeft, outRight, frames, preGain, leveling);
    if (kLoopVariant == LoopVariant::kAvx2)
        return holdAvx2(inLeft, inRight, outLeft, outRight, frames, preGain, leveling);
#endif
    holdSse2(inLeft, inRight, outLeft, outRight, frames, preGain, leveling);
}

// Measuring: the envelope step is the one serial chain; everything else runs
// in vector registers beside it. The envelope comes in and goes out by value
// (in registers: its chain runs on from block to block, and a trip through
// memory would lengthen it); the maxima come in and go out by reference, and
// are exact in any order. Ramping, the vector loops start from the stages'
// momentary gains and leave in ramps where the ramps stand after them, and
// the frame-by-frame loop goes on from ramps; with both stages idle
// (!kRamping) it is not used. Matrices, increments and gains are read from
// the stages where they are, a gain at a time: a copy would delay the first
// frames, which the envelope waits for, and a wide load of gains stored one
// at a time would wait for the stores to land.

#if defined(__SSE2__)
// The envelope's step on the low lane: x + coefficient * (state - x), and the
// state's running maximum.
inline void followSse2(__m128d x, __m128d coefficient, __m128d& state, __m128d& maximum) noexcept
{
    state = _mm_add_sd(x, _mm_mul_sd(coefficient, _mm_sub_sd(state, x)));
    maximum = _mm_max_sd(state, maximum);
}
#endif

#if defined(__SSE2__)
// The SSE2 loop's constants: a double's magnitude bits, 0.5, and the two matrices.
struct Sse2Matrices {
    __m128d magnitude, half, pMid, pSide, gMid, gSide;
};

// Two frames' gains, each channel's side by side.
struct Sse2Gains {
    __m128d pLeft, pRight, gLeft, gRight;
};

// Two frames through both stages, left and right side by side: the peak's
// running maximum, and the envelope's input (returned).
__attribute__((always_inline)) inline __m128d throughStagesSse2(const Sse2Matrices& k, const Sse2Gains& gains,
                                                                __m128d& l, __m128d& r, __m128d& peaks) noexcept
{
    // The pre-gain stage.
    __m128d sum = _mm_add_pd(l, r);
    __m128d difference = _mm_sub_pd(r, l);
    l = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(sum, k.pMid), _mm_mul_pd(difference, k.pSide)), gains.pLeft);
    r = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(sum, k.pMid), _mm_mul_pd(difference, k.pSide)), gains.pRight);
    // The measuring point.
    const __m128d absLeft = _mm_and_pd(l, k.magnitude);
    const __m128d absRight = _mm_and_pd(r, k.magnitude);
    peaks = _mm_max_pd(peaks, _mm_max_pd(absLeft, absRight));
    const __m128d x = _mm_mul_pd(k.half, _mm_add_pd(absLeft, absRight));
    // The leveling stage.
    sum = _mm_add_pd(l, r);
    difference = _mm_sub_pd(r, l);
    l = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(sum, k.gMid), _mm_mul_pd(difference, k.gSide)), gains.gLeft);
    r = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(sum, k.gMid), _mm_mul_pd(difference, k.gSide)), gains.gRight);
    return x;
}
#endif

// Frame by frame: the frames a vector loop leaves (and every frame where
// there is no vector loop).
template <bool kRamping>
double measureFrames(const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint32_t frames,
                     const GainStage& preGain, const GainStage& leveling, RampGains& ramps, const double coefficient,
                     double state, double& envelopeMaximum, double& peakMaximum) noexcept
{
    GainStage::FrameGains p = preGain.idleGains();
    GainStage::FrameGains g = leveling.idleGains();
    if constexpr (kRamping) {
        p.left = ramps.gain[RampGains::kPreGainLeft];
        p.right = ramps.gain[RampGains::kPreGainRight];
        g.left = ramps.gain[RampGains::kLevelingLeft];
        g.right = ramps.gain[RampGains::kLevelingRight];
    }
    double stateMaximum = envelopeMaximum;
    double peak = peakMaximum;
    for (uint32_t i = 0; i < frames; ++i) {
        if constexpr (kRamping) {
            p.left += preGain.fLeft.fIncrement;
            p.right += preGain.fRight.fIncrement;
            g.left += leveling.fLeft.fIncrement;
            g.right += leveling.fRight.fIncrement;
        }
        double left = finiteOrZero(inLeft[i]);
        double right = finiteOrZero(inRight[i]);
        GainStage::apply(p, left, right);
        const double absLeft = std::fabs(left);
        const double absRight = std::fabs(right);
        const double framePeak = absLeft > absRight ? absLeft : absRight;
        peak = framePeak > peak ? framePeak : peak;
        const double x = 0.5 * (absLeft + absRight);
        state = x + coefficient * (state - x);
        stateMaximum = state > stateMaximum ? state : stateMaximum;
        GainStage::apply(g, left, right);
        outLeft[i] = static_cast<float>(left);
        outRight[i] = static_cast<float>(right);
    }
    envelopeMaximum = stateMaximum;
    peakMaximum = peak;
    if constexpr (kRamping)
        ramps = { { p.left, p.right, g.left, g.right } };
    return state;
}

#if defined(__SSE2__)
// Four frames at a time; frames is a multiple of 4.
template <bool kRamping>
double measureSse2(const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint32_t frames,
                   const GainStage& preGain, const GainStage& leveling, RampGains& ramps, const double coefficient,
                   double state, double& envelopeMaximum, double& peakMaximum) noexcept
{
    const __m128 finite = _mm_set1_ps(float(kLargestSample)); // exact as a float
    const __m128 floatMagnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const Sse2Matrices matrices = { _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll)),
                                    _mm_set1_pd(0.5),
                                    _mm_set1_pd(preGain.fMidCoefficient),
                                    _mm_set1_pd(preGain.fSideCoefficient),
                                    _mm_set1_pd(leveling.fMidCoefficient),
                                    _mm_set1_pd(leveling.fSideCoefficient) };
    Sse2Gains first = { _mm_set1_pd(preGain.fLeft.fCurrent), _mm_set1_pd(preGain.fRight.fCurrent),
                        _mm_set1_pd(leveling.fLeft.fCurrent), _mm_set1_pd(leveling.fRight.fCurrent) };
    Sse2Gains second = first;
    // Ramping: the pre-gain's two ramps side by side, and the leveling's.
    __m128d pGains = _mm_setzero_pd(), gGains = _mm_setzero_pd();
    if constexpr (kRamping) {
        pGains = _mm_loadh_pd(_mm_load_sd(&preGain.fLeft.fCurrent), &preGain.fRight.fCurrent);
        gGains = _mm_loadh_pd(_mm_load_sd(&leveling.fLeft.fCurrent), &leveling.fRight.fCurrent);
    }
    const __m128d pIncrements = _mm_set_pd(preGain.fRight.fIncrement, preGain.fLeft.fIncrement);
    const __m128d gIncrements = _mm_set_pd(leveling.fRight.fIncrement, leveling.fLeft.fIncrement);
    const __m128d c = _mm_set_sd(coefficient);
    __m128d s = _mm_set_sd(state), m = _mm_set_sd(envelopeMaximum);
    __m128d peaks = _mm_set1_pd(peakMaximum);
    for (uint32_t i = 0; i < frames; i += 4) {
        if constexpr (kRamping) {
            // Frame by frame; then each channel's frames side by side.
            const __m128d p0 = _mm_add_pd(pGains, pIncrements), g0 = _mm_add_pd(gGains, gIncrements);
            const __m128d p1 = _mm_add_pd(p0, pIncrements), g1 = _mm_add_pd(g0, gIncrements);
            const __m128d p2 = _mm_add_pd(p1, pIncrements), g2 = _mm_add_pd(g1, gIncrements);
            pGains = _mm_add_pd(p2, pIncrements);
            gGains = _mm_add_pd(g2, gIncrements);
            first = { _mm_unpacklo_pd(p0, p1), _mm_unpackhi_pd(p0, p1), _mm_unpacklo_pd(g0, g1),
                      _mm_unpackhi_pd(g0, g1) };
            second = { _mm_unpacklo_pd(p2, pGains), _mm_unpackhi_pd(p2, pGains), _mm_unpacklo_pd(g2, gGains),
                       _mm_unpackhi_pd(g2, gGains) };
        }
        // finiteOrZero, four frames a channel: a float is within the bound
        // exactly when its double is (the bound is a float too).
        __m128 l = _mm_loadu_ps(inLeft + i), r = _mm_loadu_ps(inRight + i);
        l = _mm_and_ps(l, _mm_cmple_ps(_mm_and_ps(l, floatMagnitude), finite));
        r = _mm_and_ps(r, _mm_cmple_ps(_mm_and_ps(r, floatMagnitude), finite));
        __m128d l01 = _mm_cvtps_pd(l), r01 = _mm_cvtps_pd(r);
        __m128d l23 = _mm_cvtps_pd(_mm_movehl_ps(l, l)), r23 = _mm_cvtps_pd(_mm_movehl_ps(r, r));
        const __m128d x01 = throughStagesSse2(matrices, first, l01, r01, peaks);
        const __m128d x23 = throughStagesSse2(matrices, second, l23, r23, peaks);
        _mm_storeu_ps(outLeft + i, _mm_movelh_ps(_mm_cvtpd_ps(l01), _mm_cvtpd_ps(l23)));
        _mm_storeu_ps(outRight + i, _mm_movelh_ps(_mm_cvtpd_ps(r01), _mm_cvtpd_ps(r23)));
        // The envelope, one frame after the other.
        followSse2(x01, c, s, m);
        followSse2(_mm_unpackhi_pd(x01, x01), c, s, m);
        followSse2(x23, c, s, m);
        followSse2(_mm_unpackhi_pd(x23, x23), c, s, m);
    }
    const double peak0 = _mm_cvtsd_f64(peaks);
    const double peak1 = _mm_cvtsd_f64(_mm_unpackhi_pd(peaks, peaks));
    peakMaximum = peak0 > peak1 ? peak0 : peak1;
    envelopeMaximum = _mm_cvtsd_f64(m);
    if constexpr (kRamping) {
        _mm_store_pd(ramps.gain, pGains);
        _mm_store_pd(ramps.gain + 2, gGains);
    }
    return _mm_cvtsd_f64(s);
}
#endif

#if defined(QUIETAN_WIDE_LOOPS)
// Four frames at a time; frames is a multiple of 4. The envelope's state stays
// a vector register's low lane throughout, as do the ramps' gains, so that
// neither takes a way through a general register or the stack.
template <bool kRamping>
__attribute__((target("avx2"))) double measureAvx2(const float* inLeft, const float* inRight, float* outLeft,
                                                   float* outRight, uint32_t frames, const GainStage& preGain,
                                                   const GainStage& leveling, RampGains& ramps,
                                                   const double coefficient, double state, double& envelopeMaximum,
                                                   double& peakMaximum) noexcept
{
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m256d largest = _mm256_set1_pd(kLargestSample);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d pMid = _mm256_set1_pd(preGain.fMidCoefficient);
    const __m256d pSide = _mm256_set1_pd(preGain.fSideCoefficient);
    const __m256d gMid = _mm256_set1_pd(leveling.fMidCoefficient);
    const __m256d gSide = _mm256_set1_pd(leveling.fSideCoefficient);
    __m256d pLeft, pRight, gLeft, gRight;
    // Ramping: the four ramps side by side, in RampGains' order.
    __m256d gains = _mm256_setzero_pd(), increments = _mm256_setzero_pd();
    if constexpr (kRamping) {
        gains = _mm256_set_m128d(_mm_loadh_pd(_mm_load_sd(&leveling.fLeft.fCurrent), &leveling.fRight.fCurrent),
                                 _mm_loadh_pd(_mm_load_sd(&preGain.fLeft.fCurrent), &preGain.fRight.fCurrent));
        increments = _mm256_set_pd(leveling.fRight.fIncrement, leveling.fLeft.fIncrement, preGain.fRight.fIncrement,
                                   preGain.fLeft.fIncrement);
    } else {
        (void)ramps;
        pLeft = _mm256_set1_pd(preGain.fLeft.fCurrent);
        pRight = _mm256_set1_pd(preGain.fRight.fCurrent);
        gLeft = _mm256_set1_pd(leveling.fLeft.fCurrent);
        gRight = _mm256_set1_pd(leveling.fRight.fCurrent);
    }
    const __m128d c = _mm_set_sd(coefficient);
    __m128d s = _mm_set_sd(state), m = _mm_set_sd(envelopeMaximum);
    __m256d peaks = _mm256_set1_pd(peakMaximum);
    for (uint32_t i = 0; i < frames; i += 4) {
        if constexpr (kRamping) {
            // Four frames of the four ramps, one after the other; transposed,
            // each ramp's four frames side by side.
            const __m256d first = _mm256_add_pd(gains, increments);
            const __m256d second = _mm256_add_pd(first, increments);
            const __m256d third = _mm256_add_pd(second, increments);
            gains = _mm256_add_pd(third, increments);
            const __m256d evens01 = _mm256_unpacklo_pd(first, second); // frames 0 1 of ramps 0 and 2
            const __m256d odds01 = _mm256_unpackhi_pd(first, second);  // frames 0 1 of ramps 1 and 3
            const __m256d evens23 = _mm256_unpacklo_pd(third, gains);
            const __m256d odds23 = _mm256_unpackhi_pd(third, gains);
            pLeft = _mm256_permute2f128_pd(evens01, evens23, 0x20);
            pRight = _mm256_permute2f128_pd(odds01, odds23, 0x20);
            gLeft = _mm256_permute2f128_pd(evens01, evens23, 0x31);
            gRight = _mm256_permute2f128_pd(odds01, odds23, 0x31);
        }
        __m256d l = _mm256_cvtps_pd(_mm_loadu_ps(inLeft + i));
        __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(inRight + i));
        l = _mm256_and_pd(l, _mm256_cmp_pd(_mm256_and_pd(l, magnitude), largest, _CMP_LE_OQ));
        r = _mm256_and_pd(r, _mm256_cmp_pd(_mm256_and_pd(r, magnitude), largest, _CMP_LE_OQ));
        __m256d sum = _mm256_add_pd(l, r);
        __m256d difference = _mm256_sub_pd(r, l);
        l = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(sum, pMid), _mm256_mul_pd(difference, pSide)), pLeft);
        r = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(sum, pMid), _mm256_mul_pd(difference, pSide)), pRight);
        const __m256d absLeft = _mm256_and_pd(l, magnitude);
        const __m256d absRight = _mm256_and_pd(r, magnitude);
        peaks = _mm256_max_pd(peaks, _mm256_max_pd(absLeft, absRight));
        const __m256d x = _mm256_mul_pd(half, _mm256_add_pd(absLeft, absRight));
        sum = _mm256_add_pd(l, r);
        difference = _mm256_sub_pd(r, l);
        l = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(sum, gMid), _mm256_mul_pd(difference, gSide)), gLeft);
        r = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(sum, gMid), _mm256_mul_pd(difference, gSide)), gRight);
        _mm_storeu_ps(outLeft + i, _mm256_cvtpd_ps(l));
        _mm_storeu_ps(outRight + i, _mm256_cvtpd_ps(r));
        const __m128d x01 = _mm256_castpd256_pd128(x);
        const __m128d x23 = _mm256_extractf128_pd(x, 1);
        followSse2(x01, c, s, m);
        followSse2(_mm_unpackhi_pd(x01, x01), c, s, m);
        followSse2(x23, c, s, m);
        followSse2(_mm_unpackhi_pd(x23, x23), c, s, m);
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, peaks);
    for (const double lane : lanes)
        peakMaximum = lane > peakMaximum ? lane : peakMaximum;
    envelopeMaximum = _mm_cvtsd_f64(m);
    if constexpr (kRamping)
        _mm256_store_pd(ramps.gain, gains);
    return _mm_cvtsd_f64(s);
}
#endif

// The measured stretch in the chosen variant. Returns where the envelope
// stands after it; ramping, ramps receives where the ramps stand.
template <bool kRamping>
inline double measure(const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint32_t frames,
                      const GainStage& preGain, const GainStage& leveling, RampGains& ramps, const double coefficient,
                      double state, double& envelopeMaximum, double& peakMaximum) noexcept
{
    uint32_t i = 0;
#if defined(__SSE2__)
    i = frames & ~3u;
#if defined(QUIETAN_WIDE_LOOPS)
    if (kLoopVariant >= LoopVariant::kAvx2)
        state = measureAvx2<kRamping>(inLeft, inRight, outLeft, outRight, i, preGain, leveling, ramps, coefficient,
                                      state, envelopeMaximum, peakMaximum);
    else
#endif
        state = measureSse2<kRamping>(inLeft, inRight, outLeft, outRight, i, preGain, leveling, ramps, coefficient,
                                      state, envelopeMaximum, peakMaximum);
    if (i == frames)
        return state;
#endif
    if constexpr (kRamping) {
        if (i == 0)
            ramps = RampGains::of(preGain, leveling);
    }
    return measureFrames<kRamping>(inLeft + i, inRight + i, outLeft + i, outRight + i, frames - i, preGain,
                                   leveling, ramps, coefficient, state, envelopeMaximum, peakMaximum);
}

} // namespace Stretches
} // namespace PlugCore
