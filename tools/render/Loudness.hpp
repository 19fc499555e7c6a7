// SPDX-License-Identifier: ISC
// Loudness: EBU R 128 figures of one signal (BS.1770 loudness, EBU Tech 3342
// range, momentary and short-term maxima, sample and true peak).
#pragma once

#include "KWeighting.hpp"
#include "MeterLoops.hpp"
#include "Oversampler.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Render {

struct LoudnessFigures {
    // NaN where not measured (a quiet run with nothing to show measures none).
    double integratedLufs = NAN; // -inf for silence (everything gated)
    double rangeLu = NAN;
    double truePeakDb = 0.0;     // dBTP; measured only when asked for
    double samplePeakDb = NAN;   // dBFS
    bool truePeakMeasured = false;
    // The loudest 400 ms and 3 s, read every 100 ms; NaN when the signal is shorter than the window.
    double maxMomentaryLufs = NAN;
    double maxShortTermLufs = NAN;
    bool maximaMeasured = false;
};

// Momentary (400 ms) and short-term (3 s) loudness over time, for a plot.
struct LoudnessPoint {
    double seconds;
    double momentaryLufs;
    double shortTermLufs;
};

// What one meter measures.
enum LoudnessPart : unsigned {
    kIntegrated = 1u << 0,
    kRange = 1u << 1,
    kSamplePeak = 1u << 2,
    kTruePeak = 1u << 3,   // oversampled peaks: the costliest part
    kCurve = 1u << 4,      // at most kMaxCurvePoints of momentary and short-term loudness, each the loudest since the last
    kMaxima = 1u << 6,     // the largest momentary and short-term loudness
};

// The signal K-weighted, its energy summed over 100 ms segments (a tenth of
// the rate, rounded); every reading is made of the latest segments: a
// gating block of four, every 100 ms; a short-term window of thirty, every
// 100 ms for the maxima and the curve, every second for the range (windows
// overlapping by 2 s, as libebur128 reads the range: the tests hold the
// meter to its figures).
class LoudnessMeter
{
public:
    // singleMono: a mono file counts as one channel (BS.1770's own rule),
    // not as the same signal on both loudspeakers.
    LoudnessMeter(unsigned channels, unsigned long sampleRate, unsigned parts, bool singleMono = false,
                  const MeterLoops& loops = meterLoops());

    unsigned parts() const { return fParts; }
    void add(const float* interleaved, size_t frames);

    double integratedLufs() const; // -inf when everything is gated
    double rangeLu() const;
    double samplePeak() const;     // linear, the largest of its channels
    double truePeak() const;       // linear, never below the sample peak
    double maxMomentaryLufs() const { return fMaxMomentary; }
    double maxShortTermLufs() const { return fMaxShortTerm; }
    const std::vector<LoudnessPoint>& curve() const { return fCurve; }
    // The mean square of every gating block above the absolute gate, in
    // order: the integrated loudness of several signals together.
    const std::vector<double>& blocks() const { return fBlocks; }

    static constexpr size_t kMaxCurvePoints = 4000;
    static constexpr unsigned kSegmentsPerBlock = 4;
    static constexpr unsigned kSegmentsPerWindow = 30;
    static constexpr unsigned kSegmentsPerRangeStep = 10;

private:
    void closeSegment();
    double latest(unsigned segments) const; // mean square of the latest segments

    const MeterLoops& fLoops;
    unsigned fParts;
    unsigned fChannels;
    double fSampleRate;
    KWeighting fWeighting;
    uint64_t fSegmentFrames;
    double fWeights[2];
    KWeightingState fState[2];
    double fEnergy[2] = { 0.0, 0.0 };   // the segment so far, per channel
    double fPeak[2] = { 0.0, 0.0 };
    uint64_t fFrames = 0, fInSegment = 0, fSegments = 0;
    double fRing[kSegmentsPerWindow] = {};  // the latest segments' weighted energies

    Oversampler fOversampler;
    double fTruePeak[2] = { 0.0, 0.0 };
    std::vector<double> fHistory[2]; // per channel: the interpolator's samples before a piece, then the piece

    std::vector<double> fBlocks;
    std::vector<double> fWindows; // short-term mean squares above the absolute gate, for the range
    uint64_t fCurveStep = 1;      // segments between curve points; doubles when the curve is full
    uint64_t fNextPoint = 1;
    double fCurveMomentary = 0.0, fCurveShortTerm = 0.0; // the loudest mean squares since the last point
    std::vector<LoudnessPoint> fCurve;
    double fMaxMomentary = NAN, fMaxShortTerm = NAN;
};

// The gated loudness of the blocks of one or several signals (BS.1770: an
// absolute gate, then one 10 LU below their mean); -inf when all are gated.
double gatedLoudness(const std::vector<const std::vector<double>*>& blockLists);

// LUFS of a mean square.
double loudnessOf(double meanSquare);

} // namespace Render
