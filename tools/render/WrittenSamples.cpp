// SPDX-License-Identifier: ISC
#include "WrittenSamples.hpp"

#include "OutputFormat.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace Render {

WrittenSamples::WrittenSamples(int format)
{
    const int encoding = format & SF_FORMAT_SUBMASK;
    fInteger = isIntegerEncoding(encoding);
    fFlac = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
    switch (encoding) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        fBits = 8;
        break;
    case SF_FORMAT_PCM_16:
        fBits = 16;
        break;
    case SF_FORMAT_PCM_24:
        fBits = 24;
        break;
    case SF_FORMAT_PCM_32:
        fBits = 32;
        break;
    default:
        fBits = 0;
        break;
    }
}

// libsndfile's conversions with clipping on. FLAC's: the sample scaled by
// 2^(bits-1) in float, rounded to the nearest integer, clipped. The others'
// (WAV, AIFF, AU, CAF...): scaled by 2^31, rounded and clipped to 32 bits,
// then only the top bits kept (a shift, which rounds down). NaN is stored as 0.
uint64_t WrittenSamples::apply(float* samples, size_t count) const
{
    uint64_t over = 0;
    for (size_t i = 0; i < count; ++i)
        over += std::fabs(samples[i]) > 1.0f;
    if (fBits == 0)
        return over;
    const int scaleBits = fFlac ? fBits - 1 : 31;
    const float scale = float(int64_t(1) << scaleBits);
    const double largest = double(scale) - 1.0, smallest = -double(scale);
    const int shift = fFlac ? 0 : 32 - fBits;
    const float back = 1.0f / float(int64_t(1) << (fBits - 1));
    for (size_t i = 0; i < count; ++i) {
        const float scaled = samples[i] * scale;
        int64_t value;
        if (std::isnan(scaled))
            value = 0;
        else if (double(scaled) >= largest)
            value = int64_t(largest);
        else if (double(scaled) <= smallest)
            value = int64_t(smallest);
        else
            value = std::min<int64_t>(int64_t(largest), std::lrintf(scaled));
        value = int64_t(int32_t(value) >> shift);
        samples[i] = float(value) * back;
    }
    return over;
}

} // namespace Render
