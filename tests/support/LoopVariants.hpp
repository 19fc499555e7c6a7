// SPDX-License-Identifier: ISC
// The run loops' variants as the tests ask for them: QUIETAN_LOOPS names one,
// and a test program asked for one this processor cannot run (or runs only
// with features QUIETAN_WITHHOLD_CPU withholds) skips.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The variant QUIETAN_LOOPS names, or nullptr where it is unset.
inline const char* requestedLoops()
{
    return std::getenv("QUIETAN_LOOPS");
}

// Whether a comma-separated list of processor features names feature.
inline bool listsFeature(const char* list, const char* feature)
{
    return list != nullptr && (std::string(",") + list + ",").find(std::string(",") + feature + ",") != std::string::npos;
}

// Whether this processor runs the variant named ("sse2", "avx2", "avx512"),
// the features withheld (as QUIETAN_WITHHOLD_CPU names them) taken as absent.
inline bool processorRuns(const char* variant, const char* withheld = std::getenv("QUIETAN_WITHHOLD_CPU"))
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && !listsFeature(withheld, "avx2");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && !listsFeature(withheld, "avx512f");
    if (std::strcmp(variant, "sse2") == 0)
        return true;
    if (std::strcmp(variant, "avx2") == 0)
        return avx2;
    if (std::strcmp(variant, "avx512") == 0)
        return avx512;
    return false;
#else
    (void)withheld;
    return std::strcmp(variant, "sse2") == 0;
#endif
}

// Exits with 77 (skipped, to ctest) before any test runs, where the variant
// asked for would not run here: the plug-in would take another and the run
// would prove nothing about it.
inline bool exitUnlessTheRequestedLoopsRun()
{
    const char* const variant = requestedLoops();
    if (variant != nullptr && !processorRuns(variant)) {
        std::fprintf(stderr, "QUIETAN_LOOPS=%s: this processor does not run that variant; skipped\n", variant);
        std::exit(77);
    }
    return true;
}
