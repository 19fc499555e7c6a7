// A progress bar on standard error, drawn only when it is a terminal. Passes
// and jobs on any thread add the audio they have done; one bar shows it all:
// the pass at work, the share done, the time left, and the speed against the
// audio's own length (each second of audio counted once, however many passes
// go over it).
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
    // audioSeconds: the length of every job's audio, once; passes: how many
    // times each goes through (a render made again goes past the plan, and the
    // bar waits at 99% until the end).
    Progress(bool enabled, double audioSeconds, size_t passes)
        : fEnabled(enabled && ::isatty(2) == 1), fAudio(audioSeconds), fTotal(audioSeconds * double(passes)),
          fStart(std::chrono::steady_clock::now()), fLastDraw(fStart)
    {
    }

    // The pass now at work: learn, target, render or limit.
    void setPass(const char* name) { fPass.store(name); }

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
        const double fraction = fTotal <= 0.0 ? 1.0 : force ? std::min(1.0, done / fTotal) : std::min(0.99, done / fTotal);
        // The audio's own seconds done: the share of all passes, times its length.
        const double speed = elapsed > 0.0 ? fraction * fAudio / elapsed : 0.0;
        constexpr int kWidth = 30;
        std::string bar(size_t(fraction * kWidth + 0.5), '#');
        bar.resize(kWidth, ' ');
        char left[32] = "";
        if (!force && fraction > 0.01)
            std::snprintf(left, sizeof(left), ", %.0f s left", elapsed * (1.0 - fraction) / fraction);
        std::fprintf(stderr, "\r%-6s [%s] %3.0f%%  %5.1f s%-14s %6.1fx real time", force ? "done" : fPass.load(),
                     bar.c_str(), fraction * 100.0, elapsed, left, speed);
        std::fflush(stderr);
    }

    bool fEnabled;
    double fAudio;
    double fTotal;
    std::atomic<const char*> fPass{ "render" };
    std::atomic<uint64_t> fDoneMicro{ 0 };
    std::chrono::steady_clock::time_point fStart;
    std::chrono::steady_clock::time_point fLastDraw;
    std::mutex fDrawing;
};

} // namespace Render
