// SPDX-License-Identifier: ISC
// Batch: many files, each a job on a pool of threads with a plug-in host of
// its own; a line each as it finishes (and a JSON line in --log), progress
// over the files, and a closing table.
#pragma once

#include "BatchInputs.hpp"
#include "ExitCodes.hpp"
#include "FileWriter.hpp"
#include "LogFile.hpp"
#include "RenderJob.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Render {

struct BatchPlan {
    PathList inputs;
    std::vector<bool> skipped;        // --skip-existing found the output there
    // The files to write, the outputs first and the plots after them, and the
    // inputs they are made for, in order (none for --analyze and skipped
    // files): a list of mostly skipped files costs no more than its names.
    std::vector<Destination> planned;
    std::vector<uint32_t> written;    // the input of each output, ascending
    bool plotted = false;             // a plot for each output, in the same order
    const Destination& output(size_t input) const { return at(input, 0); }
    const Destination& plot(size_t input) const { return plotted ? at(input, written.size()) : none(); }
    Destination report;               // label empty: none
    FileWriter reportWriter;
    LogFile log;                      // --log, open for appending
    int errorCode = kExitFailure;     // of a plan that failed: kExitUsage for a --log that names another file
    size_t unsharded = 0;             // the inputs before --shard took its share
    std::vector<std::string> notes;   // an input named twice, leveled once

private:
    static const Destination& none()
    {
        static const Destination kNone;
        return kNone;
    }
    const Destination& at(size_t input, size_t first) const
    {
        const auto found = std::lower_bound(written.begin(), written.end(), input);
        return found != written.end() && *found == input ? planned[first + size_t(found - written.begin())] : none();
    }
};

// Expands the inputs, names the outputs, and checks every path before any
// audio flows: two inputs leveled into one output (one file named twice is
// leveled once, with a note), an output that exists (unless --overwrite, or
// --skip-existing, which leaves it), a folder that cannot be made, a --log
// that is another file of the run. -o DIR is made if it does not exist. An
// empty shard plans nothing (unsharded says what the others hold).
bool planBatch(const RenderOptions& options, BatchPlan& plan, std::string& error);

// The batch's files as jobs, their outputs and plots planned (for --album).
std::vector<Job> batchJobs(const RenderOptions& options, const BatchPlan& plan);

// Runs the batch; returns the exit code.
int runBatch(Run& run, BatchPlan& plan, FILE* text);

} // namespace Render
