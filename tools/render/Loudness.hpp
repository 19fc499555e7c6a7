// Loudness: EBU R 128 figures of one signal, measured with libebur128.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <ebur128.h>

namespace Render {

struct LoudnessFigures {
    double integratedLufs = 0.0; // -inf for silence (everything gated)
    double rangeLu = 0.0;
    double truePeakDb = 0.0;     // dBTP; measured only when asked for
    double samplePeakDb = 0.0;   // dBFS
    bool truePeakMeasured = false;
};

// Momentary (400 ms) and short-term (3 s) loudness over time, for a plot.
struct LoudnessPoint {
    double seconds;
    double momentaryLufs;
    double shortTermLufs;
};

class LoudnessMeter
{
public:
    // truePeak: 4x oversampled peaks (costly); curve: keep at most
    // kMaxCurvePoints points of momentary and short-term loudness.
    LoudnessMeter(unsigned channels, unsigned long sampleRate, bool truePeak, bool curve);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    bool valid() const { return fState != nullptr; }
    void add(const float* interleaved, size_t frames);
    LoudnessFigures figures() const;
    const std::vector<LoudnessPoint>& curve() const { return fCurve; }

    static constexpr size_t kMaxCurvePoints = 4000;

private:
    void sample();

    ebur128_state* fState = nullptr;
    unsigned fChannels;
    double fSampleRate;
    bool fTruePeak;
    bool fKeepCurve;
    uint64_t fFrames = 0;
    uint64_t fCurveStep;     // frames between curve points; doubles when the curve is full
    uint64_t fNextPoint;
    std::vector<LoudnessPoint> fCurve;
};

} // namespace Render
