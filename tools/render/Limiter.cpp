#include "Limiter.hpp"

#include <algorithm>
#include <cmath>

namespace Render {

namespace {

// A window's reduction counts as limiting past this, in dB.
constexpr double kLimitedDb = -0.1;
// Windows quieter than this at the limiter's input are not compared.
constexpr float kQuietestCompared = 1e-4f;

void setControl(PluginHost& host, const char* symbol, float value)
{
    if (const ControlPort* const port = host.control(symbol))
        host.setControl(*port, value);
}

} // namespace

bool limiterInstalled(std::string& error)
{
    Limiter limiter;
    return limiter.load(error);
}

bool Limiter::load(std::string& error)
{
    return fHost.loadInstalled(kLimiterUri, kLimiterPackage, error);
}

bool Limiter::start(double sampleRate, uint32_t block, double thresholdDb, std::string& error)
{
    if (!fHost.instantiate(sampleRate, block, error))
        return false;
    for (const ControlPort& port : fHost.controls())
        fHost.setControl(port, std::isnan(port.defaultValue) ? 0.0f : port.defaultValue);
    setControl(fHost, "enable", 1.0f);
    setControl(fHost, "gain", 0.0f);
    setControl(fHost, "truepeak", 1.0f);
    setControl(fHost, "threshold", float(std::max(kLimiterLowestThresholdDb, std::min(0.0, thresholdDb))));
    fBlock = block;
    fSampleRate = sampleRate;
    fLatencyKnown = false;
    fToDrop = 0;
    fDelayedLeft.clear();
    fDelayedRight.clear();
    fRunLeft.assign(block, 0.0f);
    fRunRight.assign(block, 0.0f);
    fWindowFrames = std::max<size_t>(1, size_t(sampleRate / 100.0)); // 10 ms
    fInWindow = 0;
    fWindowIn = fWindowOut = 0.0f;
    fDeepest = 0.0;
    fLimitedWindows = 0;
    fLatency = 0;
    return true;
}

void Limiter::process(const float* left, const float* right, size_t frames, std::vector<float>& outLeft,
                      std::vector<float>& outRight)
{
    for (size_t at = 0; at < frames; at += fBlock) {
        const uint32_t n = uint32_t(std::min<size_t>(fBlock, frames - at));
        fHost.run(left + at, right + at, fRunLeft.data(), fRunRight.data(), n);
        if (!fLatencyKnown) {
            // The latency port holds its figure from the first run on.
            const float latency = fHost.output("latency");
            fLatency = std::isfinite(latency) && latency > 0.0f ? uint32_t(std::lround(latency)) : 0;
            fToDrop = fLatency;
            fLatencyKnown = true;
        }
        fDelayedLeft.insert(fDelayedLeft.end(), left + at, left + at + n);
        fDelayedRight.insert(fDelayedRight.end(), right + at, right + at + n);
        const size_t dropped = size_t(std::min<uint64_t>(fToDrop, n));
        fToDrop -= dropped;
        const size_t kept = n - dropped;
        if (kept == 0)
            continue;
        outLeft.insert(outLeft.end(), fRunLeft.begin() + long(dropped), fRunLeft.begin() + long(n));
        outRight.insert(outRight.end(), fRunRight.begin() + long(dropped), fRunRight.begin() + long(n));
        measure(fDelayedLeft.data(), fDelayedRight.data(), fRunLeft.data() + dropped, fRunRight.data() + dropped, kept);
        fDelayedLeft.erase(fDelayedLeft.begin(), fDelayedLeft.begin() + long(kept));
        fDelayedRight.erase(fDelayedRight.begin(), fDelayedRight.begin() + long(kept));
    }
}

void Limiter::flush(std::vector<float>& outLeft, std::vector<float>& outRight)
{
    // What is still inside (the latency's worth, or the whole input when it
    // was shorter) comes out behind silence; the silence beyond it is no part of the output.
    const size_t wanted = outLeft.size() + fDelayedLeft.size();
    const std::vector<float> silence(fBlock, 0.0f);
    while (outLeft.size() < wanted)
        process(silence.data(), silence.data(), fBlock, outLeft, outRight);
    outLeft.resize(wanted);
    outRight.resize(wanted);
    fDelayedLeft.clear();
    fDelayedRight.clear();
}

void Limiter::measure(const float* inLeft, const float* inRight, const float* outLeft, const float* outRight, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        fWindowIn = std::max(fWindowIn, std::max(std::fabs(inLeft[i]), std::fabs(inRight[i])));
        fWindowOut = std::max(fWindowOut, std::max(std::fabs(outLeft[i]), std::fabs(outRight[i])));
        if (++fInWindow < fWindowFrames)
            continue;
        if (fWindowIn > kQuietestCompared) {
            const double db = std::min(0.0, 20.0 * std::log10(std::max(double(fWindowOut), 1e-12) / double(fWindowIn)));
            fDeepest = std::min(fDeepest, db);
            if (db < kLimitedDb)
                ++fLimitedWindows;
        }
        fInWindow = 0;
        fWindowIn = fWindowOut = 0.0f;
    }
}

LimiterFigures Limiter::figures() const
{
    LimiterFigures figures;
    figures.largestReductionDb = fDeepest;
    figures.secondsLimited = double(fLimitedWindows * fWindowFrames) / fSampleRate;
    figures.latencyFrames = fLatency;
    return figures;
}

} // namespace Render
