// SPDX-License-Identifier: ISC
#include "KWeighting.hpp"

#include <cmath>

namespace Render {

namespace {

// The analog prototype: the shelf's corner, gain and Q; the high-pass's
// corner and Q; the shelf's mid-band gain as a power of its top gain.
constexpr double kShelfHz = 1681.974450955533;
constexpr double kShelfDb = 3.999843853973347;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfMidPower = 0.4996667741545416;
constexpr double kHighPassHz = 38.13547087602444;
constexpr double kHighPassQ = 0.5003270373238773;

} // namespace

KWeighting kWeightingFor(double sampleRate)
{
    const double pi = 3.14159265358979323846;
    double k = std::tan(pi * kShelfHz / sampleRate);
    const double top = std::pow(10.0, kShelfDb / 20.0);
    const double mid = std::pow(top, kShelfMidPower);
    double norm = 1.0 + k / kShelfQ + k * k;
    const double shelfB[3] = { (top + mid * k / kShelfQ + k * k) / norm, 2.0 * (k * k - top) / norm,
                               (top - mid * k / kShelfQ + k * k) / norm };
    const double shelfA[3] = { 1.0, 2.0 * (k * k - 1.0) / norm, (1.0 - k / kShelfQ + k * k) / norm };

    k = std::tan(pi * kHighPassHz / sampleRate);
    norm = 1.0 + k / kHighPassQ + k * k;
    const double passB[3] = { 1.0, -2.0, 1.0 };
    const double passA[3] = { 1.0, 2.0 * (k * k - 1.0) / norm, (1.0 - k / kHighPassQ + k * k) / norm };

    // The two stages multiplied out.
    KWeighting w{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            w.b[i + j] += shelfB[i] * passB[j];
            w.a[i + j] += shelfA[i] * passA[j];
        }
    }
    return w;
}

} // namespace Render
