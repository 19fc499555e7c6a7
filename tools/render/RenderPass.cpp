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

bool renderPass(InputFile& input, PluginHost& host, const PassSinks& sinks, std::string& error)
{
    const size_t channels = size_t(input.info().channels);
    const bool stereo = channels == 2;
    const uint32_t block = sinks.blockSize;
    const size_t chunk = chunkFrames(block);
    std::vector<float> in(chunk * channels), out(chunk * channels);
    std::vector<float> inLeft(chunk), inRight(chunk), outLeft(chunk), outRight(chunk);
    Limiter* const limiter = sinks.limiter;
    std::vector<float> dryLeft, dryRight, preLeft, preRight, limitedLeft, limitedRight;
    // The final output of n frames and the input it came from, into the
    // sinks. The level meter reads the leveling: the output before the limiter.
    const auto emit = [&](const float* fromLeft, const float* fromRight, const float* leveledLeft,
                          const float* leveledRight, const float* toLeft, const float* toRight, size_t n) {
        if (sinks.meter != nullptr)
            sinks.meter->add(fromLeft, stereo ? fromRight : fromLeft, leveledLeft, stereo ? leveledRight : leveledLeft,
                             n);
        if (out.size() < n * channels)
            out.resize(n * channels);
        for (size_t i = 0; i < n; ++i) {
            out[i * channels] = toLeft[i];
            if (stereo)
                out[i * channels + 1] = toRight[i];
        }
        if (sinks.outputLoudness != nullptr)
            sinks.outputLoudness->push(out.data(), n);
        return sinks.output == nullptr || sinks.output->write(out.data(), sf_count_t(n), error);
    };
    const auto emitLimited = [&]() {
        const size_t n = limitedLeft.size();
        if (n == 0)
            return true;
        const bool written = emit(dryLeft.data(), dryRight.data(), preLeft.data(), preRight.data(), limitedLeft.data(),
                                  limitedRight.data(), n);
        for (std::vector<float>* const waiting : { &dryLeft, &dryRight, &preLeft, &preRight })
            waiting->erase(waiting->begin(), waiting->begin() + long(n));
        return written;
    };
    for (;;) {
        // A pipe may hand over less than asked before its end: fill the chunk.
        size_t frames = 0;
        while (frames < chunk) {
            const sf_count_t got = input.read(in.data() + frames * channels, sf_count_t(chunk - frames));
            if (got <= 0)
                break;
            frames += size_t(got);
        }
        if (frames == 0)
            break;
        for (size_t i = 0; i < frames; ++i) {
            inLeft[i] = in[i * channels];
            inRight[i] = in[i * channels + (channels - 1)];
        }
        // The loudness meter hears what the plug-in hears: non-finite samples,
        // and those beyond any real signal, as silence. Only it reads the
        // interleaved input.
        if (sinks.inputLoudness != nullptr) {
            for (size_t i = 0; i < frames * channels; ++i) {
                if (!(std::fabs(in[i]) <= float(PlugCore::kLargestSample)))
                    in[i] = 0.0f;
            }
        }
        // Mono in is fed to both inputs and written as mono.
        if (sinks.bypass) {
            std::copy(inLeft.begin(), inLeft.begin() + long(frames), outLeft.begin());
            std::copy(inRight.begin(), inRight.begin() + long(frames), outRight.begin());
        }
        for (size_t at = 0; at < frames && !sinks.bypass; at += block) {
            const uint32_t n = uint32_t(std::min<size_t>(block, frames - at));
            host.run(inLeft.data() + at, inRight.data() + at, outLeft.data() + at, outRight.data() + at, n);
        }
        const double gain = sinks.gain;
        if (gain != 1.0) {
            for (size_t i = 0; i < frames; ++i) {
                outLeft[i] = float(double(outLeft[i]) * gain);
                outRight[i] = float(double(outRight[i]) * gain);
            }
        }
        if (sinks.inputLoudness != nullptr)
            sinks.inputLoudness->push(in.data(), frames);
        if (sinks.progress != nullptr)
            sinks.progress->advance(double(frames) / double(input.info().samplerate));
        if (limiter == nullptr) {
            if (!emit(inLeft.data(), inRight.data(), outLeft.data(), outRight.data(), outLeft.data(), outRight.data(),
                      frames))
                return false;
        } else {
            // The input waits beside the limiter for the output it makes, so the meter compares like with like.
            dryLeft.insert(dryLeft.end(), inLeft.begin(), inLeft.begin() + long(frames));
            dryRight.insert(dryRight.end(), inRight.begin(), inRight.begin() + long(frames));
            preLeft.insert(preLeft.end(), outLeft.begin(), outLeft.begin() + long(frames));
            preRight.insert(preRight.end(), outRight.begin(), outRight.begin() + long(frames));
            limitedLeft.clear();
            limitedRight.clear();
            if (!limiter->process(outLeft.data(), outRight.data(), frames, limitedLeft, limitedRight, error) ||
                !emitLimited())
                return false;
        }
        if (frames < chunk)
            break;
    }
    if (limiter != nullptr) {
        limitedLeft.clear();
        limitedRight.clear();
        if (!limiter->flush(limitedLeft, limitedRight, error) || !emitLimited())
            return false;
    }
    return input.finish(error);
}

} // namespace Render
