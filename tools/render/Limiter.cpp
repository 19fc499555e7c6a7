// SPDX-License-Identifier: ISC
#include "Limiter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Render {

namespace {

// Frames a segment gives out, and the frames before it its instance hears
// first: 186 ms at 44.1 kHz, forty times the limiter's release of 10 ms and
// far past its attack, so that the gain it has reached is the one a single
// instance running from the start would have.
constexpr uint64_t kSegmentFrames = 1u << 16;
constexpr uint64_t kLeadInFrames = 1u << 13;
// Windows of about 10 ms, a whole number of them in a segment, so that they
// fall where they would in one run from the start.
constexpr size_t kReductionWindowFrames = 512;
static_assert(kSegmentFrames % kReductionWindowFrames == 0, "windows fit in segments");
// A window's reduction counts as limiting past this, in dB.
constexpr double kLimitedDb = -0.1;
// Windows quieter than this at the limiter's input are not compared.
constexpr float kQuietestCompared = 1e-4f;

// The most latency a limiter may report: a second of audio.
constexpr double kMostLatencySeconds = 1.0;

std::string formatValue(float value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", double(value));
    return text;
}

void setControl(PluginHost& host, const char* symbol, float value)
{
    if (const ControlPort* const port = host.control(symbol))
        host.setControl(*port, value);
}

} // namespace

struct Limiter::Segment {
    uint64_t first = 0;        // frame of the first output
    size_t leadIn = 0;         // frames heard before it
    size_t frames = 0;         // given out
    std::vector<float> left, right; // lead-in, the segment, then the latency's worth after it
    std::vector<float> outLeft, outRight;
    double deepest = 0.0;
    uint64_t limitedFrames = 0;
    std::vector<float> windows; // reduction, dB
    bool done = false;
    std::string error;
};

struct Limiter::Worker {
    PluginHost host;
    std::thread thread;
};

Limiter::Limiter() = default;

Limiter::~Limiter()
{
    {
        const std::lock_guard<std::mutex> lock(fMutex);
        fStopping = true;
    }
    fChanged.notify_all();
    for (auto& worker : fWorkers) {
        if (worker->thread.joinable())
            worker->thread.join();
    }
}

bool limiterInstalled(std::string& error)
{
    PluginHost host;
    return host.loadInstalled(kLimiterUri, kLimiterPackage, error);
}

bool Limiter::load(unsigned threads, std::string& error)
{
    threads = std::max(1u, threads);
    for (unsigned i = 0; i < threads; ++i) {
        fWorkers.emplace_back(new Worker);
        if (!fWorkers.back()->host.loadInstalled(kLimiterUri, kLimiterPackage, error))
            return false;
    }
    // The controls the renders set, each able to take what they set it to.
    const PluginHost& host = fWorkers.front()->host;
    const struct {
        const char* symbol;
        float lowest, highest;
    } needed[] = { { "enable", 1.0f, 1.0f }, { "gain", 0.0f, 0.0f }, { "truepeak", 1.0f, 1.0f },
                   { "threshold", float(kLimiterLowestThresholdDb), 0.0f } };
    for (const auto& control : needed) {
        const ControlPort* const port = host.control(control.symbol);
        if (port == nullptr || !(port->minimum <= control.lowest && port->maximum >= control.highest)) {
            error = "the limiter " + host.name() + " (" + kLimiterUri + ") has no control '" + control.symbol +
                    "' that takes " + formatValue(control.lowest) +
                    (control.lowest != control.highest ? " to " + formatValue(control.highest) : std::string()) +
                    ": it cannot be used";
            return false;
        }
    }
    // One thread: the segments run on the caller's.
    for (size_t i = 0; threads > 1 && i < fWorkers.size(); ++i)
        fWorkers[i]->thread = std::thread(&Limiter::work, this, std::ref(*fWorkers[i]));
    return true;
}

const std::string& Limiter::name() const
{
    return fWorkers.front()->host.name();
}

const std::string& Limiter::version() const
{
    return fWorkers.front()->host.version();
}

