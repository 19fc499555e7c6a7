// SPDX-License-Identifier: ISC
#include "RenderOptions.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace Render {

const char* usageText()
{
    return "usage: quietan-render [options] INPUT OUTPUT\n"
           "       quietan-render [options] -o DIR INPUT...\n"
           "       quietan-render --analyze [options] INPUT...\n"
           "       quietan-render --list [--bundle DIR]\n"
           "\n"
           "Levels audio with the Quietan LV2 plug-in: it lowers the level whenever the\n"
           "peak or the average level passes its threshold, and holds that reduction.\n"
           "OUTPUT's extension picks its container (.wav .flac .ogg .opus .mp3 .aiff .caf\n"
           ".w64 .rf64 ...), else the input's is kept. \"-\" reads standard input or writes\n"
           "standard output (as AU, which ffmpeg and sox read from a pipe).\n"
           "\n"
           "  --preset NAME      apply a preset, by label (Init, Tuned; any case) or URI\n"
           "  --set SYMBOL=VALUE set a control after the preset (may be repeated)\n"
           "  --hold             learn the reduction the file needs in a first pass, then\n"
           "                     render the whole file with it held: one constant gain\n"
           "  --target-lufs L    then bring the integrated loudness to L LUFS with one\n"
           "                     constant gain, as far as the true-peak ceiling allows\n"
           "                     (-16 podcasts, -23 broadcast, -14 streaming)\n"
           "  --ceiling DBTP     the true-peak ceiling of --target-lufs (default -1.0)\n"
           "  --analyze          write no audio: measure the input, and with --preset,\n"
           "                     --set or --hold what the leveling would do\n"
           "  -o, --output-dir DIR  level every INPUT into DIR, named INPUT-leveled.EXT\n"
           "  --suffix TEXT      what -o adds to the names (default -leveled)\n"
           "  -j, --jobs N       files leveled at once with -o (default: the cores)\n"
           "  --format F         output sample format: float, double, pcm16, pcm24, pcm32\n"
           "                     (default: float where the container allows it)\n"
           "  --quality Q        0..1: VBR quality of Ogg Vorbis, Opus and MP3 (1 best),\n"
           "                     compression level of FLAC (1 smallest)\n"
           "  --block N          frames per processing block (default 512)\n"
           "  --report FILE      also write the report as JSON (an array with -o)\n"
           "  --plot FILE        draw loudness and gain reduction over time: SVG for\n"
           "                     FILE.svg, else PNG (needs gnuplot; one INPUT)\n"
           "  --bundle DIR       load the plug-in from this bundle folder\n"
           "                     (default: LV2_PATH, the standard LV2 folders, this prefix)\n"
           "  -y, --overwrite    replace OUTPUT, the report or the plot if they exist\n"
           "  --list             print the plug-in's controls and presets\n"
           "  -q, --quiet        print nothing but errors\n"
           "  -h, --help         print this text\n"
           "      --version      print the version\n"
           "\n"
           "Examples:\n"
           "  quietan-render --preset Tuned talk.wav talk-leveled.wav\n"
           "  quietan-render --preset Tuned --hold --target-lufs -16 episode.wav episode.mp3\n"
           "  quietan-render --analyze --preset Tuned take1.flac\n"
           "  quietan-render -o leveled -j 4 --preset Tuned *.flac\n"
           "  ffmpeg -i in.mp4 -f wav - | quietan-render --preset Tuned - - |\n"
           "    ffmpeg -i in.mp4 -i - -map 0:v -map 1:a -c:v copy out.mp4\n"
           "\n"
           "Exit codes:\n"
           "  0    done\n"
           "  1    nothing written: a bad input, path or control, or a failed render\n"
           "       (with -o: at least one file failed; the others are written)\n"
           "  2    the command line is wrong\n"
           "  3    the audio was written, but the report or the plot could not be\n"
           "  128+N  stopped by signal N (130 for Ctrl-C); no file is left behind\n";
}

namespace {

bool parseWhole(const char* text, long low, long high, unsigned& value)
{
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high)
        return false;
    value = static_cast<unsigned>(parsed);
    return true;
}

bool parseNumber(const std::string& text, double low, double high, double& value)
{
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && errno == 0 && *end == '\0' && std::isfinite(value) && value >= low && value <= high;
}

