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
    // total: seconds of audio all passes of all jobs will go through; files:
    // a batch's, which the bar then counts instead.
    Progress(bool enabled, double totalSeconds, size_t files = 0)
        : fEnabled(enabled && ::isatty(2) == 1), fTotal(totalSeconds), fFiles(files),
          fStart(std::chrono::steady_clock::now()), fLastDraw(fStart)
    {
    }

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
        constexpr int kWidth = 30;
        if (fFiles > 0) {
            // A batch: files done, failed and skipped, and the time left at the pace of the files done.
            const size_t finished = fDone + fFailed + fSkipped;
            const double fraction = std::min(1.0, double(finished) / double(fFiles));
            std::string bar(size_t(fraction * kWidth + 0.5), '#');
            bar.resize(kWidth, ' ');
            const size_t worked = fDone + fFailed;
            const double left = worked > 0 ? elapsed / double(worked) * double(fFiles - finished) : 0.0;
            std::fprintf(stderr, "\r[%s] %zu/%zu files, %zu failed, %zu skipped, %s left   ", bar.c_str(), finished,
                         fFiles, size_t(fFailed), size_t(fSkipped), worked > 0 ? clock(left).c_str() : "--:--");
            std::fflush(stderr);
            return;
        }
        const double fraction = fTotal > 0.0 ? std::min(1.0, done / fTotal) : 1.0;
        const double speed = elapsed > 0.0 ? done / elapsed : 0.0;
        std::string bar(size_t(fraction * kWidth + 0.5), '#');
        bar.resize(kWidth, ' ');
        std::fprintf(stderr, "\r[%s] %3.0f%%  %5.1f s  %6.1fx real time", bar.c_str(), fraction * 100.0, elapsed, speed);
        std::fflush(stderr);
    }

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

    bool fEnabled;
    double fTotal;
    size_t fFiles;
    std::atomic<size_t> fDone{ 0 }, fFailed{ 0 }, fSkipped{ 0 };
    std::atomic<uint64_t> fDoneMicro{ 0 };
    std::chrono::steady_clock::time_point fStart;
    std::chrono::steady_clock::time_point fLastDraw;
    std::mutex fDrawing;
};

} // namespace Render