bool Limiter::start(double sampleRate, uint32_t block, double thresholdDb, std::string& error)
{
    fSampleRate = sampleRate;
    fBlock = block;
    fThresholdDb = float(std::max(kLimiterLowestThresholdDb, std::min(0.0, thresholdDb)));
    fLeft.clear();
    fRight.clear();
    fBufferStart = fNextSegment = fFed = 0;
    fInFlight.clear();
    fDeepest = 0.0;
    fLimitedFrames = 0;
    fWindows.clear();
    // The latency, from an instance that has run once.
    PluginHost& probe = fWorkers.front()->host;
    if (!probe.instantiate(sampleRate, block, error))
        return false;
    const std::vector<float> silence(1, 0.0f);
    std::vector<float> out(1), outRight(1);
    probe.run(silence.data(), silence.data(), out.data(), outRight.data(), 1);
    const float latency = probe.output("latency");
    if (!std::isfinite(latency) || latency > float(kMostLatencySeconds * sampleRate)) {
        error = "the limiter " + probe.name() + " reports a latency of " + formatValue(latency) +
                " frames, more than a second: refused";
        return false;
    }
    fLatency = latency > 0.0f ? uint32_t(std::lround(latency)) : 0;
    return true;
}

// The next segment, its input all there (lead-in, latency and all, or the
// end of the input when flushing), to a thread or run here.
void Limiter::dispatch(bool flushing)
{
    const uint64_t end = fNextSegment + kSegmentFrames;
    std::shared_ptr<Segment> segment(new Segment);
    segment->first = fNextSegment;
    segment->frames = size_t(std::min(end, fFed) - fNextSegment);
    const uint64_t from = fNextSegment > kLeadInFrames ? fNextSegment - kLeadInFrames : 0;
    segment->leadIn = size_t(fNextSegment - from);
    const size_t begin = size_t(from - fBufferStart);
    const size_t wanted = segment->leadIn + segment->frames + fLatency;
    const size_t taken = std::min(fLeft.size() - begin, wanted);
    segment->left.assign(fLeft.begin() + long(begin), fLeft.begin() + long(begin + taken));
    segment->right.assign(fRight.begin() + long(begin), fRight.begin() + long(begin + taken));
    segment->left.resize(wanted, 0.0f); // past the end of the input: silence
    segment->right.resize(wanted, 0.0f);
    (void)flushing;
    fNextSegment += segment->frames;
    // What the next segment's lead-in needs stays.
    const uint64_t keepFrom = fNextSegment > kLeadInFrames ? fNextSegment - kLeadInFrames : 0;
    const size_t drop = size_t(std::min<uint64_t>(keepFrom - fBufferStart, fLeft.size()));
    fLeft.erase(fLeft.begin(), fLeft.begin() + long(drop));
    fRight.erase(fRight.begin(), fRight.begin() + long(drop));
    fBufferStart += drop;
    fInFlight.push_back(segment);
    if (!fWorkers.front()->thread.joinable()) {
        limit(*fWorkers.front(), *segment);
        segment->done = true;
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(fMutex);
        fQueue.push_back(segment);
    }
    fChanged.notify_all();
}

// The segments done, in order, into the output; with wait, the first one
// waited for first.
bool Limiter::collect(bool wait, std::vector<float>& outLeft, std::vector<float>& outRight, std::string& error)
{
    while (!fInFlight.empty()) {
        Segment& segment = *fInFlight.front();
        {
            std::unique_lock<std::mutex> lock(fMutex);
            if (wait)
                fChanged.wait(lock, [&] { return segment.done; });
            else if (!segment.done)
                return true;
        }
        if (!segment.error.empty()) {
            error = segment.error;
            return false;
        }
        outLeft.insert(outLeft.end(), segment.outLeft.begin(), segment.outLeft.end());
        outRight.insert(outRight.end(), segment.outRight.begin(), segment.outRight.end());
        fDeepest = std::min(fDeepest, segment.deepest);
        fLimitedFrames += segment.limitedFrames;
        fWindows.insert(fWindows.end(), segment.windows.begin(), segment.windows.end());
        fInFlight.pop_front();
        wait = false;
    }
    return true;
}

bool Limiter::process(const float* left, const float* right, size_t frames, std::vector<float>& outLeft,
                      std::vector<float>& outRight, std::string& error)
{
    fLeft.insert(fLeft.end(), left, left + frames);
    fRight.insert(fRight.end(), right, right + frames);
    fFed += frames;
    while (fFed >= fNextSegment + kSegmentFrames + fLatency) {
        dispatch(false);
        // Every thread busy, and no more than twice as many segments waiting.
        if (fInFlight.size() > 2 * fWorkers.size() && !collect(true, outLeft, outRight, error))
            return false;
    }
    return collect(false, outLeft, outRight, error);
}

