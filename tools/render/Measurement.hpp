// SPDX-License-Identifier: ISC
// Measurement: the loudness figures of one signal in a pass, its meters on
// threads of their own, so that measuring overlaps reading, leveling and
// writing.
#pragma once

#include "Loudness.hpp"
#include "TruePeak.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Render {

struct LoudnessRequest {
    bool truePeak = false; // costly: only where a figure is asked for
    bool curve = false;    // for a plot
    bool singleMono = false; // a mono signal counts once (--mono single)
    bool maxima = false;   // the loudest momentary and short-term loudness: costly (a report, an analysis)
    bool range = true;     // the loudness range (a state of its own when spread)
};

class Measurement
{
public:
    // spread: one meter per figure, each on a thread, and the true peak
    // shared by peakMeters meters that take every peakMeters-th chunk, for
    // a machine with cores to spare. The figures are the same as those of
    // one meter for everything.
    Measurement(unsigned channels, unsigned long sampleRate, const LoudnessRequest& request, bool spread,
                size_t peakMeters = kPeakMeters);
    ~Measurement(); // finishes
    Measurement(const Measurement&) = delete;
    Measurement& operator=(const Measurement&) = delete;

    // Threads a measurement of this kind runs.
    static size_t threads(const LoudnessRequest& request, bool spread, size_t peakMeters = kPeakMeters);
    // The true peak's meters for one signal of two measured at once on this
    // many cores: the true peak costs about four times a signal's other
    // figures, and the two signals' meters share the cores.
    static size_t peakMetersFor(size_t cores);

    // Copies a chunk of interleaved frames once for every meter to read;
    // waits while every buffer is in use.
    void push(const float* interleaved, size_t frames);
    // Waits until every chunk is measured.
    void finish();

    // After finish().
    LoudnessFigures figures() const;
    const std::vector<LoudnessPoint>& curve() const;
    // The meter of the integrated loudness, for an album's loudness over several signals.
    ebur128_state* integratedState() const;

    static constexpr size_t kPeakMeters = 4;

private:
    static constexpr size_t kSlotFrames = 65536;
    static constexpr size_t kLeadIn = TruePeakMeter::kLeadIn;
    struct Slot {
        std::vector<float> samples; // the kLeadIn frames before the chunk, then the chunk
        size_t frames = 0;
    };
    void work(size_t worker);
    void measure(size_t worker, const Slot& slot);
    uint64_t slowest() const; // every chunk before this one is measured by every meter

    size_t fChannels;
    bool fTruePeak;
    bool fMaxima;
    std::vector<std::unique_ptr<LoudnessMeter>> fMeters;
    std::vector<std::unique_ptr<TruePeakMeter>> fPeakMeters; // after fMeters in the workers' order
    std::vector<Slot> fSlots; // a chunk for each meter to measure, and a few to fill meanwhile
    std::vector<float> fLeadIn; // the latest kLeadIn frames pushed
    uint64_t fPushed = 0;
    std::vector<uint64_t> fNext;   // per worker: the next chunk it measures
    std::vector<uint64_t> fStride; // per worker: 1, or kPeakMeters for a true-peak meter
    bool fDone = false;
    mutable std::mutex fMutex;
    std::condition_variable fChanged;
    std::vector<std::thread> fThreads;
    std::vector<LoudnessPoint> fNoCurve;
};

} // namespace Render
