// SPDX-License-Identifier: ISC
#include "Loudness.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>

namespace Render {

namespace {

// Momentary mode is the base of each state, and the parts asked for add to it. The curve, the
// short-term history and the maxima share one mode, since each needs libebur128 to hold a 3 s
// window.
int modeFor(unsigned parts)
{
    int mode = EBUR128_MODE_M;
    if ((parts & kIntegrated) != 0)
        mode |= EBUR128_MODE_I;
    if ((parts & kRange) != 0)
        mode |= EBUR128_MODE_LRA;
    if ((parts & kSamplePeak) != 0)
        mode |= EBUR128_MODE_SAMPLE_PEAK;
    if ((parts & kTruePeak) != 0)
        mode |= EBUR128_MODE_TRUE_PEAK;
    if ((parts & (kCurve | kShortTermHistory | kMaxima)) != 0)
        mode |= EBUR128_MODE_S;
    return mode;
}

} // namespace

// Curve points and maxima readings both start 100 ms in: at 48000 Hz the step is 4800 frames. The
// lower bound of 1 matters at rates under 10 Hz, where a step of 0 would leave add() feeding
// pieces of no frames without end.
LoudnessMeter::LoudnessMeter(unsigned channels, unsigned long sampleRate, unsigned parts, bool singleMono)
    : fParts(parts), fChannels(channels), fSampleRate(double(sampleRate)),
      fCurveStep(std::max<uint64_t>(1, sampleRate / 10)), fNextPoint(fCurveStep),
      fMaximaStep(std::max<uint64_t>(1, sampleRate / 10)), fNextMaxima(fMaximaStep)
{
    // A failed init leaves fState null, which valid() reports; the other methods test for it
    // before they touch the state.
    fState = ebur128_init(channels, sampleRate, modeFor(parts));
    // A mono file is heard on both loudspeakers: by default it counts as both
    // channels (dual mono, 3 LU above the single channel's reading).
    if (fState != nullptr && channels == 1)
        ebur128_set_channel(fState, 0, singleMono ? EBUR128_CENTER : EBUR128_DUAL_MONO);
}

LoudnessMeter::~LoudnessMeter()
{
    if (fState != nullptr)
        ebur128_destroy(&fState);
}

void LoudnessMeter::add(const float* frames, size_t count)
{
    if (fState == nullptr)
        return;
    const bool curve = (fParts & kCurve) != 0;
    const bool maxima = (fParts & kMaxima) != 0;
    // A call is cut at the next due reading, so the results don't depend on how the caller splits
    // the signal. At 48000 Hz, 10000 frames into a new meter with a curve go in as 4800, 4800 and
    // 400.
    while (count > 0) {
        // Up to the next curve point or maxima reading, so that they fall on exact times.
        size_t piece = curve ? size_t(std::min<uint64_t>(count, fNextPoint - fFrames)) : count;
        if (maxima)
            piece = size_t(std::min<uint64_t>(piece, fNextMaxima - fFrames));
        ebur128_add_frames_float(fState, frames, piece);
        frames += piece * fChannels;
        count -= piece;
        fFrames += piece;
        if (curve && fFrames == fNextPoint)
            sample();
        if (maxima && fFrames == fNextMaxima) {
            // The maxima start as NaN, and std::max would keep a NaN given as its first argument,
            // so the first full window replaces it outright. At 48000 Hz that is frame 19200 for
            // the momentary value and 144000 for the short-term.
            double momentary = -HUGE_VAL, shortTerm = -HUGE_VAL;
            // A window counts once it is full: 400 ms, and 3 s for the short-term.
            if (double(fFrames) >= 0.4 * fSampleRate && ebur128_loudness_momentary(fState, &momentary) == EBUR128_SUCCESS)
                fMaxMomentary = std::isnan(fMaxMomentary) ? momentary : std::max(fMaxMomentary, momentary);
            if (double(fFrames) >= 3.0 * fSampleRate && ebur128_loudness_shortterm(fState, &shortTerm) == EBUR128_SUCCESS)
                fMaxShortTerm = std::isnan(fMaxShortTerm) ? shortTerm : std::max(fMaxShortTerm, shortTerm);
            fNextMaxima = fFrames + fMaximaStep;
        }
    }
}

// Unlike the maxima, curve points are taken before the windows are full.
void LoudnessMeter::sample()
{
    double momentary = -HUGE_VAL, shortTerm = -HUGE_VAL;
    ebur128_loudness_momentary(fState, &momentary);
    ebur128_loudness_shortterm(fState, &shortTerm);
    // The odd indexes stay because point i lies at (i + 1) steps: 4000 points 0.1 s apart become
    // 2000 at 0.2, 0.4 ... 400.0 s. The point due now, at 400.1 s, is then appended and the next
    // follows at 400.3 s.
    if (fCurve.size() == kMaxCurvePoints) {
        // Full: keep every other point, and take them half as often from now on.
        for (size_t i = 0; i < kMaxCurvePoints / 2; ++i)
            fCurve[i] = fCurve[2 * i + 1];
        fCurve.resize(kMaxCurvePoints / 2);
        fCurveStep *= 2;
    }
    fCurve.push_back({ double(fFrames) / fSampleRate, momentary, shortTerm });
    fNextPoint = fFrames + fCurveStep;
}

// A null state or a failed call, such as on a meter without kIntegrated, reads as -inf, the same
// as silence.
double LoudnessMeter::integratedLufs() const
{
    double value = 0.0;
    return fState != nullptr && ebur128_loudness_global(fState, &value) == EBUR128_SUCCESS ? value : -HUGE_VAL;
}

double LoudnessMeter::rangeLu() const
{
    double value = 0.0;
    return fState != nullptr && ebur128_loudness_range(fState, &value) == EBUR128_SUCCESS ? value : 0.0;
}

// Takes libebur128's peak getter as a parameter so that both kinds of peak share the loop. A
// channel whose call fails is passed over, so a null state or a meter without that peak's mode
// gives 0.
double LoudnessMeter::largestOfChannels(int (*peakOf)(ebur128_state*, unsigned int, double*)) const
{
    double peak = 0.0, value = 0.0;
    for (unsigned c = 0; fState != nullptr && c < fState->channels; ++c) {
        if (peakOf(fState, c, &value) == EBUR128_SUCCESS)
            peak = std::max(peak, value);
    }
    return peak;
}

double LoudnessMeter::samplePeak() const
{
    return largestOfChannels(ebur128_sample_peak);
}

double LoudnessMeter::truePeak() const
{
    return largestOfChannels(ebur128_true_peak);
}

} // namespace Render
