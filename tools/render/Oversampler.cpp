// SPDX-License-Identifier: ISC
#include "Oversampler.hpp"

#include <algorithm>
#include <cmath>

namespace Render {

namespace {

constexpr double kLeastRate = 176400.0;
// Taps smaller than this are the sinc's zeros: not kept.
constexpr double kNegligibleTap = 1e-6;

} // namespace

unsigned oversamplingFactor(double sampleRate)
{
    if (sampleRate >= 96000.0)
        return 2;
    if (sampleRate >= kLeastRate / 4.0)
        return 4;
    return unsigned(std::min(64.0, std::ceil(kLeastRate / sampleRate - 1e-9)));
}

Oversampler oversamplerFor(double sampleRate)
{
    const double pi = 3.14159265358979323846;
    Oversampler o;
    o.factor = oversamplingFactor(sampleRate);
    o.branches = o.factor - 1;
    const unsigned length = o.factor == 2 ? 49u : 12u * o.factor + 1u;
    const double centre = double(length - 1) / 2.0;
    std::vector<std::vector<double>> branch(o.factor);
    for (unsigned j = 0; j < length; ++j) {
        const double m = double(j) - centre;
        double c = 1.0;
        if (std::fabs(m) > kNegligibleTap)
            c = std::sin(m * pi / o.factor) / (m * pi / o.factor);
        c *= 0.5 * (1.0 - std::cos(2.0 * pi * j / (length - 1)));
        // Branch j % factor, delay j / factor: a branch's taps are in delay order.
        std::vector<double>& taps = branch[j % o.factor];
        if (taps.size() < j / o.factor + 1)
            taps.resize(j / o.factor + 1, 0.0);
        taps[j / o.factor] = std::fabs(c) > kNegligibleTap ? c : 0.0;
    }
    // The centre's branch is the sample itself; the others follow it in time.
    const unsigned centreBranch = unsigned(centre) % o.factor;
    std::vector<std::vector<double>> kept;
    for (unsigned b = 0; b < o.factor; ++b) {
        if (b != centreBranch)
            kept.push_back(branch[b]);
    }
    for (const std::vector<double>& taps : kept)
        o.taps = std::max(o.taps, unsigned(taps.size()));
    // Zeros at the end of a branch (at the window's ends) cost nothing to keep.
    o.coeffs.assign(size_t(o.branches) * o.taps, 0.0);
    for (unsigned b = 0; b < o.branches; ++b)
        std::copy(kept[b].begin(), kept[b].end(), o.coeffs.begin() + long(size_t(b) * o.taps));
    return o;
}

} // namespace Render
