// SPDX-License-Identifier: ISC
// BatchInputs: the files a batch levels, from the command line, a list file
// and folders walked, and the names their outputs get under -o.
#pragma once

#include "PathList.hpp"
#include "RenderOptions.hpp"

#include <string>

namespace Render {

// Every INPUT in order: a file as given (its name alone under -o), a folder
// with --recursive walked in sorted order (hidden entries skipped, each
// folder once, whatever links lead to it; the files libsndfile reads by
// their extension, each with its path below the folder), and the lines of
// --files-from (with its folders below the list's common folder). With
// --shard K/N, every N-th of that list, sorted, from the K-th (unsharded:
// how many the list held). A link to nothing or an entry that cannot be
// read, found by the walk, is an input still, which then fails with its
// line; a line of the list longer than the system's path limit is an error.
bool expandInputs(const RenderOptions& options, PathList& inputs, std::string& error, size_t* unsharded = nullptr);

// DIR/FOLDERS/NAME-leveled.EXT: the input's extension, or --ext's.
std::string batchOutputName(const RenderOptions& options, const BatchInput& input);

// --plot DIR with -o: DIR/FOLDERS/NAME-leveled.png, beside what the output's name would be.
std::string batchPlotName(const RenderOptions& options, const BatchInput& input);

} // namespace Render
