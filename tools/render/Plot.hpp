// A picture of input level, output level and gain reduction over time, drawn by gnuplot.
#pragma once

#include "LevelMeter.hpp"

#include <string>

namespace Render {

// The gnuplot program on PATH, or empty.
std::string findGnuplot();

// What a user without gnuplot is told.
const char* gnuplotMissingMessage();

// Writes the PNG to path (through a temporary file and a rename).
bool drawPlot(const LevelReport& report, const std::string& title, const std::string& path, std::string& error);

} // namespace Render
