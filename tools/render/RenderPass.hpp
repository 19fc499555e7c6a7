// SPDX-License-Identifier: ISC
// RenderPass: one pass over the input through the plug-in, into the sinks.
#pragma once

#include "AudioFile.hpp"
#include "Limiter.hpp"
#include "LevelMeter.hpp"
#include "Measurement.hpp"
#include "PluginHost.hpp"
#include "Progress.hpp"

#include <cstdint>
#include <string>

namespace Render {

// Where a pass's audio goes; every sink may be null.
struct PassSinks {
    uint32_t blockSize = 512;
    double gain = 1.0;                 // a constant linear gain after the plug-in (a loudness target)
    LevelMeter* meter = nullptr;       // input and final output
    Measurement* inputLoudness = nullptr;  // the input, on a thread of its own
    Measurement* outputLoudness = nullptr; // the final output, on another
    OutputFile* output = nullptr;
    Progress* progress = nullptr;
    bool bypass = false;               // the input as it is, without the plug-in (analyzing it alone)
    Limiter* limiter = nullptr;        // after the gain: its output, latency taken out, is the final output
};

// Reads INPUT to its end, a large chunk at a time, runs the plug-in on blocks
// of the host's block size and feeds the sinks. A decoder error or a short
// input is an error: the output is then never committed. The measurements
// may still be at work on the last chunks when it returns.
bool renderPass(InputFile& input, PluginHost& host, const PassSinks& sinks, std::string& error);

} // namespace Render
