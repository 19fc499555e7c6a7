// SPDX-License-Identifier: ISC
// Which of the run loops' variants this process uses: asked once, when the
// library is loaded, never on the audio thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace PlugCore {

// Ordered: each variant's processors run every narrower one.
enum class LoopVariant : uint8_t { kSse2, kAvx2, kAvx512 };

// The widest variant the processor runs, or a narrower one where
// QUIETAN_LOOPS names it ("sse2", "avx2" or "avx512"): one switch for every
// loop, so that the tests can hold each variant to the same bits on one
// machine. A name the processor cannot run, or no name, leaves the widest.
inline LoopVariant chooseLoopVariant() noexcept
{
    LoopVariant widest = LoopVariant::kSse2;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        widest = LoopVariant::kAvx2;
        if (__builtin_cpu_supports("avx512f"))
            widest = LoopVariant::kAvx512;
    }
#endif
    const char* const asked = std::getenv("QUIETAN_LOOPS");
    if (asked == nullptr)
        return widest;
    const LoopVariant named = std::strcmp(asked, "sse2") == 0   ? LoopVariant::kSse2
                              : std::strcmp(asked, "avx2") == 0 ? LoopVariant::kAvx2
                                                                : LoopVariant::kAvx512;
    return named < widest ? named : widest;
}

inline const LoopVariant kLoopVariant = chooseLoopVariant();

} // namespace PlugCore