enum LongOnly {
    kBundle = 256, kPreset, kSet, kBlock, kFormat, kReport, kPlot, kList, kVersion, kAnalyze, kHold, kTarget,
    kCeiling, kSuffix, kQuality
};

const option kOptions[] = {
    { "bundle", required_argument, nullptr, kBundle },   { "preset", required_argument, nullptr, kPreset },
    { "set", required_argument, nullptr, kSet },         { "block", required_argument, nullptr, kBlock },
    { "format", required_argument, nullptr, kFormat },   { "report", required_argument, nullptr, kReport },
    { "plot", required_argument, nullptr, kPlot },       { "list", no_argument, nullptr, kList },
    { "analyze", no_argument, nullptr, kAnalyze },       { "hold", no_argument, nullptr, kHold },
    { "target-lufs", required_argument, nullptr, kTarget }, { "ceiling", required_argument, nullptr, kCeiling },
    { "output-dir", required_argument, nullptr, 'o' },   { "suffix", required_argument, nullptr, kSuffix },
    { "jobs", required_argument, nullptr, 'j' },         { "quality", required_argument, nullptr, kQuality },
    { "overwrite", no_argument, nullptr, 'y' },          { "quiet", no_argument, nullptr, 'q' },
    { "help", no_argument, nullptr, 'h' },               { "version", no_argument, nullptr, kVersion },
    { nullptr, 0, nullptr, 0 },
};

} // namespace

bool parseOptions(int argc, char** argv, RenderOptions& options, std::string& error)
{
    optind = 1;
    opterr = 0;
    int code = 0;
    while ((code = getopt_long(argc, argv, ":yqho:j:", kOptions, nullptr)) != -1) {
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
        case 'o':
            options.outputFolder = value;
            break;
        case 'j':
            if (!parseWhole(value.c_str(), 1, 64, options.jobs)) {
                error = "-j takes a number of jobs from 1 to 64, not '" + value + "'";
                return false;
            }
            break;
        case kSuffix:
            if (value.find('/') != std::string::npos) {
                error = "--suffix takes no '/'";
                return false;
            }
            options.suffix = value;
            break;
        case kList:
            options.list = true;
            break;
        case kVersion:
            options.version = true;
            break;
        case kAnalyze:
            options.analyze = true;
            break;
        case kHold:
            options.hold = true;
            break;
        case kTarget:
            if (!parseNumber(value, -70.0, 0.0, options.targetLufs)) {
                error = "--target-lufs takes a loudness from -70 to 0 LUFS, not '" + value + "'";
                return false;
            }
            options.hasTarget = true;
            break;
        case kCeiling:
            if (!parseNumber(value, -30.0, 0.0, options.ceilingDbtp)) {
                error = "--ceiling takes a true peak from -30 to 0 dBTP, not '" + value + "'";
                return false;
            }
            break;
        case kQuality:
            if (!parseNumber(value, 0.0, 1.0, options.quality)) {
                error = "--quality takes a number from 0 to 1, not '" + value + "'";
                return false;
            }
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
            if (!parseWhole(value.c_str(), 1, 65536, options.blockSize)) {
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
            const std::string arg = optopt != 0 && optopt < 256 ? std::string("-") + char(optopt) : argv[optind - 1];
            error = arg.substr(0, arg.find('=')) + " needs a value";
            return false;
        }
        default: {
            const std::string arg = optopt != 0 && optopt < 256 ? std::string("-") + char(optopt) : argv[optind - 1];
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
    if (options.analyze || options.batch()) {
        if (positional.empty()) {
            error = "INPUT is needed";
            return false;
        }
        if (options.analyze && options.batch()) {
            error = "--analyze writes no audio: it takes no -o";
            return false;
        }
        options.inputs = positional;
    } else {
        if (positional.size() != 2) {
            error = positional.size() < 2 ? "INPUT and OUTPUT are needed"
                                          : "only INPUT and OUTPUT are taken, not more files (-o DIR levels several)";
            return false;
        }
        options.inputs = { positional[0] };
        options.output = positional[1];
    }
    if (!options.plotPath.empty() && options.inputs.size() > 1) {
        error = "--plot draws one INPUT, not " + std::to_string(options.inputs.size());
        return false;
    }
    if (options.inputs.size() > 1 || options.batch()) {
        for (const std::string& input : options.inputs) {
            if (input == "-") {
                error = "standard input (-) is one INPUT of its own, not part of a batch or -o";
                return false;
            }
        }
    }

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
