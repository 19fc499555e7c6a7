// SPDX-License-Identifier: ISC
// Cost of Quietan::run per stereo frame.
#include "plugin/Quietan.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using PlugCore::Quietan;

namespace {

std::unique_ptr<Quietan> makeQuietan()
{
    PlugCore::gPendingBufferSize = 1024;
    PlugCore::gPendingSampleRate = 48000.0;
    return std::make_unique<Quietan>();
}

void fillProgramLike(std::vector<float>& left, std::vector<float>& right)
{
    uint32_t noise = 1;
    for (size_t i = 0; i < left.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const float white = float(noise >> 8) / float(1u << 24) * 2.0f - 1.0f;
        left[i] = white * 0.8f;
        right[i] = white * 0.6f;
    }
}

// Block size and listening as arguments.
void BM_Run(benchmark::State& state)
{
    const uint32_t frames = static_cast<uint32_t>(state.range(0));
    auto q = makeQuietan();
    q->applyParameterValue(Quietan::kListen, state.range(1) != 0 ? 1.0f : 0.0f);
    std::vector<float> inL(frames), inR(frames), outL(frames), outR(frames);
    fillProgramLike(inL, inR);
    const float* inputs[2] = { inL.data(), inR.data() };
    float* outputs[2] = { outL.data(), outR.data() };
    for (auto _ : state) {
        q->run(inputs, outputs, frames);
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns/frame"] = benchmark::Counter(double(state.iterations()) * frames,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Run)->ArgsProduct({ { 64, 256, 1024 }, { 1, 0 } })->ArgNames({ "block", "listen" });

// A loud block, then a long silence while listening: the envelope decays
// towards zero through the subnormal range. Its cost per frame must stay flat.
void BM_RunDecayIntoSilence(benchmark::State& state)
{
    constexpr uint32_t frames = 256;
    const int64_t silentBlocksBefore = state.range(0);
    auto q = makeQuietan();
    std::vector<float> loudL(frames), loudR(frames), silence(frames, 0.0f), outL(frames), outR(frames);
    fillProgramLike(loudL, loudR);
    const float* loud[2] = { loudL.data(), loudR.data() };
    const float* quiet[2] = { silence.data(), silence.data() };
    float* outputs[2] = { outL.data(), outR.data() };
    q->run(loud, outputs, frames);
    for (int64_t i = 0; i < silentBlocksBefore; ++i)
        q->run(quiet, outputs, frames);
    state.counters["envelope"] = q->envelopeLevel();
    for (auto _ : state) {
        q->run(quiet, outputs, frames);
        benchmark::DoNotOptimize(outL.data());
    }
    state.counters["ns/frame"] = benchmark::Counter(double(state.iterations()) * frames,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// At 48 kHz the envelope falls below the smallest normal double after about
// 39600 silent blocks of 256 and would stay subnormal for some 2000 more.
BENCHMARK(BM_RunDecayIntoSilence)->Arg(0)->Arg(20000)->Arg(39500)->Arg(40500)->Arg(41500)->ArgName("silentBlocksBefore");

} // namespace

BENCHMARK_MAIN();
