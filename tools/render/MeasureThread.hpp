// MeasureThread: the loudness meters of a pass on a thread of their own, so
// that measuring overlaps reading, leveling and writing.
#pragma once

#include "Loudness.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Render {

class MeasureThread
{
public:
    // Either meter may be null; both take interleaved frames of `channels`.
    MeasureThread(LoudnessMeter* input, LoudnessMeter* output, int channels, size_t maxFrames);
    ~MeasureThread(); // finishes
    MeasureThread(const MeasureThread&) = delete;
    MeasureThread& operator=(const MeasureThread&) = delete;

    // Copies one chunk of each side; waits while every buffer is in use.
    void push(const float* input, const float* output, size_t frames);
    // Waits until every chunk is measured.
    void finish();

private:
    struct Chunk {
        std::vector<float> input, output;
        size_t frames = 0;
    };
    void work();

    LoudnessMeter* fInput;
    LoudnessMeter* fOutput;
    size_t fChannels;
    size_t fMaxFrames;
    std::vector<Chunk> fChunks;
    std::deque<Chunk*> fFree, fFull;
    std::mutex fMutex;
    std::condition_variable fChanged;
    bool fDone = false;
    std::thread fThread;
};

} // namespace Render
