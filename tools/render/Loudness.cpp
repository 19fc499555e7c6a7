#include "Loudness.hpp"

#include "LevelMeter.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>

namespace Render {

LoudnessMeter::LoudnessMeter(unsigned channels, unsigned long sampleRate, bool truePeak, bool curve)
    : fChannels(channels), fSampleRate(double(sampleRate)), fTruePeak(truePeak), fKeepCurve(curve),
      fCurveStep(std::max<uint64_t>(1, sampleRate / 10)), fNextPoint(fCurveStep)
{
    int mode = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_M | EBUR128_MODE_S;
    if (truePeak)
        mode |= EBUR128_MODE_TRUE_PEAK;
    fState = ebur128_init(channels, sampleRate, mode);
    // A mono file is heard on both loudspeakers: it counts as both channels.
    if (fState != nullptr && channels == 1)
        ebur128_set_channel(fState, 0, EBUR128_DUAL_MONO);
}

LoudnessMeter::~LoudnessMeter()
{
    if (fState != nullptr)
        ebur128_destroy(&fState);
}

void LoudnessMeter::add(const float* interleaved, size_t frames)
{
    if (fState == nullptr)
        return;
    while (frames > 0) {
        // Up to the next curve point, so that points fall on exact times.
        const size_t piece = fKeepCurve ? size_t(std::min<uint64_t>(frames, fNextPoint - fFrames)) : frames;
        ebur128_add_frames_float(fState, interleaved, piece);
        interleaved += piece * fChannels;
        frames -= piece;
        fFrames += piece;
        if (fKeepCurve && fFrames == fNextPoint)
            sample();
    }
}

void LoudnessMeter::sample()
{
    double momentary = -HUGE_VAL, shortTerm = -HUGE_VAL;
    ebur128_loudness_momentary(fState, &momentary);
    ebur128_loudness_shortterm(fState, &shortTerm);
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

LoudnessFigures LoudnessMeter::figures() const
{
    LoudnessFigures f;
    if (fState == nullptr)
        return f;
    double value = 0.0;
    f.integratedLufs = ebur128_loudness_global(fState, &value) == EBUR128_SUCCESS ? value : -HUGE_VAL;
    f.rangeLu = ebur128_loudness_range(fState, &value) == EBUR128_SUCCESS ? value : 0.0;
    double sample = 0.0, truePeak = 0.0;
    for (unsigned c = 0; c < fChannels; ++c) {
        if (ebur128_sample_peak(fState, c, &value) == EBUR128_SUCCESS)
            sample = std::max(sample, value);
        if (fTruePeak && ebur128_true_peak(fState, c, &value) == EBUR128_SUCCESS)
            truePeak = std::max(truePeak, value);
    }
    f.samplePeakDb = toDb(sample);
    f.truePeakMeasured = fTruePeak;
    f.truePeakDb = fTruePeak ? toDb(truePeak) : f.samplePeakDb;
    return f;
}

} // namespace Render
