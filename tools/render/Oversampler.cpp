// SPDX-License-Identifier: ISC
#include "Oversampler.hpp"

#include <algorithm>
#include <cmath>

namespace Render {

namespace {

// Below 44.1 kHz the interpolator reaches the rate that 4x at 48 kHz does.
constexpr double kLeastRate = 192000.0;
// Below 44.1 kHz: taps a branch, and the Kaiser window's shape, for a gain
// within 0.002 dB of unity up to 20/48 of the rate.
constexpr unsigned kLongBranch = 32;
constexpr double kKaiserBeta = 8.0;

// The modified Bessel function of the first kind, order zero.
double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64 && term > 1e-17 * sum; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}
// Taps smaller than this are the sinc's zeros: not kept.
constexpr double kNegligibleTap = 1e-6;

} // namespace

unsigned oversamplingFactor(double sampleRate)
{
    if (sampleRate >= 96000.0)
        return 2;
    if (sampleRate >= 44100.0)
        return 4;
    return unsigned(std::min(64.0, std::ceil(kLeastRate / sampleRate - 1e-9)));
}

Oversampler oversamplerFor(double sampleRate)
{
    const double pi = 3.14159265358979323846;
    Oversampler o;
    o.factor = oversamplingFactor(sampleRate);
    o.branches = o.factor - 1;
    // At 2x and 4x the reference meters' filter: 49 taps, a Hann window.
    const bool reference = o.factor <= 4;
    const unsigned length = reference ? 49u : kLongBranch * o.factor + 1u;
    const double centre = double(length - 1) / 2.0;
    std::vector<std::vector<double>> branch(o.factor);
    for (unsigned j = 0; j < length; ++j) {
        const double m = double(j) - centre;
        double c = 1.0;
        if (std::fabs(m) > kNegligibleTap)
            c = std::sin(m * pi / o.factor) / (m * pi / o.factor);
        if (reference) {
            c *= 0.5 * (1.0 - std::cos(2.0 * pi * j / (length - 1)));
        } else {
            const double r = m / centre;
            c *= besselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(kKaiserBeta);
        }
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
