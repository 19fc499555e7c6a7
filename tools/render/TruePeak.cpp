// SPDX-License-Identifier: ISC
#include "TruePeak.hpp"

#include <algorithm>

namespace Render {

TruePeakMeter::TruePeakMeter(unsigned channels, unsigned long sampleRate)
    : fState(ebur128_init(channels, sampleRate, EBUR128_MODE_M | EBUR128_MODE_TRUE_PEAK)), fPeaks(channels, 0.0)
{
}

TruePeakMeter::~TruePeakMeter()
{
    if (fState != nullptr)
        ebur128_destroy(&fState);
}

void TruePeakMeter::addPiece(const float* leadIn, const float* frames, size_t count)
{
    if (fState == nullptr || count == 0)
        return;
    // libebur128 keeps the peaks of the latest call apart: the lead-in's are
    // dropped with the next call, the piece's are read after it.
    ebur128_add_frames_float(fState, leadIn, kLeadIn);
    ebur128_add_frames_float(fState, frames, count);
    for (unsigned c = 0; c < fState->channels; ++c) {
        double peak = 0.0;
        if (ebur128_prev_true_peak(fState, c, &peak) == EBUR128_SUCCESS)
            fPeaks[c] = std::max(fPeaks[c], peak);
    }
}

double TruePeakMeter::truePeak() const
{
    return fPeaks.empty() ? 0.0 : *std::max_element(fPeaks.begin(), fPeaks.end());
}

} // namespace Render
