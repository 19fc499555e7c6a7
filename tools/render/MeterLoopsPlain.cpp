// SPDX-License-Identifier: ISC
// The meter's loops a sample at a time: the reference the vector variants
// are held to, and the version for processors with none.
#include "MeterLoops.hpp"

#include <cmath>

namespace Render {

namespace {

void weighPlain(const KWeighting& k, KWeightingState* state, const float* frames, size_t count, unsigned channels,
                double* energy, double* peak)
{
    for (unsigned c = 0; c < channels; ++c) {
        double v1 = state[c].v[0], v2 = state[c].v[1], v3 = state[c].v[2], v4 = state[c].v[3];
        double sum = energy[c], top = peak[c];
        for (size_t i = 0; i < count; ++i) {
            const double x = frames[i * channels + c];
            // The recursion's latest term last: the rest does not wait on it.
            const double v0 = ((x - k.a[4] * v4) - k.a[3] * v3 - k.a[2] * v2) - k.a[1] * v1;
            const double y = (k.b[4] * v4 + k.b[3] * v3 + k.b[2] * v2 + k.b[1] * v1) + k.b[0] * v0;
            sum += y * y;
            top = std::fmax(top, std::fabs(x));
            v4 = v3;
            v3 = v2;
            v2 = v1;
            v1 = v0;
        }
        state[c] = { { v1, v2, v3, v4 } };
        energy[c] = sum;
        peak[c] = top;
    }
}

double interpolatedPeakPlain(const Oversampler& o, const double* x, size_t count, double peak)
{
    for (size_t i = 0; i < count; ++i) {
        for (unsigned b = 0; b < o.branches; ++b) {
            const double* const c = &o.coeffs[size_t(b) * o.taps];
            double value = 0.0;
            for (unsigned t = 0; t < o.taps; ++t)
                value += c[t] * x[long(i) - long(t)];
            peak = std::fmax(peak, std::fabs(value));
        }
    }
    return peak;
}

const MeterLoops kPlain = { weighPlain, interpolatedPeakPlain, "plain" };

} // namespace

const MeterLoops& plainMeterLoops()
{
    return kPlain;
}

} // namespace Render
