#include "RenderPass.hpp"

#include <vector>

namespace Render {

bool renderPass(InputFile& input, PluginHost& host, uint32_t blockSize, LevelMeter* meter, OutputFile* output,
                Progress* progress, std::string& error)
{
    const int channels = input.info().channels;
    const uint32_t block = blockSize;
    std::vector<float> interleaved(size_t(block) * size_t(channels));
    std::vector<float> inLeft(block), inRight(block), outLeft(block), outRight(block);
    uint64_t done = 0;
    for (;;) {
        const sf_count_t frames = input.read(interleaved.data(), block);
        if (frames <= 0)
            break;
        for (sf_count_t i = 0; i < frames; ++i) {
            inLeft[i] = interleaved[size_t(i) * channels];
            inRight[i] = interleaved[size_t(i) * channels + (channels - 1)];
        }
        host.run(inLeft.data(), inRight.data(), outLeft.data(), outRight.data(), uint32_t(frames));
        for (sf_count_t i = 0; i < frames; ++i) {
            // Mono in is fed to both inputs and written as mono.
            interleaved[size_t(i) * channels] = outLeft[i];
            if (channels == 2)
                interleaved[size_t(i) * channels + 1] = outRight[i];
        }
        if (meter != nullptr) {
            const bool stereo = channels == 2;
            meter->add(inLeft.data(), stereo ? inRight.data() : inLeft.data(), outLeft.data(),
                       stereo ? outRight.data() : outLeft.data(), size_t(frames));
        }
        if (output != nullptr && !output->write(interleaved.data(), frames, error))
            return false;
        done += uint64_t(frames);
        if (progress != nullptr)
            progress->update(done);
    }
    if (progress != nullptr)
        progress->finish(done);
    return input.finish(error);
}

} // namespace Render
