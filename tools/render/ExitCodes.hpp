// SPDX-License-Identifier: ISC
// The exit codes of quietan-render, one table for the code, --help and the README.
#pragma once

namespace Render {

enum ExitCode : int {
    kExitSuccess = 0,       // every file written
    kExitFailure = 1,       // nothing written: a bad input, path, control or a failed render
    kExitUsage = 2,         // the command line is wrong
    kExitReportFailed = 3,  // the audio was written, the report or the plot was not
    kExitOffTarget = 4,     // --limit: written under the ceiling, but off its loudness target beyond 0.1 LU
    // 128 + N: stopped by signal N (SIGINT, SIGTERM, SIGHUP); nothing left behind
};

// A batch's code when its files end differently: a failed file over one off
// its target over a report or plot not written.
inline int batchExitCode(bool anyFailed, bool anyOffTarget, bool reportOrPlotFailed)
{
    return anyFailed ? kExitFailure : anyOffTarget ? kExitOffTarget : reportOrPlotFailed ? kExitReportFailed : kExitSuccess;
}

} // namespace Render
