// SPDX-License-Identifier: ISC
#include "Measurement.hpp"

#include "LevelMeter.hpp"

#include <algorithm>

namespace Render {

namespace {

struct MeterPlan {
    unsigned parts;
    int channel;
};

std::vector<MeterPlan> plan(unsigned channels, const LoudnessRequest& request, bool spread)
{
    const unsigned curve = request.curve ? kCurve : 0u;
    std::vector<MeterPlan> meters;
    if (!spread) {
        meters.push_back({ kIntegrated | kRange | kSamplePeak | curve | (request.truePeak ? kTruePeak : 0u), -1 });
    } else {
        // libebur128 filters every channel in turn, then sums each gating block
        // four times and each short-term window three: the integrated loudness and
        // the range go apart, and each channel's true peak on its own. The
        // integrated meter keeps the short-term window too: the length of its
        // history decides where sums wrap around, and so their last bits. The
        // integrated meter is the slowest: the sample peak goes with the range.
        meters.push_back({ kIntegrated | kShortTermHistory, -1 });
        meters.push_back({ kRange | kSamplePeak | curve, -1 });
        for (unsigned c = 0; request.truePeak && c < channels; ++c)
            meters.push_back({ kTruePeak, channels == 1 ? -1 : int(c) });
    }
    // The loudest momentary and short-term loudness are read every 100 ms,
    // and libebur128 sums the whole 3 s window for each reading: a meter of
    // their own, on a thread of its own, in either plan.
    if (request.maxima)
        meters.push_back({ kMaxima, -1 });
    return meters;
}

} // namespace

Measurement::Measurement(unsigned channels, unsigned long sampleRate, const LoudnessRequest& request, bool spread)
    : fChannels(channels), fTruePeak(request.truePeak), fMaxima(request.maxima)
{
    for (const MeterPlan& meter : plan(channels, request, spread))
        fMeters.emplace_back(new LoudnessMeter(channels, sampleRate, meter.parts, meter.channel, request.singleMono));
    for (Slot& slot : fSlots)
        slot.samples.resize(kSlotFrames * channels);
    fTaken.assign(fMeters.size(), 0);
    for (size_t i = 0; i < fMeters.size(); ++i)
        fThreads.emplace_back(&Measurement::work, this, i);
}

Measurement::~Measurement()
{
    finish();
}

size_t Measurement::threads(unsigned channels, const LoudnessRequest& request, bool spread)
{
    return plan(channels, request, spread).size();
}

uint64_t Measurement::slowest() const
{
    return *std::min_element(fTaken.begin(), fTaken.end());
}

void Measurement::push(const float* interleaved, size_t frames)
{
    while (frames > 0) {
        const size_t n = std::min(frames, kSlotFrames);
        Slot* slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(fMutex);
            fChanged.wait(lock, [this] { return fPushed - slowest() < kSlots; });
            slot = &fSlots[fPushed % kSlots];
        }
        std::copy(interleaved, interleaved + n * fChannels, slot->samples.begin());
        slot->frames = n;
        {
            const std::lock_guard<std::mutex> lock(fMutex);
            ++fPushed;
        }
        fChanged.notify_all();
        interleaved += n * fChannels;
        frames -= n;
    }
}

void Measurement::finish()
{
    {
        const std::lock_guard<std::mutex> lock(fMutex);
        fDone = true;
    }
    fChanged.notify_all();
    for (std::thread& thread : fThreads) {
        if (thread.joinable())
            thread.join();
    }
}

void Measurement::work(size_t meter)
{
    for (;;) {
        const Slot* slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(fMutex);
            fChanged.wait(lock, [this, meter] { return fTaken[meter] < fPushed || fDone; });
            if (fTaken[meter] == fPushed)
                return; // done, and nothing left
            slot = &fSlots[fTaken[meter] % kSlots];
        }
        fMeters[meter]->add(slot->samples.data(), slot->frames);
        {
            const std::lock_guard<std::mutex> lock(fMutex);
            ++fTaken[meter];
        }
        fChanged.notify_all();
    }
}

LoudnessFigures Measurement::figures() const
{
    LoudnessFigures f;
    double samplePeak = 0.0, truePeak = 0.0;
    for (const auto& meter : fMeters) {
        const unsigned parts = meter->parts();
        if ((parts & kIntegrated) != 0)
            f.integratedLufs = meter->integratedLufs();
        if ((parts & kRange) != 0)
            f.rangeLu = meter->rangeLu();
        if ((parts & kSamplePeak) != 0)
            samplePeak = std::max(samplePeak, meter->samplePeak());
        if ((parts & kTruePeak) != 0)
            truePeak = std::max(truePeak, meter->truePeak());
        if ((parts & kMaxima) != 0) {
            f.maxMomentaryLufs = meter->maxMomentaryLufs();
            f.maxShortTermLufs = meter->maxShortTermLufs();
        }
    }
    f.samplePeakDb = toDb(samplePeak);
    f.truePeakMeasured = fTruePeak;
    f.maximaMeasured = fMaxima;
    f.truePeakDb = fTruePeak ? toDb(truePeak) : f.samplePeakDb;
    return f;
}

ebur128_state* Measurement::integratedState() const
{
    for (const auto& meter : fMeters) {
        if ((meter->parts() & kIntegrated) != 0)
            return meter->state();
    }
    return nullptr;
}

const std::vector<LoudnessPoint>& Measurement::curve() const
{
    for (const auto& meter : fMeters) {
        if ((meter->parts() & kCurve) != 0)
            return meter->curve();
    }
    return fNoCurve;
}

} // namespace Render
