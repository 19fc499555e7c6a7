// SPDX-License-Identifier: ISC
// A progress bar on standard error, drawn only when it is a terminal. Passes
// and jobs on any thread add the audio they have done; one bar shows it all.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace Render {

class Progress
{
public:
    // total: seconds of audio all passes of all jobs will go through.
    Progress(bool enabled, double totalSeconds)
        : fEnabled(enabled && ::isatty(2) == 1), fTotal(totalSeconds), fStart(std::chrono::steady_clock::now()),
          fLastDraw(fStart)
    {
    }

    void advance(double seconds)
    {
        if (!fEnabled)
            return;
        fDoneMicro += uint64_t(seconds * 1e6);
        draw(false);
    }

    void finish()
    {
        if (!fEnabled)
            return;
        draw(true);
        std::fputc('\n', stderr);
    }

private:
    void draw(bool force)
    {
        std::unique_lock<std::mutex> lock(fDrawing, std::try_to_lock);
        if (!lock.owns_lock())
            return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && now - fLastDraw < std::chrono::milliseconds(100))
            return;
        fLastDraw = now;
        const double done = double(fDoneMicro.load()) / 1e6;
        const double elapsed = std::chrono::duration<double>(now - fStart).count();
        const double fraction = fTotal > 0.0 ? std::min(1.0, done / fTotal) : 1.0;
        const double speed = elapsed > 0.0 ? done / elapsed : 0.0;
        constexpr int kWidth = 30;
        std::string bar(size_t(fraction * kWidth + 0.5), '#');
        bar.resize(kWidth, ' ');
        std::fprintf(stderr, "\r[%s] %3.0f%%  %5.1f s  %6.1fx real time", bar.c_str(), fraction * 100.0, elapsed, speed);
        std::fflush(stderr);
    }

    bool fEnabled;
    double fTotal;
    std::atomic<uint64_t> fDoneMicro{ 0 };
    std::chrono::steady_clock::time_point fStart;
    std::chrono::steady_clock::time_point fLastDraw;
    std::mutex fDrawing;
};

} // namespace Render
