// SPDX-License-Identifier: ISC
#include "Loudness.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace Render {

namespace {

// BS.1770's absolute gate, -70 LUFS, as a mean square.
const double kAbsoluteGate = std::pow(10.0, (-70.0 + 0.691) / 10.0);
// The relative gates: 10 LU under the gated mean (integrated), 20 LU (range).
constexpr double kRelativeGate = 0.1;
constexpr double kRangeGate = 0.01;
// The range's percentiles of the loudness distribution.
constexpr double kRangeLow = 0.10, kRangeHigh = 0.95;
// Frames the true peak takes at a time through its interpolator.
constexpr size_t kPieceFrames = 1024;

} // namespace

double loudnessOf(double meanSquare)
{
    return 10.0 * std::log10(meanSquare) - 0.691;
}

LoudnessMeter::LoudnessMeter(unsigned channels, unsigned long sampleRate, unsigned parts, bool singleMono,
                             const MeterLoops& loops)
    : fLoops(loops), fParts(parts), fChannels(std::max(1u, std::min(2u, channels))), fSampleRate(double(sampleRate)),
      fWeighting(kWeightingFor(double(sampleRate))), fSegmentFrames(std::max<uint64_t>(1, (sampleRate + 5) / 10))
{
    // A mono file is heard on both loudspeakers: by default it counts as both
    // channels (dual mono, 3 LU above the single channel's reading).
    fWeights[0] = fWeights[1] = 1.0;
    if (fChannels == 1 && !singleMono)
        fWeights[0] = 2.0;
    if ((parts & kTruePeak) != 0) {
        fOversampler = oversamplerFor(double(sampleRate));
        for (unsigned c = 0; c < fChannels; ++c)
            fHistory[c].assign(fOversampler.taps - 1 + kPieceFrames, 0.0);
    }
}

void LoudnessMeter::add(const float* frames, size_t count)
{
    const bool truePeak = (fParts & kTruePeak) != 0;
    const size_t lead = fOversampler.taps > 0 ? fOversampler.taps - 1 : 0;
    while (count > 0) {
        // Up to the segment's end, so that every reading falls on one.
        size_t piece = size_t(std::min<uint64_t>(count, fSegmentFrames - fInSegment));
        if (truePeak)
            piece = std::min(piece, kPieceFrames);
        fLoops.weigh(fWeighting, fState, frames, piece, fChannels, fEnergy, fPeak);
        // A filter decaying in silence would reach subnormal values, slow on most processors.
        for (unsigned c = 0; c < fChannels; ++c) {
            for (double& v : fState[c].v)
                v = std::fabs(v) < DBL_MIN ? 0.0 : v;
        }
        if (truePeak) {
            for (unsigned c = 0; c < fChannels; ++c) {
                double* const x = fHistory[c].data();
                for (size_t i = 0; i < piece; ++i)
                    x[lead + i] = frames[i * fChannels + c];
                fTruePeak[c] = fLoops.interpolatedPeak(fOversampler, x + lead, piece, fTruePeak[c]);
                std::copy(x + piece, x + piece + lead, x);
            }
        }
        frames += piece * fChannels;
        count -= piece;
        fFrames += piece;
        fInSegment += piece;
        if (fInSegment == fSegmentFrames)
            closeSegment();
    }
}

double LoudnessMeter::latest(unsigned segments) const
{
    double sum = 0.0;
    for (uint64_t j = fSegments - std::min<uint64_t>(segments, fSegments); j < fSegments; ++j)
        sum += fRing[j % kSegmentsPerWindow];
    return sum / double(segments * fSegmentFrames);
}

