// The command line of quietan-render.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Render {

struct RenderOptions {
    std::string input;
    std::string output;
    std::string bundle;                                // empty: LV2_PATH and the standard folders
    std::string preset;                                // label (any case) or URI; empty: none
    std::vector<std::pair<std::string, std::string>> sets; // SYMBOL, VALUE as typed
    unsigned blockSize = 512;
    std::string format;                                // empty: 32-bit float where the container allows
    std::string reportPath;
    std::string plotPath;
    bool overwrite = false;
    bool list = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

// Parses argv; on an error returns false with a one-line message.
bool parseOptions(int argc, char** argv, RenderOptions& options, std::string& error);

const char* usageText();

} // namespace Render
