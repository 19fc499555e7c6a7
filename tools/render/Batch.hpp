// SPDX-License-Identifier: ISC
// Batch: many files, each a job on a pool of threads with a plug-in host of
// its own; a line each as it finishes (and a JSON line in --log), progress
// over the files, and a closing table.
#pragma once

#include "BatchInputs.hpp"
#include "FileWriter.hpp"
#include "RenderJob.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Render {

struct BatchPlan {
    std::vector<BatchInput> inputs;
    std::vector<char> skipped;        // --skip-existing found the output there
    // The files to write, and for each input where its own are (0: none, as
    // for --analyze and skipped files): a list of mostly skipped files costs
    // no more than its names.
    std::vector<Destination> planned;
    std::vector<uint32_t> outputOf, plotOf; // 1 + an index into planned
    const Destination& output(size_t input) const { return at(outputOf, input); }
    const Destination& plot(size_t input) const { return at(plotOf, input); }
    Destination report;               // label empty: none
    FileWriter reportWriter;
    int log = -1;                     // --log, open for appending
    ~BatchPlan();

private:
    const Destination& at(const std::vector<uint32_t>& of, size_t input) const
    {
        static const Destination kNone;
        return input < of.size() && of[input] != 0 ? planned[of[input] - 1] : kNone;
    }
};

// Expands the inputs, names the outputs, and checks every path before any
// audio flows: two inputs leveled into one output, an output that exists
// (unless --overwrite, or --skip-existing, which leaves it), a folder that
// cannot be made. -o DIR is made if it does not exist.
bool planBatch(const RenderOptions& options, BatchPlan& plan, std::string& error);

// The batch's files as jobs, their outputs and plots planned (for --album).
std::vector<Job> batchJobs(const BatchPlan& plan);

// Runs the batch; returns the exit code.
int runBatch(Run& run, BatchPlan& plan, FILE* text);

} // namespace Render
