// SPDX-License-Identifier: ISC
// LevelMeter: levels of the input and the output, and the leveling they show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Render {

struct LevelWindow {
    double seconds;     // start of the window
    double inputDb;     // RMS, dBFS
    double outputDb;    // RMS, dBFS
    double reductionDb; // leveling gain, 0 where the input says nothing
};

struct LevelReport {
    double inputPeakDb, inputAverageDb;
    double outputPeakDb, outputAverageDb;
    double reductionDb;           // the deepest leveling gain reached
    double firstEngagedSeconds;   // below 0: never engaged
    double seconds;               // length of the file
    uint64_t nonFiniteInput = 0;  // NaN, infinite and beyond +100 dBFS input samples, taken as silence
    uint64_t nonFiniteOutput = 0;
    uint64_t clipped = 0;         // output samples clipped at full scale
    bool clips = false;           // the output's encoding clips (integer samples)
    std::vector<LevelWindow> windows; // for a plot only, at most kMaxPlotPoints
};

// A plot never holds more points than this, whatever the length.
constexpr size_t kMaxPlotPoints = 4000;

class LevelMeter
{
public:
    // constantGainDb: the gain the output carries besides the leveling
    // (PreGain, and a loudness target's gain): the output's gain over the
    // input, less that, is the leveling gain. keepWindows: for a plot.
    LevelMeter(double sampleRate, double constantGainDb, bool keepWindows);

    // A block of each side, both channels (mono: the same channel twice).
    void add(const float* inLeft, const float* inRight, const float* outLeft, const float* outRight, size_t frames);
    // The final output as written (after a limiter, on an integer encoding's
    // grid), interleaved: the output's peak and average come from here once
    // it is fed; the leveling's figures stay those of add().
    void addWritten(const float* interleaved, size_t frames, size_t channels);
    LevelReport finish();

private:
    void closeWindow();
    void keepWindow(double seconds, double inEnergy, double outEnergy, double reductionDb);

    double fSampleRate;
    double fConstantGainDb;
    uint64_t fWindowFrames;
    bool fKeepWindows;
    uint64_t fFrames = 0;
    double fInputPeak = 0.0, fOutputPeak = 0.0;
    double fInputEnergy = 0.0, fOutputEnergy = 0.0;
    uint64_t fWindowCount = 0;
    double fWindowIn = 0.0, fWindowOut = 0.0;
    double fDeepest = 0.0;
    double fFirstEngaged = -1.0;
    uint64_t fNonFiniteInput = 0, fNonFiniteOutput = 0;
    bool fWrittenFed = false;
    double fWrittenPeak = 0.0, fWrittenEnergy = 0.0;
    uint64_t fWrittenSamples = 0;

    // Plot points: each covers fWindowsPerPoint windows; when full, pairs merge.
    struct Point {
        double seconds, inEnergy, outEnergy, reductionDb;
        uint64_t windows;
    };
    std::vector<Point> fPoints;
    uint64_t fWindowsPerPoint = 1;
};

// A linear level in dB; minus infinity for silence.
double toDb(double linear);

// A level in dB with two decimals, "-inf" for silence.
std::string formatDb(double db);


} // namespace Render
