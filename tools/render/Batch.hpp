// SPDX-License-Identifier: ISC
// Batch: many files, each a job on a pool of threads with a plug-in host of
// its own; a line each as it finishes (and a JSON line in --log), progress
// over the files, and a closing table.
#pragma once

#include "BatchInputs.hpp"
#include "FileWriter.hpp"
#include "RenderJob.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace Render {

struct BatchPlan {
    std::vector<BatchInput> inputs;
    std::vector<Destination> outputs; // one an input; label empty: nothing written (--analyze, skipped)
    std::vector<char> skipped;        // --skip-existing found the output there
    std::vector<Destination> plots;   // --plot DIR with -o: one a file; label empty: none
    Destination report;               // label empty: none
    FileWriter reportWriter;
    int log = -1;                     // --log, open for appending
    ~BatchPlan();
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
