// SPDX-License-Identifier: ISC
// Measurement: the loudness figures of one signal in a pass, its meter on a
// thread of its own, so that measuring overlaps reading, leveling and
// writing.
#pragma once

#include "Loudness.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Render {

struct LoudnessRequest {
    bool truePeak = false; // the costliest figure: only where one is asked for
    bool curve = false;    // for a plot
    bool singleMono = false; // a mono signal counts once (--mono single)
    bool maxima = false;   // the loudest momentary and short-term loudness (a report, an analysis)
    bool range = true;     // the loudness range
};

class Measurement
{
public:
    Measurement(unsigned channels, unsigned long sampleRate, const LoudnessRequest& request);
    ~Measurement(); // finishes
    Measurement(const Measurement&) = delete;
    Measurement& operator=(const Measurement&) = delete;

    // Copies a chunk of interleaved frames for the meter to read; waits
    // while every buffer is in use.
    void push(const float* interleaved, size_t frames);
    // Waits until every chunk is measured.
    void finish();

    // After finish().
    LoudnessFigures figures() const;
    const std::vector<LoudnessPoint>& curve() const { return fMeter.curve(); }
    // The gating blocks, for an album's loudness over several signals.
    const std::vector<double>& blocks() const { return fMeter.blocks(); }

private:
    static constexpr size_t kSlotFrames = 65536;
    static constexpr size_t kSlots = 4;
    struct Slot {
        std::vector<float> samples;
        size_t frames = 0;
    };
    void work();

    size_t fChannels;
    bool fTruePeak;
    bool fMaxima;
    LoudnessMeter fMeter;
    std::vector<Slot> fSlots; // a chunk for the meter to measure, and a few to fill meanwhile
    uint64_t fPushed = 0;
    uint64_t fMeasured = 0;
    bool fDone = false;
    std::mutex fMutex;
    std::condition_variable fChanged;
    std::thread fThread;
};

} // namespace Render
