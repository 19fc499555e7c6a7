// SPDX-License-Identifier: ISC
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

// Program-like stereo that catches what identical channels and rising levels
// hide: the channels differ in level and content, the level steps up and
// down every quarter second (loud, quiet, silent, loud again), and there are
// stretches of exact silence.
inline StereoBuffer steppedProgram(size_t frames, double sampleRate, uint32_t seed = 1)
{
    StereoBuffer buffer(frames);
    const double stepLevels[] = { 0.05, 0.9, 0.2, 0.0, 1.3, 0.02, 0.6, 0.0, 0.35 };
    const size_t step = size_t(sampleRate / 4);
    uint32_t noise = seed * 2654435761u + 1;
    for (size_t i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double white = double(noise >> 8) / double(1u << 24) * 2.0 - 1.0;
        const double level = stepLevels[(i / step) % (sizeof(stepLevels) / sizeof(stepLevels[0]))];
        const double t = double(i) / sampleRate;
        buffer.left[i] = static_cast<float>(level * (0.7 * std::sin(6.283185307179586 * 220.0 * t) + 0.3 * white));
        // The right channel: its own tone, quieter in most steps and louder in
        // every third, and silent for a while in each step.
        const double right = (i / step) % 3 == 1 ? 1.4 : 0.45;
        buffer.right[i] = (i % step) < step / 3
                              ? 0.0f
                              : static_cast<float>(right * level * std::sin(6.283185307179586 * 331.0 * t + 1.0));
    }
    return buffer;
}

// A square wave whose left channel sits exactly at full scale (a peak of
// exactly 0 dB) and whose right channel is half of it.
inline StereoBuffer fullScaleSquare(size_t frames, size_t halfPeriod = 50)
{
    StereoBuffer buffer(frames);
    for (size_t i = 0; i < frames; ++i) {
        buffer.left[i] = (i / halfPeriod) % 2 ? 1.0f : -1.0f;
        buffer.right[i] = 0.5f * buffer.left[i];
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
