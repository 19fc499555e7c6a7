// SPDX-License-Identifier: ISC
#include "Measurement.hpp"

#include "LevelMeter.hpp"

#include <algorithm>

namespace Render {

namespace {

// The integrated loudness and the sample peak are asked for whatever the request says: figures()
// reads both, and gives the sample peak in place of a true peak nobody requested.
unsigned partsFor(const LoudnessRequest& request)
{
    return kIntegrated | kSamplePeak | (request.range ? kRange : 0u) | (request.truePeak ? kTruePeak : 0u) |
           (request.curve ? kCurve : 0u) | (request.maxima ? kMaxima : 0u);
}

} // namespace

Measurement::Measurement(unsigned channels, unsigned long sampleRate, const LoudnessRequest& request)
    : fChannels(channels), fTruePeak(request.truePeak), fMaxima(request.maxima),
      fMeter(channels, sampleRate, partsFor(request), request.singleMono), fSlots(kSlots)
{
    // Slots get their full size before the thread starts, so neither push() nor work() allocates
    // samples or moves a slot the other holds.
    for (Slot& slot : fSlots)
        slot.samples.resize(kSlotFrames * channels);
    fThread = std::thread(&Measurement::work, this);
}

Measurement::~Measurement()
{
    finish();
}

// A single caller at a time: the slot is filled outside the lock, and stays out of work()'s sight
// until fPushed counts it. 150000 frames go as 65536, 65536 and 18928.
void Measurement::push(const float* interleaved, size_t frames)
{
    while (frames > 0) {
        const size_t n = std::min(frames, kSlotFrames);
        Slot* slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(fMutex);
            // The counters only grow; their difference is the slots in use. With 6 pushed and 2
            // measured all 4 are taken, and slot 6 % 4 = 2 is still the meter's.
            fChanged.wait(lock, [this] { return fPushed - fMeasured < fSlots.size(); });
            slot = &fSlots[fPushed % fSlots.size()];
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
    if (fThread.joinable())
        fThread.join();
}

void Measurement::work()
{
    for (;;) {
        const Slot* slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(fMutex);
            fChanged.wait(lock, [this] { return fMeasured < fPushed || fDone; });
            // Tested before fDone can end the loop, so chunks queued ahead of finish() are still
            // measured.
            if (fMeasured >= fPushed)
                return; // done, and nothing left
            slot = &fSlots[fMeasured % fSlots.size()];
        }
        fMeter.add(slot->samples.data(), slot->frames);
        {
            const std::lock_guard<std::mutex> lock(fMutex);
            ++fMeasured;
        }
        fChanged.notify_all();
    }
}

// Reads the meter without the lock, which holds once finish() has joined the thread.
LoudnessFigures Measurement::figures() const
{
    LoudnessFigures f;
    f.integratedLufs = fMeter.integratedLufs();
    f.rangeLu = fMeter.rangeLu();
    f.samplePeakDb = toDb(fMeter.samplePeak());
    if (fMaxima) {
        f.maxMomentaryLufs = fMeter.maxMomentaryLufs();
        f.maxShortTermLufs = fMeter.maxShortTermLufs();
    }
    f.truePeakMeasured = fTruePeak;
    f.maximaMeasured = fMaxima;
    f.truePeakDb = fTruePeak ? toDb(fMeter.truePeak()) : f.samplePeakDb;
    return f;
}

} // namespace Render
