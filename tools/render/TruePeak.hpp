// SPDX-License-Identifier: ISC
// TruePeakMeter: the true peak of a signal measured in pieces, out of order,
// so that several meters can share one long signal.
#pragma once

#include <cstddef>
#include <vector>

#include <ebur128.h>

namespace Render {

// libebur128 finds the true peak with a polyphase FIR interpolator: what it
// makes of a frame depends on that frame and the few before it, nothing else.
// A piece measured after the frames just before it (the lead-in, not
// counted) gives every value a run over the whole signal gives for the same
// frames, bit for bit; the largest over all pieces is the whole signal's.
class TruePeakMeter
{
public:
    // Frames of lead-in a piece needs: more than the interpolator's delay
    // line holds (13 frames at 4x, fewer at 2x).
    static constexpr size_t kLeadIn = 64;

    TruePeakMeter(unsigned channels, unsigned long sampleRate);
    ~TruePeakMeter();
    TruePeakMeter(const TruePeakMeter&) = delete;
    TruePeakMeter& operator=(const TruePeakMeter&) = delete;

    bool valid() const { return fState != nullptr; }
    // kLeadIn frames, then the piece's frames, interleaved. The lead-in of
    // the signal's first piece is silence, as a fresh meter's delay line.
    void addPiece(const float* leadIn, const float* frames, size_t count);
    // Linear, the largest of its channels, and never below the sample peak
    // (as libebur128's own figure).
    double truePeak() const;

private:
    ebur128_state* fState = nullptr;
    std::vector<double> fPeaks; // per channel
};

} // namespace Render
