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
    std::vector<LevelWindow> windows;
};

class LevelMeter
{
public:
    // preGainDb is the PreGain control the run used: the output's gain over
    // the input, less that, is the leveling gain.
    LevelMeter(double sampleRate, double preGainDb);

    // One frame of each side, both channels (mono: the same sample twice).
    void add(float inLeft, float inRight, float outLeft, float outRight);
    LevelReport finish();

private:
    void closeWindow();

    double fSampleRate;
    double fPreGainDb;
    uint64_t fWindowFrames;
    uint64_t fFrames = 0;
    double fInputPeak = 0.0, fOutputPeak = 0.0;
    double fInputEnergy = 0.0, fOutputEnergy = 0.0;
    uint64_t fWindowCount = 0;
    double fWindowIn = 0.0, fWindowOut = 0.0;
    double fDeepest = 0.0;
    double fFirstEngaged = -1.0;
    std::vector<LevelWindow> fWindows;
};

std::string formatReport(const LevelReport& report);
std::string reportJson(const LevelReport& report);

} // namespace Render