void LoudnessMeter::closeSegment()
{
    double energy = 0.0;
    for (unsigned c = 0; c < fChannels; ++c) {
        energy += fEnergy[c] * fWeights[c];
        fEnergy[c] = 0.0;
    }
    fRing[fSegments % kSegmentsPerWindow] = energy;
    ++fSegments;
    fInSegment = 0;
    const bool block = fSegments >= kSegmentsPerBlock, window = fSegments >= kSegmentsPerWindow;
    const bool maxima = (fParts & kMaxima) != 0;
    if (block && ((fParts & kIntegrated) != 0 || maxima)) {
        const double momentary = latest(kSegmentsPerBlock);
        if ((fParts & kIntegrated) != 0 && momentary >= kAbsoluteGate)
            fBlocks.push_back(momentary);
        if (maxima) {
            const double lufs = loudnessOf(momentary);
            fMaxMomentary = std::isnan(fMaxMomentary) ? lufs : std::max(fMaxMomentary, lufs);
        }
    }
    if (window && maxima) {
        const double lufs = loudnessOf(latest(kSegmentsPerWindow));
        fMaxShortTerm = std::isnan(fMaxShortTerm) ? lufs : std::max(fMaxShortTerm, lufs);
    }
    if (window && (fParts & kRange) != 0 && (fSegments - kSegmentsPerWindow) % kSegmentsPerRangeStep == 0) {
        const double shortTerm = latest(kSegmentsPerWindow);
        if (shortTerm >= kAbsoluteGate)
            fWindows.push_back(shortTerm);
    }
    if ((fParts & kCurve) != 0) {
        // A point is the loudest of the readings since the one before it, so
        // that a loud moment stays in the curve however long the file.
        fCurveMomentary = std::max(fCurveMomentary, latest(kSegmentsPerBlock));
        fCurveShortTerm = std::max(fCurveShortTerm, latest(kSegmentsPerWindow));
    }
    if ((fParts & kCurve) != 0 && fSegments == fNextPoint) {
        if (fCurve.size() == kMaxCurvePoints) {
            // Full: every two points become one, at the later one's time, and
            // they are taken half as often from now on.
            for (size_t i = 0; i < kMaxCurvePoints / 2; ++i) {
                const LoudnessPoint a = fCurve[2 * i], b = fCurve[2 * i + 1];
                fCurve[i] = { b.seconds, std::max(a.momentaryLufs, b.momentaryLufs),
                              std::max(a.shortTermLufs, b.shortTermLufs) };
            }
            fCurve.resize(kMaxCurvePoints / 2);
            fCurveStep *= 2;
        }
        fCurve.push_back({ double(fFrames) / fSampleRate, loudnessOf(fCurveMomentary), loudnessOf(fCurveShortTerm) });
        fCurveMomentary = fCurveShortTerm = 0.0;
        fNextPoint = fSegments + fCurveStep;
    }
}

double gatedLoudness(const std::vector<const std::vector<double>*>& blockLists)
{
    double sum = 0.0;
    size_t count = 0;
    for (const std::vector<double>* blocks : blockLists) {
        for (const double block : *blocks)
            sum += block;
        count += blocks->size();
    }
    if (count == 0)
        return -HUGE_VAL;
    const double threshold = kRelativeGate * sum / double(count);
    sum = 0.0;
    count = 0;
    for (const std::vector<double>* blocks : blockLists) {
        for (const double block : *blocks) {
            if (block >= threshold) {
                sum += block;
                ++count;
            }
        }
    }
    return count == 0 ? -HUGE_VAL : loudnessOf(sum / double(count));
}

double LoudnessMeter::integratedLufs() const
{
    return gatedLoudness({ &fBlocks });
}

double LoudnessMeter::rangeLu() const
{
    if (fWindows.empty())
        return 0.0;
    std::vector<double> sorted(fWindows);
    std::sort(sorted.begin(), sorted.end());
    double mean = 0.0;
    for (const double w : sorted)
        mean += w;
    mean /= double(sorted.size());
    const auto first = std::lower_bound(sorted.begin(), sorted.end(), kRangeGate * mean);
    const size_t kept = size_t(sorted.end() - first);
    if (kept == 0)
        return 0.0;
    // The percentiles' windows, rounded to the nearest.
    const double low = *(first + long(double(kept - 1) * kRangeLow + 0.5));
    const double high = *(first + long(double(kept - 1) * kRangeHigh + 0.5));
    return loudnessOf(high) - loudnessOf(low);
}

double LoudnessMeter::samplePeak() const
{
    return std::max(fPeak[0], fPeak[1]);
}

double LoudnessMeter::truePeak() const
{
    return std::max({ fTruePeak[0], fTruePeak[1], samplePeak() });
}

} // namespace Render
