// A progress bar on standard error, drawn only when it is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace Render {

class Progress
{
public:
    Progress(bool enabled, uint64_t totalFrames, double sampleRate)
        : fEnabled(enabled && ::isatty(2) == 1), fTotal(totalFrames), fSampleRate(sampleRate),
          fStart(std::chrono::steady_clock::now()), fLastDraw(fStart)
    {
    }

    void update(uint64_t frames, bool force = false)
    {
        if (!fEnabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && now - fLastDraw < std::chrono::milliseconds(100))
            return;
        fLastDraw = now;
        const double elapsed = std::chrono::duration<double>(now - fStart).count();
        const double fraction = fTotal > 0 ? double(frames) / double(fTotal) : 1.0;
        const double speed = elapsed > 0.0 ? double(frames) / fSampleRate / elapsed : 0.0;
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(fraction * kWidth + 0.5);
        std::string bar(size_t(filled), '#');
        bar.resize(kWidth, ' ');
        std::fprintf(stderr, "\r[%s] %3.0f%%  %5.1f s  %6.1fx real time", bar.c_str(), fraction * 100.0, elapsed, speed);
        std::fflush(stderr);
    }

    void finish(uint64_t frames)
    {
        if (!fEnabled)
            return;
        update(frames, true);
        std::fputc('\n', stderr);
    }

private:
    bool fEnabled;
    uint64_t fTotal;
    double fSampleRate;
    std::chrono::steady_clock::time_point fStart;
    std::chrono::steady_clock::time_point fLastDraw;
};

} // namespace Render
