// SPDX-License-Identifier: ISC
// The tool's loudness meter beside libebur128 on one core, the same buffer:
// nanoseconds per stereo frame for the integrated loudness alone, and with
// the true peak, for each variant of the meter's loops, and the ratio.
// usage: quietan-meter-bench [SECONDS_OF_AUDIO] [RATE]
#include "render/Loudness.hpp"
#include "render/MeterLoops.hpp"

#include <ebur128.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace Render;

namespace {

constexpr size_t kChunkFrames = 65536; // as the tool's measurement hands them over
constexpr int kRounds = 5;

// Times run() kRounds times and returns the median cost per frame. Each call must do the whole job
// from a fresh state, since whatever it sets up or tears down is timed too. frames must not be
// zero, as it divides every time.
template <typename Run>
double nsPerFrame(size_t frames, Run run)
{
    std::vector<double> times;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                        double(frames));
    }
    std::sort(times.begin(), times.end());
    // With five sorted times this is index 2, so up to two rounds slowed by other work on the
    // machine cannot pull the result up.
    return times[kRounds / 2];
}

// A new meter is built in every round, so no loudness history carries over; figure keeps the last
// round's result for the caller.
double ours(const MeterLoops& loops, const std::vector<float>& samples, unsigned rate, unsigned parts, double& figure)
{
    const size_t frames = samples.size() / 2;
    return nsPerFrame(frames, [&] {
        LoudnessMeter meter(2, rate, parts, false, loops);
        // at counts frames, hence the factor 2 into the interleaved samples. 60 s at 48000 Hz is
        // 2880000 frames: 43 full chunks, then one of 61952.
        for (size_t at = 0; at < frames; at += kChunkFrames)
            meter.add(samples.data() + 2 * at, std::min(kChunkFrames, frames - at));
        figure = meter.integratedLufs() + meter.truePeak();
    });
}

// Mirrors ours() step for step, with the same chunks and with setup and teardown inside the
// timing, so that the two costs can be divided by each other.
double reference(const std::vector<float>& samples, unsigned rate, int mode, double& figure)
{
    const size_t frames = samples.size() / 2;
    return nsPerFrame(frames, [&] {
        ebur128_state* st = ebur128_init(2, rate, mode);
        for (size_t at = 0; at < frames; at += kChunkFrames)
            ebur128_add_frames_float(st, samples.data() + 2 * at, std::min(kChunkFrames, frames - at));
        double lufs = 0.0, peak = 0.0;
        ebur128_loudness_global(st, &lufs);
        // Without the true peak mode the library has no peak to give, and peak stays 0.
        if ((mode & EBUR128_MODE_TRUE_PEAK) != 0)
            ebur128_true_peak(st, 0, &peak);
        figure = lufs + peak;
        ebur128_destroy(&st);
    });
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const unsigned rate = argc > 2 ? unsigned(std::atoi(argv[2])) : 48000u;
    // Program-like: noise and tones, louder and quieter, unlike on the two sides.
    const size_t frames = size_t(seconds * rate);
    std::vector<float> samples(2 * frames);
    // The fixed seed gives both meters and repeated runs of the same build the same noise.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (size_t i = 0; i < frames; ++i) {
        // Level is 0.25 for the first 3 s of every 7 and 0.05 for the other 4: t = 8 gives 1, so
        // loud. Noise plus sine reaches at most 2, which keeps samples within 0.5.
        const double t = double(i) / rate, level = 0.05 + 0.2 * (std::fmod(t, 7.0) < 3.0);
        samples[2 * i] = float(level * (noise(random) + std::sin(6.2831853 * 440.0 * t)));
        samples[2 * i + 1] = float(0.7 * level * (noise(random) + std::sin(6.2831853 * 97.0 * t)));
    }
    // Collects every result and decides the exit status, so the compiler cannot drop the measured
    // work as unused.
    double sink = 0.0, figure = 0.0;
    const double refI = reference(samples, rate, EBUR128_MODE_I, figure);
    sink += figure;
    const double refTp = reference(samples, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK, figure);
    sink += figure;
    std::printf("%u Hz stereo, %.0f s, ns per frame (median of %d)\n", rate, seconds, kRounds);
    std::printf("%-12s %12s %16s %10s %10s\n", "meter", "integrated", "integrated+TP", "ratio I", "ratio I+TP");
    std::printf("%-12s %12.2f %16.2f %10s %10s\n", "libebur128", refI, refTp, "1", "1");
    // The plain loops are always measured; a variant whose accessor returns null gets no row.
    std::vector<const MeterLoops*> all = { &plainMeterLoops() };
    if (sse2MeterLoops() != nullptr)
        all.push_back(sse2MeterLoops());
    if (avx2MeterLoops() != nullptr)
        all.push_back(avx2MeterLoops());
    for (const MeterLoops* loops : all) {
        // Ratios divide by the libebur128 time for the same parts: 5 ns against 10 prints 0.500,
        // and below 1 is faster.
        const double i = ours(*loops, samples, rate, kIntegrated, figure);
        sink += figure;
        const double tp = ours(*loops, samples, rate, kIntegrated | kTruePeak, figure);
        sink += figure;
        std::printf("%-12s %12.2f %16.2f %10.3f %10.3f\n", loops->name, i, tp, i / refI, tp / refTp);
    }
    // Audio too short for one 400 ms gating block has a loudness of minus infinity in libebur128,
    // which ends in status 1.
    return std::isfinite(sink) ? 0 : 1;
}
