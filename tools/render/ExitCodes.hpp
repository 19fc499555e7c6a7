// SPDX-License-Identifier: ISC
// The exit codes of quietan-render, one table for the code, --help and the README.
#pragma once

namespace Render {

enum ExitCode : int {
    kExitSuccess = 0,       // every file written
    kExitFailure = 1,       // nothing written: a bad input, path, control or a failed render
    kExitUsage = 2,         // the command line is wrong
    kExitReportFailed = 3,  // the audio was written, the report or the plot was not
    // 128 + N: stopped by signal N (SIGINT, SIGTERM, SIGHUP); nothing left behind
};

} // namespace Render
