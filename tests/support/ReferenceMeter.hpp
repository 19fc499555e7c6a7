// SPDX-License-Identifier: ISC
// libebur128 as the judge of what a run wrote: the loudness of files read as
// one programme (their blocks gated together, as an album's are) and the
// largest true peak among them. NaN and infinite samples count as silence,
// as the tool takes them; a mono file's channel counts twice (dual mono, the
// tool's default) or, singleMono, once.
#pragma once

#include "RenderTest.hpp"

#include <ebur128.h>

#include <cmath>
#include <string>
#include <vector>

struct Loudness {
    double integrated = -HUGE_VAL; // LUFS
    double truePeak = -HUGE_VAL;   // dBTP
};

inline Loudness referenceLoudness(const std::vector<std::string>& paths, bool singleMono = false)
{
    std::vector<ebur128_state*> states;
    double largest = 0.0;
    for (const std::string& path : paths) {
        ReadBack back = readWav(path);
        for (float& sample : back.samples)
            sample = std::isfinite(sample) ? sample : 0.0f;
        ebur128_state* const state = ebur128_init(unsigned(back.info.channels), unsigned(back.info.samplerate),
                                                  EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
        if (state == nullptr)
            continue;
        if (back.info.channels == 1)
            ebur128_set_channel(state, 0, singleMono ? EBUR128_CENTER : EBUR128_DUAL_MONO);
        ebur128_add_frames_float(state, back.samples.data(), size_t(back.info.frames));
        for (unsigned c = 0; c < unsigned(back.info.channels); ++c) {
            double peak = 0.0;
            ebur128_true_peak(state, c, &peak);
            largest = std::max(largest, peak);
        }
        states.push_back(state);
    }
    Loudness figures;
    if (states.size() == paths.size() && !states.empty()) {
        ebur128_loudness_global_multiple(states.data(), states.size(), &figures.integrated);
        figures.truePeak = 20.0 * std::log10(largest);
    }
    for (ebur128_state*& state : states)
        ebur128_destroy(&state);
    return figures;
}

inline Loudness referenceLoudness(const std::string& path)
{
    return referenceLoudness(std::vector<std::string>{ path });
}
