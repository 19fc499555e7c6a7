// SPDX-License-Identifier: ISC
// Measurement: the loudness figures of one signal in a pass, its meters on
// threads of their own, so that measuring overlaps reading, leveling and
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
    bool truePeak = false; // costly: only where a figure is asked for
    bool curve = false;    // for a plot
    bool singleMono = false; // a mono signal counts once (--mono single)
    bool maxima = false;   // the loudest momentary and short-term loudness: costly (a report, an analysis)
};

class Measurement
{
public:
    // spread: one meter per figure (and per channel for the true peak), each
    // on a thread, for a machine with cores to spare. The figures are the
    // same as those of one meter for everything.
    Measurement(unsigned channels, unsigned long sampleRate, const LoudnessRequest& request, bool spread);
    ~Measurement(); // finishes
    Measurement(const Measurement&) = delete;
    Measurement& operator=(const Measurement&) = delete;

    // Threads a measurement of this kind runs.
    static size_t threads(unsigned channels, const LoudnessRequest& request, bool spread);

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

private:
    static constexpr size_t kSlots = 4;
    static constexpr size_t kSlotFrames = 65536;
    struct Slot {
        std::vector<float> samples;
        size_t frames = 0;
    };
    void work(size_t meter);
    uint64_t slowest() const; // chunks taken by the slowest meter

    size_t fChannels;
    bool fTruePeak;
    bool fMaxima;
    std::vector<std::unique_ptr<LoudnessMeter>> fMeters;
    Slot fSlots[kSlots];
    uint64_t fPushed = 0;
    std::vector<uint64_t> fTaken; // per meter
    bool fDone = false;
    mutable std::mutex fMutex;
    std::condition_variable fChanged;
    std::vector<std::thread> fThreads;
    std::vector<LoudnessPoint> fNoCurve;
};

} // namespace Render
