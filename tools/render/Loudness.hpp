// SPDX-License-Identifier: ISC
// Loudness: EBU R 128 figures of one signal, measured with libebur128.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <ebur128.h>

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
    kTruePeak = 1u << 3,   // 4x oversampled peaks: costly
    kCurve = 1u << 4,      // at most kMaxCurvePoints of momentary and short-term loudness
    kShortTermHistory = 1u << 5, // keeps 3 s of history (the range and the curve do anyway)
    kMaxima = 1u << 6,     // the largest momentary and short-term loudness
};

// One libebur128 state. Each figure comes out the same whichever other parts
// the state measures, so a signal's figures may be spread over several meters.
class LoudnessMeter
{
public:
    // singleMono: a mono file counts as one channel (BS.1770's own rule),
    // not as the same signal on both loudspeakers.
    LoudnessMeter(unsigned channels, unsigned long sampleRate, unsigned parts, bool singleMono = false);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    bool valid() const { return fState != nullptr; }
    unsigned parts() const { return fParts; }
    void add(const float* interleaved, size_t frames);

    double integratedLufs() const; // -inf when everything is gated
    double rangeLu() const;
    double samplePeak() const;     // linear, the largest of its channels
    double truePeak() const;       // linear
    double maxMomentaryLufs() const { return fMaxMomentary; }
    double maxShortTermLufs() const { return fMaxShortTerm; }
    const std::vector<LoudnessPoint>& curve() const { return fCurve; }
    // libebur128's own state: the integrated loudness of several signals together.
    ebur128_state* state() const { return fState; }

    static constexpr size_t kMaxCurvePoints = 4000;

private:
    void sample();
    double largestOfChannels(int (*peakOf)(ebur128_state*, unsigned int, double*)) const;

    ebur128_state* fState = nullptr;
    unsigned fParts;
    unsigned fChannels;
    double fSampleRate;
    uint64_t fFrames = 0;
    uint64_t fCurveStep;     // frames between curve points; doubles when the curve is full
    uint64_t fNextPoint;
    std::vector<LoudnessPoint> fCurve;
    uint64_t fMaximaStep;    // 100 ms
    uint64_t fNextMaxima;
    double fMaxMomentary = NAN, fMaxShortTerm = NAN;
};

} // namespace Render
