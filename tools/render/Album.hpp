// SPDX-License-Identifier: ISC
// Album gain (--album, with -o DIR and --hold): every file of the batch gets
// one and the same constant gain, worked out over the whole set, so that the
// steps in level between its files survive.
#pragma once

#include "FileWriter.hpp"
#include "RenderJob.hpp"

#include <cstdio>
#include <vector>

namespace Render {

// Measures every file (the reduction it needs, learned as --hold does, its
// loudness and true peak), sets the album's gain from them, renders every
// file with it, then prints the table and the album's figures to text and
// writes the JSON report (the album and each track) when one is asked for.
// Returns the exit code.
int runAlbum(Run& run, std::vector<Job>& jobs, FILE* text, const Destination& report, FileWriter& reportWriter);

} // namespace Render
