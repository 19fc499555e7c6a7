/*
 * Copies audio into a fixed pool of four chunks and has one background thread feed them to the
 * meters. Chunk pointers circle from fFree through push() to fFull, then through work() back to
 * fFree. The mutex guards the queues and fDone but not the samples: a chunk taken off a queue
 * belongs to whoever took it. The meters belong to the caller, must outlive the thread, and are
 * ready to read once finish() has returned.
 */
#include "MeasureThread.hpp"

#include <algorithm>

namespace Render {

MeasureThread::MeasureThread(LoudnessMeter* input, LoudnessMeter* output, int channels, size_t maxFrames)
    : fInput(input), fOutput(output), fChannels(size_t(channels)), fMaxFrames(maxFrames), fChunks(4)
{
    for (Chunk& chunk : fChunks) {
        chunk.input.resize(input != nullptr ? maxFrames * fChannels : 0);
        chunk.output.resize(output != nullptr ? maxFrames * fChannels : 0);
        // The queues point into fChunks, so that vector must keep its size from here on.
        fFree.push_back(&chunk);
    }
    // Started last, when the pool and both queues are ready for it.
    fThread = std::thread(&MeasureThread::work, this);
}

MeasureThread::~MeasureThread()
{
    finish();
}

void MeasureThread::push(const float* input, const float* output, size_t frames)
{
    while (frames > 0) {
        // Longer input is split to fit the buffers: with room for 4096 frames, 10000 go in as
        // 4096, 4096 and 1808.
        const size_t n = std::min(frames, fMaxFrames);
        Chunk* chunk = nullptr;
        {
            std::unique_lock<std::mutex> lock(fMutex);
            fChanged.wait(lock, [this] { return !fFree.empty(); });
            chunk = fFree.front();
            fFree.pop_front();
        }
        chunk->frames = n;
        if (fInput != nullptr)
            std::copy(input, input + n * fChannels, chunk->input.begin());
        if (fOutput != nullptr)
            std::copy(output, output + n * fChannels, chunk->output.begin());
        {
            const std::lock_guard<std::mutex> lock(fMutex);
            fFull.push_back(chunk);
        }
        fChanged.notify_all();
        if (input != nullptr)
            input += n * fChannels;
        if (output != nullptr)
            output += n * fChannels;
        frames -= n;
    }
}

void MeasureThread::finish()
{
    {
        const std::lock_guard<std::mutex> lock(fMutex);
        fDone = true;
    }
    fChanged.notify_all();
    // The destructor calls this again after an explicit finish(); the thread is no longer joinable
    // then, and the second call does nothing.
    if (fThread.joinable())
        fThread.join();
}

void MeasureThread::work()
{
    for (;;) {
        Chunk* chunk = nullptr;
        {
            std::unique_lock<std::mutex> lock(fMutex);
            // fDone ends the wait but not the work: the thread returns only when fFull is empty
            // too, so chunks already queued are still measured.
            fChanged.wait(lock, [this] { return !fFull.empty() || fDone; });
            if (fFull.empty())
                return; // done, and nothing left
            chunk = fFull.front();
            fFull.pop_front();
        }
        if (fInput != nullptr)
            fInput->add(chunk->input.data(), chunk->frames);
        if (fOutput != nullptr)
            fOutput->add(chunk->output.data(), chunk->frames);
        {
            const std::lock_guard<std::mutex> lock(fMutex);
            fFree.push_back(chunk);
        }
        fChanged.notify_all();
    }
}

} // namespace Render
