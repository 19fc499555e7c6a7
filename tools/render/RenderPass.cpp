// SPDX-License-Identifier: ISC
#include "RenderPass.hpp"

#include "plugin/QuietanLimits.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Render {

namespace {

// Frames read and written at a time: a whole number of blocks, about 64 k frames.
size_t chunkFrames(uint32_t block)
{
    const size_t blocks = block >= 65536 ? 1 : 65536 / block;
    return blocks * block;
}

} // namespace

namespace {

// One pass's buffers and steps: read a chunk, split it, level it block by
// block, and hand the final output (through the limiter, if any) to the sinks.
class Pass
{
public:
    Pass(InputFile& input, PluginHost& host, const PassSinks& sinks, std::string& error)
        : fInput(input), fHost(host), fSinks(sinks), fError(error), fChannels(size_t(input.info().channels)),
          fStereo(fChannels == 2), fChunk(chunkFrames(sinks.blockSize)), fIn(fChunk * fChannels),
          fOut(fChunk * fChannels), fInLeft(fChunk), fInRight(fChunk), fOutLeft(fChunk), fOutRight(fChunk)
    {
    }

    bool run()
    {
        for (;;) {
            const size_t frames = readChunk();
            if (frames == 0)
                break;
            split(frames);
            level(frames);
            if (fSinks.inputLoudness != nullptr)
                fSinks.inputLoudness->push(fIn.data(), frames);
            if (fSinks.progress != nullptr)
                fSinks.progress->advance(double(frames) / double(fInput.info().samplerate));
            if (!deliver(frames))
                return false;
            if (frames < fChunk)
                break;
        }
        if (fSinks.limiter != nullptr) {
            fLimitedLeft.clear();
            fLimitedRight.clear();
            if (!fSinks.limiter->flush(fLimitedLeft, fLimitedRight, fError) || !emitLimited())
                return false;
        }
        return fInput.finish(fError);
    }

private:
    // A pipe may hand over less than asked before its end: fill the chunk.
    size_t readChunk()
    {
        size_t frames = 0;
        while (frames < fChunk) {
            const sf_count_t got = fInput.read(fIn.data() + frames * fChannels, sf_count_t(fChunk - frames));
            if (got <= 0)
                break;
            frames += size_t(got);
        }
        return frames;
    }

    // The channels apart (mono in is fed to both inputs and written as mono).
    // The loudness meter hears what the plug-in hears: non-finite samples, and
    // those beyond any real signal, as silence. Only it reads the interleaved input.
    void split(size_t frames)
    {
        for (size_t i = 0; i < frames; ++i) {
            fInLeft[i] = fIn[i * fChannels];
            fInRight[i] = fIn[i * fChannels + (fChannels - 1)];
        }
        if (fSinks.inputLoudness != nullptr) {
            for (size_t i = 0; i < frames * fChannels; ++i) {
                if (!(std::fabs(fIn[i]) <= float(PlugCore::kLargestSample)))
                    fIn[i] = 0.0f;
            }
        }
    }

    // Through the plug-in a block at a time, then the constant gain.
    void level(size_t frames)
    {
        if (fSinks.bypass) {
            std::copy(fInLeft.begin(), fInLeft.begin() + long(frames), fOutLeft.begin());
            std::copy(fInRight.begin(), fInRight.begin() + long(frames), fOutRight.begin());
        }
        const uint32_t block = fSinks.blockSize;
        for (size_t at = 0; at < frames && !fSinks.bypass; at += block) {
            const uint32_t n = uint32_t(std::min<size_t>(block, frames - at));
            fHost.run(fInLeft.data() + at, fInRight.data() + at, fOutLeft.data() + at, fOutRight.data() + at, n);
        }
        const double gain = fSinks.gain;
        if (gain != 1.0) {
            for (size_t i = 0; i < frames; ++i) {
                fOutLeft[i] = float(double(fOutLeft[i]) * gain);
                fOutRight[i] = float(double(fOutRight[i]) * gain);
            }
        }
    }

    // The leveled chunk to the sinks; through the limiter, the input waits
    // beside it for the output it makes, so the meter compares like with like.
    bool deliver(size_t frames)
    {
        if (fSinks.limiter == nullptr)
            return emit(fInLeft.data(), fInRight.data(), fOutLeft.data(), fOutRight.data(), fOutLeft.data(),
                        fOutRight.data(), frames);
        fDryLeft.insert(fDryLeft.end(), fInLeft.begin(), fInLeft.begin() + long(frames));
        fDryRight.insert(fDryRight.end(), fInRight.begin(), fInRight.begin() + long(frames));
        fPreLeft.insert(fPreLeft.end(), fOutLeft.begin(), fOutLeft.begin() + long(frames));
        fPreRight.insert(fPreRight.end(), fOutRight.begin(), fOutRight.begin() + long(frames));
        fLimitedLeft.clear();
        fLimitedRight.clear();
        return fSinks.limiter->process(fOutLeft.data(), fOutRight.data(), frames, fLimitedLeft, fLimitedRight,
                                       fError) &&
               emitLimited();
    }

    // The final output of n frames and the input it came from, into the
    // sinks. The level meter reads the leveling: the output before the limiter.
    bool emit(const float* fromLeft, const float* fromRight, const float* leveledLeft, const float* leveledRight,
              const float* toLeft, const float* toRight, size_t n)
    {
        if (fSinks.meter != nullptr)
            fSinks.meter->add(fromLeft, fStereo ? fromRight : fromLeft, leveledLeft,
                              fStereo ? leveledRight : leveledLeft, n);
        if (fOut.size() < n * fChannels)
            fOut.resize(n * fChannels);
        for (size_t i = 0; i < n; ++i) {
            fOut[i * fChannels] = toLeft[i];
            if (fStereo)
                fOut[i * fChannels + 1] = toRight[i];
        }
        // Written first: an integer encoding's samples are then those measured.
        if (fSinks.output != nullptr && !fSinks.output->write(fOut.data(), sf_count_t(n), fError))
            return false;
        if (fSinks.meter != nullptr)
            fSinks.meter->addWritten(fOut.data(), n, fChannels);
        if (fSinks.outputLoudness != nullptr)
            fSinks.outputLoudness->push(fOut.data(), n);
        return true;
    }

    bool emitLimited()
    {
        const size_t n = fLimitedLeft.size();
        if (n == 0)
            return true;
        const bool written = emit(fDryLeft.data(), fDryRight.data(), fPreLeft.data(), fPreRight.data(),
                                  fLimitedLeft.data(), fLimitedRight.data(), n);
        for (std::vector<float>* const waiting : { &fDryLeft, &fDryRight, &fPreLeft, &fPreRight })
            waiting->erase(waiting->begin(), waiting->begin() + long(n));
        return written;
    }

    InputFile& fInput;
    PluginHost& fHost;
    const PassSinks& fSinks;
    std::string& fError;
    const size_t fChannels;
    const bool fStereo;
    const size_t fChunk;
    std::vector<float> fIn, fOut, fInLeft, fInRight, fOutLeft, fOutRight;
    std::vector<float> fDryLeft, fDryRight, fPreLeft, fPreRight, fLimitedLeft, fLimitedRight;
};

} // namespace

bool renderPass(InputFile& input, PluginHost& host, const PassSinks& sinks, std::string& error)
{
    return Pass(input, host, sinks, error).run();
}

} // namespace Render
