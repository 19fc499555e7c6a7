// DenormalGuard: flush-to-zero and denormals-are-zero for one scope, restoring the caller's mode.
//
// Hosts call run() on their own audio thread, whose floating-point mode we do
// not own; a decaying envelope would otherwise crawl through the subnormal range.
#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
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
        // Writing the mode stalls the pipeline: only when the host's differs.
        fSaved = _mm_getcsr();
        fChanged = (fSaved & (kFlushToZero | kDenormalsAreZero)) != (kFlushToZero | kDenormalsAreZero);
        if (fChanged)
            _mm_setcsr(fSaved | kFlushToZero | kDenormalsAreZero);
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
