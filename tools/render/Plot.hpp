// A picture of input level, output level and gain reduction over time, drawn by gnuplot.
#pragma once

#include "FileWriter.hpp"
#include "LevelMeter.hpp"

#include <string>

namespace Render {

// The gnuplot program on PATH, or empty.
std::string findGnuplot();

// What a user without gnuplot is told.
const char* gnuplotMissingMessage();

// Draws the PNG into out (which the caller commits). gnuplot runs in a private
// folder and sees only the names made there, never a path the user typed.
bool drawPlot(const LevelReport& report, const std::string& title, FileWriter& out, std::string& error);

} // namespace Render
