// SPDX-License-Identifier: ISC
// A picture of loudness and gain reduction over time, drawn by gnuplot.
#pragma once

#include "FileWriter.hpp"
#include "Report.hpp"

#include <string>

namespace Render {

// The gnuplot program on PATH, named so that it holds from any folder, or empty.
std::string findGnuplot();

// What a user without gnuplot is told.
const char* gnuplotMissingMessage();

// Draws short-term and momentary loudness of input and output, and the gain
// reduction, into out (which the caller commits): SVG when its name ends in
// .svg, PNG otherwise. gnuplot runs in a private folder and sees only the
// names made there, never a path the user typed.
// The gnuplot script of a plot, its data inline.
std::string plotScript(const JobReport& report, const std::string& title, const std::string& path);

bool drawPlot(const JobReport& report, const std::string& title, FileWriter& out, std::string& error);

} // namespace Render
