// SPDX-License-Identifier: ISC
// KWeighting: BS.1770's K-weighting at one sample rate, a high shelf and a
// high-pass in one fourth-order filter.
#pragma once

namespace Render {

// y = (b0 + b1 z^-1 + ... + b4 z^-4) / (1 + a1 z^-1 + ... + a4 z^-4)
struct KWeighting {
    double b[5];
    double a[5]; // a[0] is 1
};

// The two stages by the bilinear transform, prewarped at each stage's
// corner, from the analog prototype whose 48 kHz image is BS.1770's table.
KWeighting kWeightingFor(double sampleRate);

} // namespace Render
