// SPDX-License-Identifier: ISC
// A progress bar on standard error, drawn only when it is a terminal. Passes
// and jobs on any thread add the audio they have done; one bar shows it all:
// the pass at work, the share done, the time left, and the speed against the
// audio's own length (each second of audio counted once, however many passes
// go over it). A batch's bar counts its files instead.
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
    // bar waits at 99% until the end); files: a batch's, which the bar then
    // counts instead.
    Progress(bool enabled, double audioSeconds, size_t passes, size_t files = 0)
        : fEnabled(enabled && ::isatty(2) == 1), fAudio(audioSeconds), fTotal(audioSeconds * double(passes)),
          fFiles(files), fStart(std::chrono::steady_clock::now()), fLastDraw(fStart)
    {
    }

    // The pass now at work: learn, target, render or limit.
    void setPass(const char* name) { fPass.store(name); }

    enum FileEnd { kDone, kFailed, kSkipped };

    // A file of a batch is finished.
    void fileDone(FileEnd end)
    {
        (end == kDone ? fDone : end == kFailed ? fFailed : fSkipped)++;
        if (fEnabled)
            draw(false);
    }

    void advance(double seconds)
    {
        if (!fEnabled)
            return;
        fDoneMicro += uint64_t(seconds * 1e6);
        draw(false);
    }

    // The run is over; whole: all its work was done (a search that stopped
    // before the passes planned is whole too, a run that failed is not).
    void finish(bool whole)
    {
        if (!fEnabled)
            return;
        fWhole = whole;
        draw(true);
        std::fputc('\n', stderr);
    }

private:
    static std::string clock(double seconds)
    {
        const long whole = long(seconds + 0.5);
        char text[32];
        if (whole >= 3600)
            std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
        else
            std::snprintf(text, sizeof(text), "%ld:%02ld", whole / 60, whole % 60);
        return text;
    }

    // A batch: files done, failed and skipped, and the time left at the pace of the files done.
    void drawFiles(double elapsed, int width)
    {
        const size_t finished = fDone + fFailed + fSkipped;
        const double fraction = std::min(1.0, double(finished) / double(fFiles));
        std::string bar(size_t(fraction * width + 0.5), '#');
        bar.resize(size_t(width), ' ');
        const size_t worked = fDone + fFailed;
        const double left = worked > 0 ? elapsed / double(worked) * double(fFiles - finished) : 0.0;
        std::fprintf(stderr, "\r[%s] %zu/%zu files, %zu failed, %zu skipped, %s left   ", bar.c_str(), finished, fFiles,
                     size_t(fFailed), size_t(fSkipped), worked > 0 ? clock(left).c_str() : "--:--");
        std::fflush(stderr);
    }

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
        constexpr int kWidth = 30;
        if (fFiles > 0)
            return drawFiles(elapsed, kWidth);
        const double fraction = fTotal <= 0.0 || (force && fWhole) ? 1.0
                                : force                            ? std::min(1.0, done / fTotal)
                                                                   : std::min(0.99, done / fTotal);
        // The audio's own seconds done: the share of all passes, times its length.
        const double speed = elapsed > 0.0 ? fraction * fAudio / elapsed : 0.0;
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
    size_t fFiles;
    std::atomic<size_t> fDone{ 0 }, fFailed{ 0 }, fSkipped{ 0 };
    std::atomic<const char*> fPass{ "render" };
    std::atomic<uint64_t> fDoneMicro{ 0 };
    bool fWhole = false;
    std::chrono::steady_clock::time_point fStart;
    std::chrono::steady_clock::time_point fLastDraw;
    std::mutex fDrawing;
};

} // namespace Render
