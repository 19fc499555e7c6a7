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

// Whether the comma-separated list names feature ("avx2", "avx512f").
inline bool namesFeature(const char* list, const char* feature) noexcept
{
    const size_t length = std::strlen(feature);
    for (const char* at = list; at != nullptr && *at != '\0'; at = std::strchr(at, ',')) {
        at += *at == ',' ? 1 : 0;
        if (std::strncmp(at, feature, length) == 0 && (at[length] == ',' || at[length] == '\0'))
            return true;
    }
    return false;
}

// The widest variant the processor runs, or a narrower one where
// QUIETAN_LOOPS names it ("sse2", "avx2" or "avx512"): one switch for every
// loop, so that the tests can hold each variant to the same bits on one
// machine. A name the processor cannot run, or no name, leaves the widest.
// QUIETAN_WITHHOLD_CPU, a test hook, names features ("avx2", "avx512f",
// comma-separated) the switch takes the processor to lack, so that the
// fallback from a variant it lacks is shown on any processor.
inline LoopVariant chooseLoopVariant() noexcept
{
    LoopVariant widest = LoopVariant::kSse2;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const char* const withheld = std::getenv("QUIETAN_WITHHOLD_CPU");
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && !namesFeature(withheld, "avx2")) {
        widest = LoopVariant::kAvx2;
        if (__builtin_cpu_supports("avx512f") && !namesFeature(withheld, "avx512f"))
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
