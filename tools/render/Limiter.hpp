// Limiter: x42's Digital Peak Limiter, hosted through lilv after the target
// gain, its latency taken out so that what leaves it lines up with what came in.
#pragma once

#include "PluginHost.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace Render {

// The limiter of --limit and the package that installs it.
constexpr const char* kLimiterUri = "http://gareus.org/oss/lv2/dpl#stereo";
constexpr const char* kLimiterPackage = "x42-plugins";
// Its threshold's range, in dB.
constexpr double kLimiterLowestThresholdDb = -10.0;

// Whether the limiter is installed; if not, the error names its package.
bool limiterInstalled(std::string& error);

// What the limiter did over one render.
struct LimiterFigures {
    double largestReductionDb = 0.0; // the deepest gain reduction, 0 or below
    double secondsLimited = 0.0;     // time with more than kLimitedDb of reduction
    uint32_t latencyFrames = 0;
};

// A mono file runs through the stereo limiter as the same signal twice, so
// that both channels get the same gain and the one kept is what mono would give.
class Limiter
{
public:
    // Loads the plug-in: the error names the package when it is missing.
    bool load(std::string& error);
    const std::string& name() const { return fHost.name(); }
    const std::string& version() const { return fHost.version(); }

    // A fresh instance, true peak on, at this threshold.
    bool start(double sampleRate, uint32_t block, double thresholdDb, std::string& error);

    // Feeds frames; appends to outLeft/outRight what comes out once the
    // latency is taken away, the same number of frames in total as went in.
    void process(const float* left, const float* right, size_t frames, std::vector<float>& outLeft,
                 std::vector<float>& outRight);
    // After the last frames: latency frames of silence, so that the output is as long as the input.
    void flush(std::vector<float>& outLeft, std::vector<float>& outRight);

    LimiterFigures figures() const;

private:
    void measure(const float* inLeft, const float* inRight, const float* outLeft, const float* outRight, size_t n);

    PluginHost fHost;
    uint32_t fBlock = 512;
    double fSampleRate = 48000.0;
    bool fLatencyKnown = false;
    uint64_t fToDrop = 0;
    std::vector<float> fDelayedLeft, fDelayedRight; // its input, waiting for the output it makes
    std::vector<float> fRunLeft, fRunRight;
    // Reduction: the output's peak against its input's, window by window.
    size_t fWindowFrames = 480;
    size_t fInWindow = 0;
    float fWindowIn = 0.0f, fWindowOut = 0.0f;
    double fDeepest = 0.0;
    uint64_t fLimitedWindows = 0;
    uint32_t fLatency = 0;
};

} // namespace Render
