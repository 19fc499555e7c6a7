// Deterministic test signals and block-wise processing helpers.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

struct StereoBuffer {
    std::vector<float> left;
    std::vector<float> right;

    explicit StereoBuffer(size_t frames = 0) : left(frames, 0.0f), right(frames, 0.0f) {}
    size_t frames() const { return left.size(); }
};

inline StereoBuffer sine(size_t frames, double frequencyHz, double amplitude, double sampleRate)
{
    StereoBuffer buffer(frames);
    const double twoPi = 6.283185307179586;
    for (size_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(twoPi * frequencyHz * double(i) / sampleRate));
        buffer.left[i] = v;
        buffer.right[i] = v;
    }
    return buffer;
}

// Processes in with process(inputs, outputs, frames) in blocks of blockSize,
// calling afterBlock(endFrame) after each block.
template <typename Process, typename AfterBlock>
StereoBuffer processInBlocks(const StereoBuffer& in, size_t blockSize, Process process, AfterBlock afterBlock)
{
    StereoBuffer out(in.frames());
    for (size_t start = 0; start < in.frames(); start += blockSize) {
        const uint32_t n = static_cast<uint32_t>(std::min(blockSize, in.frames() - start));
        const float* inputs[2] = { in.left.data() + start, in.right.data() + start };
        float* outputs[2] = { out.left.data() + start, out.right.data() + start };
        process(inputs, outputs, n);
        afterBlock(start + n);
    }
    return out;
}

template <typename Process>
StereoBuffer processInBlocks(const StereoBuffer& in, size_t blockSize, Process process)
{
    return processInBlocks(in, blockSize, process, [](size_t) {});
}
