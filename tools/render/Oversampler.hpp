// SPDX-License-Identifier: ISC
// Oversampler: the interpolation filter a true-peak reading runs at one
// sample rate, as polyphase branches.
#pragma once

#include <cstddef>
#include <vector>

namespace Render {

// A windowed-sinc low-pass at factor times the rate, cut at the input's
// Nyquist frequency, split into its factor branches. The branch with the
// sinc's centre holds that one tap (the sample itself, delayed): it is not
// kept, the sample peak stands for it. Each other branch gives one
// in-between value from the latest taps() samples:
//   value(branch, n) = sum over t of coeff(branch, t) * x[n - t].
struct Oversampler {
    unsigned factor = 1;
    unsigned branches = 0; // factor - 1
    unsigned taps = 0;     // per branch, the shorter ones padded with zeros
    std::vector<double> coeffs; // branch by branch, taps each

    double coeff(unsigned branch, unsigned t) const { return coeffs[size_t(branch) * taps + t]; }
};

// The factor reaches at least 176.4 kHz, and is at least 2: 4 from 44.1
// kHz up to 96 kHz, 2 from 96 kHz (the reference meters' filters, 49 taps
// and a Hann window); below 44.1 kHz, 192 kHz or more, as 4x at 48 kHz
// (9x at 22.05 kHz, 24x at 8 kHz), with 32 taps a branch and a Kaiser
// window, flat to within 0.002 dB up to 20/48 of the rate.
Oversampler oversamplerFor(double sampleRate);
unsigned oversamplingFactor(double sampleRate);

} // namespace Render