bool Limiter::flush(std::vector<float>& outLeft, std::vector<float>& outRight, std::string& error)
{
    while (fNextSegment < fFed)
        dispatch(true);
    while (!fInFlight.empty()) {
        if (!collect(true, outLeft, outRight, error))
            return false;
    }
    return true;
}

void Limiter::work(Worker& worker)
{
    for (;;) {
        std::shared_ptr<Segment> segment;
        {
            std::unique_lock<std::mutex> lock(fMutex);
            fChanged.wait(lock, [&] { return fStopping || !fQueue.empty(); });
            if (fStopping)
                return;
            segment = fQueue.front();
            fQueue.pop_front();
        }
        limit(worker, *segment);
        {
            const std::lock_guard<std::mutex> lock(fMutex);
            segment->done = true;
        }
        fChanged.notify_all();
    }
}

// One segment on a fresh instance of the worker's own.
bool Limiter::limit(Worker& worker, Segment& segment)
{
    PluginHost& host = worker.host;
    if (!host.instantiate(fSampleRate, fBlock, segment.error))
        return false;
    for (const ControlPort& port : host.controls())
        host.setControl(port, std::isnan(port.defaultValue) ? 0.0f : port.defaultValue);
    setControl(host, "enable", 1.0f);
    setControl(host, "gain", 0.0f);
    setControl(host, "truepeak", 1.0f);
    setControl(host, "threshold", fThresholdDb);
    const size_t total = segment.left.size();
    std::vector<float> outLeft(total), outRight(total);
    for (size_t at = 0; at < total; at += fBlock) {
        const uint32_t n = uint32_t(std::min<size_t>(fBlock, total - at));
        host.run(segment.left.data() + at, segment.right.data() + at, outLeft.data() + at, outRight.data() + at, n);
    }
    for (size_t i = 0; i < total; ++i) {
        if (!std::isfinite(outLeft[i]) || !std::isfinite(outRight[i])) {
            segment.error = "the limiter " + host.name() + " (" + kLimiterUri + ") put out a sample that is NaN or infinite";
            return false;
        }
    }
    const size_t from = segment.leadIn + fLatency;
    segment.outLeft.assign(outLeft.begin() + long(from), outLeft.begin() + long(from + segment.frames));
    segment.outRight.assign(outRight.begin() + long(from), outRight.begin() + long(from + segment.frames));

    // The reduction: each window's output peak against its input's.
    const size_t window = kReductionWindowFrames;
    const float* const inLeft = segment.left.data() + segment.leadIn;
    const float* const inRight = segment.right.data() + segment.leadIn;
    for (size_t start = 0; start < segment.frames; start += window) {
        const size_t end = std::min(segment.frames, start + window);
        float in = 0.0f, out = 0.0f;
        for (size_t i = start; i < end; ++i) {
            in = std::max(in, std::max(std::fabs(inLeft[i]), std::fabs(inRight[i])));
            out = std::max(out, std::max(std::fabs(segment.outLeft[i]), std::fabs(segment.outRight[i])));
        }
        if (in <= kQuietestCompared) {
            segment.windows.push_back(0.0f);
            continue;
        }
        const double db = std::min(0.0, 20.0 * std::log10(std::max(double(out), 1e-12) / double(in)));
        segment.windows.push_back(float(db));
        segment.deepest = std::min(segment.deepest, db);
        if (db < kLimitedDb)
            segment.limitedFrames += end - start;
    }
    segment.left.clear();
    segment.left.shrink_to_fit();
    segment.right.clear();
    segment.right.shrink_to_fit();
    return true;
}

LimiterFigures Limiter::figures() const
{
    LimiterFigures figures;
    figures.largestReductionDb = fDeepest;
    figures.secondsLimited = double(fLimitedFrames) / fSampleRate;
    figures.latencyFrames = fLatency;
    const size_t per = std::max<size_t>(1, (fWindows.size() + LimiterFigures::kMaxCurvePoints - 1) / LimiterFigures::kMaxCurvePoints);
    for (size_t at = 0; at < fWindows.size(); at += per) {
        const auto end = fWindows.begin() + long(std::min(fWindows.size(), at + per));
        figures.curve.emplace_back(double(at * kReductionWindowFrames) / fSampleRate,
                                   double(*std::min_element(fWindows.begin() + long(at), end)));
    }
    return figures;
}

} // namespace Render
