// RenderPass: one pass over the input through the plug-in, into the sinks.
#pragma once

#include "AudioFile.hpp"
#include "LevelMeter.hpp"
#include "PluginHost.hpp"
#include "Progress.hpp"

#include <cstdint>
#include <string>

namespace Render {

// Reads INPUT to its end in blocks of the host's block size, runs the plug-in
// on each and feeds the meter and the output (either may be null). A decoder
// error or a short input is an error: the output is then never committed.
bool renderPass(InputFile& input, PluginHost& host, uint32_t blockSize, LevelMeter* meter, OutputFile* output,
                Progress* progress, std::string& error);

} // namespace Render
