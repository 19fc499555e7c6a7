// SPDX-License-Identifier: ISC
// Limiter: x42's Digital Peak Limiter, hosted through lilv after the target
// gain, its latency taken out so that what leaves it lines up with what came in.
#pragma once

#include "PluginHost.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
    double secondsLimited = 0.0;     // time with more than 0.1 dB of reduction
    uint32_t latencyFrames = 0;
    // Seconds and the deepest reduction there, in dB, at most kMaxCurvePoints of them, for a plot.
    std::vector<std::pair<double, double>> curve;
    static constexpr size_t kMaxCurvePoints = 4000;
};

// The signal goes through in segments of a fixed length, each on a fresh
// instance that first hears the audio before it (far longer than the
// limiter's memory) and then the latency's worth after it. A segment's output
// depends on the signal alone, so segments run on several threads and the
// result is the same whatever their number. A mono file runs through the
// stereo limiter as the same signal twice: both channels get the same gain.
class Limiter
{
public:
    Limiter();
    ~Limiter();
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    // Loads the plug-in on every thread: the error names the package when it is missing.
    bool load(unsigned threads, std::string& error);
    const std::string& name() const;
    const std::string& version() const;

    // A new render at this threshold, true peak on.
    bool start(double sampleRate, uint32_t block, double thresholdDb, std::string& error);

    // Feeds frames; appends to outLeft/outRight what is done, lined up with
    // the input: in the end, as many frames as went in.
    bool process(const float* left, const float* right, size_t frames, std::vector<float>& outLeft,
                 std::vector<float>& outRight, std::string& error);
    // After the last frames: the rest, the end padded with silence.
    bool flush(std::vector<float>& outLeft, std::vector<float>& outRight, std::string& error);

    LimiterFigures figures() const;

private:
    struct Segment;
    struct Worker;
    void dispatch(bool flushing);
    bool collect(bool all, std::vector<float>& outLeft, std::vector<float>& outRight, std::string& error);
    void work(Worker& worker);
    bool limit(Worker& worker, Segment& segment);

    std::vector<std::unique_ptr<Worker>> fWorkers;
    double fSampleRate = 48000.0;
    uint32_t fBlock = 512;
    float fThresholdDb = -1.0f;
    uint32_t fLatency = 0;
    // Input not yet given to a segment, from the start of the next one's lead-in.
    std::vector<float> fLeft, fRight;
    uint64_t fBufferStart = 0; // frame of fLeft[0]
    uint64_t fNextSegment = 0; // first frame of the next segment
    uint64_t fFed = 0;
    std::deque<std::shared_ptr<Segment>> fInFlight; // in order
    mutable std::mutex fMutex;
    std::condition_variable fChanged;
    std::deque<std::shared_ptr<Segment>> fQueue;
    bool fStopping = false;
    double fDeepest = 0.0;
    uint64_t fLimitedFrames = 0;
    std::vector<float> fWindows; // each window's reduction, in dB, from the start
};

} // namespace Render
