#include "RenderOptions.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Render {

const char* usageText()
{
    return "usage: quietan-render [options] INPUT OUTPUT\n"
           "       quietan-render --list [--bundle DIR]\n"
           "\n"
           "Levels an audio file with the Quietan LV2 plug-in.\n"
           "\n"
           "  --bundle DIR       load the plug-in from this bundle folder\n"
           "                     (default: LV2_PATH and the standard LV2 folders)\n"
           "  --preset NAME      apply a preset, by label (Init, Tuned) or URI\n"
           "  --set SYMBOL=VALUE set a control after the preset (may be repeated)\n"
           "  --block N          frames per processing block (default 512)\n"
           "  --format F         output sample format: float, double, pcm16, pcm24, pcm32\n"
           "                     (default: float where the container allows it)\n"
           "  --report FILE      also write the report as JSON\n"
           "  --plot FILE.png    draw input level, output level and gain reduction (needs gnuplot)\n"
           "  --list             print the plug-in's controls and presets\n"
           "  --quiet            print nothing but errors\n"
           "  --help             print this text\n";
}

namespace {

bool parseBlockSize(const char* text, unsigned& value)
{
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < 1 || parsed > 65536)
        return false;
    value = static_cast<unsigned>(parsed);
    return true;
}

} // namespace

bool parseOptions(int argc, char** argv, RenderOptions& options, std::string& error)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };

        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (arg == "--bundle") {
            if (!value(options.bundle))
                return false;
        } else if (arg == "--preset") {
            if (!value(options.preset))
                return false;
        } else if (arg == "--format") {
            if (!value(options.format))
                return false;
        } else if (arg == "--report") {
            if (!value(options.reportPath))
                return false;
        } else if (arg == "--plot") {
            if (!value(options.plotPath))
                return false;
        } else if (arg == "--block") {
            std::string text;
            if (!value(text))
                return false;
            if (!parseBlockSize(text.c_str(), options.blockSize)) {
                error = "--block takes a whole number of frames from 1 to 65536, not '" + text + "'";
                return false;
            }
        } else if (arg == "--set") {
            std::string text;
            if (!value(text))
                return false;
            const size_t equals = text.find('=');
            if (equals == std::string::npos || equals == 0) {
                error = "--set takes SYMBOL=VALUE, not '" + text + "'";
                return false;
            }
            options.sets.emplace_back(text.substr(0, equals), text.substr(equals + 1));
        } else if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option " + arg;
            return false;
        } else {
            positional.push_back(arg);
        }
    }

    if (options.help || options.list) {
        if (!positional.empty() && options.list) {
            error = "--list takes no files";
            return false;
        }
        return true;
    }
    if (positional.size() != 2) {
        error = positional.size() < 2 ? "INPUT and OUTPUT are needed" : "only INPUT and OUTPUT are taken, not more files";
        return false;
    }
    options.input = positional[0];
    options.output = positional[1];

    if (!options.format.empty()) {
        static const char* const known[] = { "float", "double", "pcm16", "pcm24", "pcm32" };
        bool found = false;
        for (const char* k : known)
            found = found || options.format == k;
        if (!found) {
            error = "unknown --format '" + options.format + "' (float, double, pcm16, pcm24, pcm32)";
            return false;
        }
    }
    return true;
}

} // namespace Render
