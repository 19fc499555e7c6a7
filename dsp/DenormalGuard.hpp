// SPDX-License-Identifier: ISC
// DenormalGuard: flush-to-zero and denormals-are-zero for one scope, restoring the caller's mode.
//
// Hosts call run() on their own audio thread, whose floating-point mode we do
// not own; a decaying envelope would otherwise crawl through the subnormal range.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace KV {
namespace DSP {

class DenormalGuard
{
public:
    DenormalGuard() noexcept
    {
#if defined(__SSE__) || defined(__x86_64__)
        fSaved = 0;
        fChanged = !modeIsSet();
        if (fChanged) {
            fSaved = _mm_getcsr();
            _mm_setcsr(fSaved | kFlushToZero | kDenormalsAreZero);
        }
#elif defined(__aarch64__)
        uint64_t fpcr;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
        fSaved = fpcr;
        fpcr |= kFlushToZero;
        __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#endif
    }

    ~DenormalGuard() noexcept
    {
#if defined(__SSE__) || defined(__x86_64__)
        if (fChanged)
            _mm_setcsr(fSaved);
#elif defined(__aarch64__)
        __asm__ __volatile__("msr fpcr, %0" : : "r"(fSaved));
#endif
    }

    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;

    // Switches the calling thread for good; used once when the library is loaded.
    static void enableForThisThread() noexcept
    {
#if defined(__SSE__) || defined(__x86_64__)
        _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero);
#elif defined(__aarch64__)
        uint64_t fpcr;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
        fpcr |= kFlushToZero;
        __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#endif
    }

private:
#if defined(__SSE__) || defined(__x86_64__)
    // Whether the calling thread already flushes, asked by arithmetic rather
    // than by reading MXCSR: stmxcsr is slow, and the value it stores through
    // memory would delay every block. Lane 0 multiplies the smallest
    // subnormal up into the normal range (zero only with DAZ), lane 1 halves
    // the smallest normal (zero only with FTZ). The results are compared as
    // bits: a floating-point compare would itself see a subnormal as zero under DAZ.
    static bool modeIsSet() noexcept
    {
#if defined(__SSE2__)
        __m128 probe = _mm_castsi128_ps(_mm_set_epi32(0, 0, 0x00800000, 0x00000001));
        // Opaque and in order: not folded under the compiler's own mode, not
        // moved across a change of the mode.
        __asm__ __volatile__("" : "+x"(probe));
        const __m128 scaled = _mm_mul_ps(probe, _mm_set_ps(0.0f, 0.0f, 0.5f, 1073741824.0f));
        const __m128i zero = _mm_cmpeq_epi32(_mm_castps_si128(scaled), _mm_setzero_si128());
        return _mm_movemask_epi8(zero) == 0xFFFF;
#else
        return (_mm_getcsr() & (kFlushToZero | kDenormalsAreZero)) == (kFlushToZero | kDenormalsAreZero);
#endif
    }
    static constexpr unsigned kFlushToZero = 0x8000;     // MXCSR FTZ
    static constexpr unsigned kDenormalsAreZero = 0x0040; // MXCSR DAZ
    unsigned fSaved;
    bool fChanged;
#elif defined(__aarch64__)
    static constexpr uint64_t kFlushToZero = uint64_t(1) << 24; // FPCR FZ
    uint64_t fSaved;
#endif
};

} // namespace DSP
} // namespace KV
