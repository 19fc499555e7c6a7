// SPDX-License-Identifier: ISC
#include "Measurement.hpp"

#include "LevelMeter.hpp"

#include <algorithm>

namespace Render {

namespace {

struct MeterPlan {
    unsigned parts;
};

// The meters of libebur128 states over the whole signal; the true peak's
// shared meters come on top when spread.
std::vector<MeterPlan> plan(const LoudnessRequest& request, bool spread)
{
    const unsigned curve = request.curve ? kCurve : 0u;
    std::vector<MeterPlan> meters;
    // Without the range the integrated meter keeps its history all the same.
    const unsigned range = request.range ? kRange : kShortTermHistory;
    if (!spread) {
        meters.push_back({ kIntegrated | range | kSamplePeak | curve | (request.truePeak ? kTruePeak : 0u) });
    } else if (!request.range && !request.curve) {
        meters.push_back({ kIntegrated | kShortTermHistory | kSamplePeak });
    } else {
        // libebur128 filters every channel in turn, then sums each gating block
        // four times and each short-term window three: the integrated loudness and
        // the range go apart. The integrated meter keeps the short-term window too:
        // the length of its history decides where sums wrap around, and so their
        // last bits. The integrated meter is the slowest: the sample peak goes
        // with the range.
        meters.push_back({ kIntegrated | kShortTermHistory });
        meters.push_back({ kRange | kSamplePeak | curve });
    }
    // The loudest momentary and short-term loudness are read every 100 ms,
    // and libebur128 sums the whole 3 s window for each reading: a meter of
    // their own, on a thread of its own, in either plan.
    if (request.maxima)
        meters.push_back({ kMaxima });
    return meters;
}

size_t peakMetersOf(const LoudnessRequest& request, bool spread, size_t peakMeters)
{
    return spread && request.truePeak ? std::max<size_t>(1, peakMeters) : 0;
}

} // namespace

Measurement::Measurement(unsigned channels, unsigned long sampleRate, const LoudnessRequest& request, bool spread,
                         size_t peakMeters)
    : fChannels(channels), fTruePeak(request.truePeak), fMaxima(request.maxima),
      fSlots(peakMetersOf(request, spread, peakMeters) + 4), fLeadIn(kLeadIn * channels, 0.0f)
{
    for (const MeterPlan& meter : plan(request, spread))
        fMeters.emplace_back(new LoudnessMeter(channels, sampleRate, meter.parts, request.singleMono));
    for (size_t i = 0; i < peakMetersOf(request, spread, peakMeters); ++i)
        fPeakMeters.emplace_back(new TruePeakMeter(channels, sampleRate));
    for (Slot& slot : fSlots)
        slot.samples.resize((kLeadIn + kSlotFrames) * channels);
    // A meter of the whole signal takes every chunk in turn; true-peak meter
    // k of n takes chunks k, k + n, k + 2n ...
    fNext.assign(fMeters.size(), 0);
    fStride.assign(fMeters.size(), 1);
    for (size_t k = 0; k < fPeakMeters.size(); ++k) {
        fNext.push_back(k);
        fStride.push_back(fPeakMeters.size());
    }
    for (size_t i = 0; i < fNext.size(); ++i)
        fThreads.emplace_back(&Measurement::work, this, i);
}

Measurement::~Measurement()
{
    finish();
}

size_t Measurement::threads(const LoudnessRequest& request, bool spread, size_t peakMeters)
{
    return plan(request, spread).size() + peakMetersOf(request, spread, peakMeters);
}

size_t Measurement::peakMetersFor(size_t cores)
{
    // Measured on 15 cores: six a signal beat four and eight.
    return std::max<size_t>(2, std::min<size_t>(8, cores > 3 ? (cores - 3) / 2 : 0));
}

// A chunk waits in its slot until no meter needs it: each meter measures its
// own chunks in order, so every chunk before the least of the next ones is done.
uint64_t Measurement::slowest() const
{
    return *std::min_element(fNext.begin(), fNext.end());
}

void Measurement::push(const float* interleaved, size_t frames)
{
    const size_t lead = kLeadIn * fChannels;
    while (frames > 0) {
        const size_t n = std::min(frames, kSlotFrames);
        Slot* slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(fMutex);
            fChanged.wait(lock, [this] { return fPushed - slowest() < fSlots.size(); });
            slot = &fSlots[fPushed % fSlots.size()];
        }
        std::copy(fLeadIn.begin(), fLeadIn.end(), slot->samples.begin());
        std::copy(interleaved, interleaved + n * fChannels, slot->samples.begin() + long(lead));
        slot->frames = n;
        // The lead-in of the next chunk: the latest kLeadIn frames, whatever the chunks' lengths.
        const size_t kept = std::min(n * fChannels, lead);
        std::copy(fLeadIn.begin() + long(kept), fLeadIn.end(), fLeadIn.begin());
        std::copy(interleaved + n * fChannels - kept, interleaved + n * fChannels, fLeadIn.end() - long(kept));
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

void Measurement::work(size_t worker)
{
    for (;;) {
        const Slot* slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(fMutex);
            fChanged.wait(lock, [this, worker] { return fNext[worker] < fPushed || fDone; });
            if (fNext[worker] >= fPushed)
                return; // done, and nothing left
            slot = &fSlots[fNext[worker] % fSlots.size()];
        }
        measure(worker, *slot);
        {
            const std::lock_guard<std::mutex> lock(fMutex);
            fNext[worker] += fStride[worker];
        }
        fChanged.notify_all();
    }
}

void Measurement::measure(size_t worker, const Slot& slot)
{
    const float* const leadIn = slot.samples.data();
    const float* const chunk = leadIn + kLeadIn * fChannels;
    if (worker < fMeters.size())
        fMeters[worker]->add(chunk, slot.frames);
    else
        fPeakMeters[worker - fMeters.size()]->addPiece(leadIn, chunk, slot.frames);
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
    for (const auto& meter : fPeakMeters)
        truePeak = std::max(truePeak, meter->truePeak());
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
