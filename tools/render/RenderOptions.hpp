// SPDX-License-Identifier: ISC
// The command line of quietan-render.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Render {

struct RenderOptions {
    std::vector<std::string> inputs;                   // "-" is standard input
    std::string output;                                // one INPUT, one OUTPUT ("-": standard output)
    std::string outputFolder;                          // -o DIR: a batch, outputs named from the inputs
    std::string suffix = "-leveled";
    bool suffixGiven = false;
    unsigned jobs = 0;                                 // 0: the number of cores
    std::string bundle;                                // empty: LV2_PATH and the standard folders
    std::string preset;                                // label (any case) or URI; empty: none
    std::vector<std::pair<std::string, std::string>> sets; // SYMBOL, VALUE as typed
    unsigned blockSize = 512;
    std::string format;                                // empty: the input's encoding where the container allows
    double quality = -1.0;                             // 0..1; below 0: libsndfile's default
    int stream = -1;                                   // --stream N: the input's N-th audio stream; -1: its default
    std::string codec;                                 // --codec: the encoder of an output through FFmpeg; empty: the input's
    unsigned bitrateKbps = 0;                          // --bitrate: of a lossy output through FFmpeg; 0: the input's
    std::string reportPath;
    std::string plotPath;
    bool analyze = false;
    bool hold = false;
    bool hasTarget = false;
    double targetLufs = 0.0;
    double ceilingDbtp = -1.0;
    bool hasCeiling = false;
    bool acceptShort = false;                          // level what a file cut short holds
    std::string filesFrom;                             // --files-from: a list of inputs ("-": standard input)
    bool nullSeparated = false;                        // -0: the list's paths end with NUL, not newline
    bool recursive = false;                            // -r: folders as INPUT, walked
    std::string outputExtension;                       // --ext: the batch's container, without the dot
    bool skipExisting = false;                         // -n: an output that exists is left as it is
    std::string logPath;                               // --log: JSON Lines appended as files finish
    unsigned shardIndex = 1, shardCount = 1;           // --shard K/N
    bool overwrite = false;
    bool list = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    bool limit = false;                                // a true-peak limiter after the gain
    bool album = false;                                // -o DIR --hold: one constant gain for the whole batch
    bool singleMono = false;                           // --mono single: a mono file counts once, not as dual mono

    bool batch() const { return !outputFolder.empty(); }
    // Several jobs, each with a line and a row in the closing table.
    bool several() const { return batch() || inputs.size() > 1 || !filesFrom.empty() || recursive; }
};

// Parses argv; on an error returns false with a one-line message.
bool parseOptions(int argc, char** argv, RenderOptions& options, std::string& error);

const char* usageText();

} // namespace Render
