#include "RenderOptions.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace Render {

const char* usageText()
{
    return "usage: quietan-render [options] INPUT OUTPUT\n"
           "       quietan-render --list [--bundle DIR]\n"
           "\n"
           "Levels an audio file with the Quietan LV2 plug-in. OUTPUT's extension picks\n"
           "its container (.wav .flac .ogg .opus .mp3 .aiff .caf .w64 .rf64 ...), else the\n"
           "input's is kept.\n"
           "\n"
           "  --bundle DIR       load the plug-in from this bundle folder\n"
           "                     (default: LV2_PATH and the standard LV2 folders)\n"
           "  --preset NAME      apply a preset, by label (Init, Tuned; any case) or URI\n"
           "  --set SYMBOL=VALUE set a control after the preset (may be repeated)\n"
           "  --block N          frames per processing block (default 512)\n"
           "  --format F         output sample format: float, double, pcm16, pcm24, pcm32\n"
           "                     (default: float where the container allows it)\n"
           "  --report FILE      also write the report as JSON\n"
           "  --plot FILE.png    draw input level, output level and gain reduction (needs gnuplot)\n"
           "  -y, --overwrite    replace OUTPUT, the report or the plot if they exist\n"
           "  --list             print the plug-in's controls and presets\n"
           "  -q, --quiet        print nothing but errors\n"
           "  -h, --help         print this text\n"
           "      --version      print the version\n"
           "\n"
           "Exit codes:\n"
           "  0    done\n"
           "  1    nothing written: a bad input, path or control, or a failed render\n"
           "  2    the command line is wrong\n"
           "  3    the audio was written, but the report or the plot could not be\n"
           "  128+N  stopped by signal N (130 for Ctrl-C); no file is left behind\n";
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

enum LongOnly { kBundle = 256, kPreset, kSet, kBlock, kFormat, kReport, kPlot, kList, kVersion };

const option kOptions[] = {
    { "bundle", required_argument, nullptr, kBundle }, { "preset", required_argument, nullptr, kPreset },
    { "set", required_argument, nullptr, kSet },       { "block", required_argument, nullptr, kBlock },
    { "format", required_argument, nullptr, kFormat }, { "report", required_argument, nullptr, kReport },
    { "plot", required_argument, nullptr, kPlot },     { "list", no_argument, nullptr, kList },
    { "overwrite", no_argument, nullptr, 'y' },        { "quiet", no_argument, nullptr, 'q' },
    { "help", no_argument, nullptr, 'h' },             { "version", no_argument, nullptr, kVersion },
    { nullptr, 0, nullptr, 0 },
};

} // namespace

bool parseOptions(int argc, char** argv, RenderOptions& options, std::string& error)
{
    optind = 1;
    opterr = 0;
    int code = 0;
    while ((code = getopt_long(argc, argv, ":yqh", kOptions, nullptr)) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        switch (code) {
        case 'h':
            options.help = true;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'y':
            options.overwrite = true;
            break;
        case kList:
            options.list = true;
            break;
        case kVersion:
            options.version = true;
            break;
        case kBundle:
            options.bundle = value;
            break;
        case kPreset:
            options.preset = value;
            break;
        case kFormat:
            options.format = value;
            break;
        case kReport:
            options.reportPath = value;
            break;
        case kPlot:
            options.plotPath = value;
            break;
        case kBlock:
            if (!parseBlockSize(value.c_str(), options.blockSize)) {
                error = "--block takes a whole number of frames from 1 to 65536, not '" + value + "'";
                return false;
            }
            break;
        case kSet: {
            const size_t equals = value.find('=');
            if (equals == std::string::npos || equals == 0) {
                error = "--set takes SYMBOL=VALUE, not '" + value + "'";
                return false;
            }
            options.sets.emplace_back(value.substr(0, equals), value.substr(equals + 1));
            break;
        }
        case ':': {
            const std::string arg = argv[optind - 1];
            error = arg.substr(0, arg.find('=')) + " needs a value";
            return false;
        }
        default: {
            const std::string arg = optopt != 0 ? std::string("-") + char(optopt) : argv[optind - 1];
            error = "unknown option " + arg.substr(0, arg.find('='));
            return false;
        }
        }
    }
    std::vector<std::string> positional(argv + optind, argv + argc);

    if (options.help || options.version || options.list) {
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
