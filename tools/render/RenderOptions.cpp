// SPDX-License-Identifier: ISC
#include "RenderOptions.hpp"

#include "Encodings.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Render {

namespace {

// The limiter's threshold goes down to -10 dB; a dB of it is kept for its overshoot.
constexpr double kLowestLimitedCeiling = -9.0;

// The marker @ENCODINGS@ in the --format paragraph is replaced by usageText() with the names of
// the encodings, so this text is not printed as it stands. The ranges and defaults quoted here are
// plain text: a bound changed in kOptionTable or in kLowestLimitedCeiling has to be changed here
// by hand too.
const char* usageTemplate()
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
           "standard output (as float AU, which ffmpeg and sox read from a pipe).\n"
           "\n"
           "  --preset NAME      apply a preset, by label (Init, Tuned; any case) or URI\n"
           "  --set SYMBOL=VALUE set a control after the preset (may be repeated)\n"
           "  --hold             learn the reduction the file needs in a first pass, then\n"
           "                     render the whole file with it held: one constant gain\n"
           "  --target-lufs L    then bring the integrated loudness to L LUFS with one\n"
           "                     constant gain, as far as the true-peak ceiling allows\n"
           "                     (-16 podcasts, -23 broadcast, -14 streaming)\n"
           "                     With --hold the controls cannot change the result: the\n"
           "                     net gain is min(L - input loudness, ceiling - input true\n"
           "                     peak) whatever the preset (live leveling is where they\n"
           "                     shape the file)\n"
           "  --ceiling DBTP     the true-peak ceiling of --target-lufs and --limit\n"
           "                     (default -1.0; -9 to 0 with --limit)\n"
           "  --limit            after the gain, x42's Digital Peak Limiter (x42-plugins),\n"
           "                     true peak on, latency taken out: no output passes the\n"
           "                     ceiling; a target it cannot reach under it (at most\n"
           "                     24 dB of limiting) exits 4\n"
           "  --album            with -o and --hold: one constant gain for every file,\n"
           "                     from the loudness of all of them together\n"
           "  --mono single|dual how a mono file is measured (default dual: heard on both\n"
           "                     loudspeakers, 3 LU above one channel's reading)\n"
           "  --analyze          write no audio: measure each INPUT, and with --preset,\n"
           "                     --set or --hold what the leveling would do\n"
           "  --accept-short     level what a WAV, RF64, AIFF, AU, Wave64 or Ogg file whose\n"
           "                     header declares more than it holds has, instead of\n"
           "                     refusing it (the report gives the frames declared and read),\n"
           "                     or what decodes of a damaged MP4, Matroska or other file\n"
           "  -o, --output-dir DIR  level every INPUT into DIR, named INPUT-leveled.EXT\n"
           "                     (DIR is made if missing)\n"
           "  -r, --recursive    take folders as INPUT: every audio file in them, the\n"
           "                     folders below mirrored under DIR\n"
           "  --files-from FILE  take the INPUTs listed in FILE, one a line (- reads\n"
           "                     standard input)\n"
           "  -0, --null         the --files-from list is ended by NUL, as find -print0\n"
           "                     writes it\n"
           "  --ext EXT          the container of every output of -o (e.g. flac)\n"
           "  -n, --skip-existing  leave every output that exists as it is (a rerun\n"
           "                     after an interruption renders what is missing; the\n"
           "                     run's own --report and plots are written anew)\n"
           "  --log FILE         append a JSON line for every file as it is put in place,\n"
           "                     with -o or several INPUTs (FILE is no other file of the\n"
           "                     run, and a log if it exists)\n"
           "  --shard K/N        level every N-th of the sorted inputs from the K-th\n"
           "                     (N processes on N machines cover each file once)\n"
           "  --suffix TEXT      what -o adds to the names (default -leveled)\n"
           "  -j, --jobs N       files leveled at once with -o (default: the cores)\n"
           "  --format F         output sample format: @ENCODINGS@\n"
           "                     (default: the input's, where the container allows it,\n"
           "                     float on standard output; float keeps peaks above\n"
           "                     full scale that integers clip)\n"
           "  --quality Q        0..1: VBR quality of Ogg Vorbis, Opus and MP3 (1 best),\n"
           "                     compression level of FLAC (1 smallest)\n"
           "  --stream N         level the N-th audio stream of a video or other\n"
           "                     container (0 the first; default: its main one)\n"
           "  --codec NAME       the encoder of an MP4, Matroska or other FFmpeg output\n"
           "                     (e.g. aac, libopus, flac; default: the input's codec)\n"
           "  --bitrate K        kbit/s of a lossy FFmpeg output (default: the input's)\n"
           "  --block N          frames per processing block (default 512)\n"
           "  --report FILE      also write the report as JSON (an array with -o)\n"
           "  --plot FILE        draw loudness and gain reduction over time: FILE.png\n"
           "                     or FILE.svg (needs gnuplot; one INPUT; with -o,\n"
           "                     a folder: one PNG per file, named as its output)\n"
           "  --bundle DIR       load the plug-in from this bundle folder\n"
           "                     (default: LV2_PATH, the standard LV2 folders, this\n"
           "                     prefix, or the build tree this tool was built in)\n"
           "  -y, --overwrite    replace OUTPUT, the report or the plot if they exist\n"
           "  --list             print the plug-in's controls and presets\n"
           "  -q, --quiet        print nothing but errors\n"
           "  -h, --help         print this text\n"
           "      --version      print the version\n"
           "\n"
           "Examples:\n"
           "  quietan-render --preset Tuned talk.wav talk-leveled.wav\n"
           "  quietan-render --hold --target-lufs -16 --limit episode.wav episode.mp3\n"
           "  quietan-render --album --hold --target-lufs -16 -o mastered *.flac\n"
           "  quietan-render --analyze --preset Tuned take1.flac\n"
           "  quietan-render -o leveled -j 4 --preset Tuned *.flac\n"
           "  ffmpeg -i in.mp4 -f wav - | quietan-render --preset Tuned - - |\n"
           "    ffmpeg -i in.mp4 -i - -map 0:v -map 1:a -c:v copy out.mp4\n"
           "\n"
           "Exit codes:\n"
           "  0    done\n"
           "  1    nothing written: a bad input, path or control, or a failed render\n"
           "       (with -o or several inputs: at least one file failed; the others\n"
           "       are written)\n"
           "  2    the command line is wrong, or names an unknown preset or control,\n"
           "       or --log names another file of the run or a file that is no log\n"
           "  3    the audio was written, but the report, the plot or a --log line\n"
           "       could not be (a batch stops at a --log line it cannot write)\n"
           "  4    --limit: written under the ceiling, but off its --target-lufs by\n"
           "       more than 0.1 LU (an album: the album's); a batch gives 1\n"
           "       before 4 before 3\n"
           "  128+N  stopped by signal N (130 for Ctrl-C): nothing was replaced and no\n"
           "       file is left behind (with -o, the files finished before stay)\n";
}

// Takes a decimal whole number only if it fills the text to its end and lies within low..high,
// both included. "12" passes, while "12x" and "" are refused. On a refusal value keeps what it
// had, so a default already in it survives.
bool parseWhole(const char* text, long low, long high, unsigned& value)
{
    // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high)
        return false;
    // The bounds were checked on the signed long before this cast. With a low of 0 or more, which
    // is what the table passes, a negative number cannot wrap into a large unsigned one.
    value = static_cast<unsigned>(parsed);
    return true;
}

// The counterpart of parseWhole() for fractions, with one difference: value is written before the
// checks, so after a refusal it may hold the refused number or 0. The caller has to stop on false
// and not read it.
bool parseNumber(const std::string& text, double low, double high, double& value)
{
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The test for empty text is needed because strtod leaves end at the terminator of "", which
    // would otherwise pass as 0. strtod also reads "inf" and "nan", and isfinite() keeps those
    // out.
    return !text.empty() && errno == 0 && *end == '\0' && std::isfinite(value) && value >= low && value <= high;
}

// One option: its names, whether it takes a value, and what it does with it.
using Handler = bool (*)(RenderOptions&, const std::string& value, std::string& error);

// The single description of an option: parseOptions() builds both getopt's short string and its
// long table from these rows, so the two cannot disagree. The handler is a plain function pointer,
// so a lambda in the table can capture nothing and works through its arguments. A handler that
// returns false has to fill error, since that text is what the caller gets.
struct OptionRow {
    const char* name;
    char shortName; // 0: long only
    bool takesValue;
    Handler handle;
};

// The pointer to member lets one function serve every plain switch. It only ever turns the flag
// on, so giving a switch twice is harmless. The constant true lets a handler return the call
// directly.
bool setFlag(bool RenderOptions::*flag, RenderOptions& options)
{
    options.*flag = true;
    return true;
}

// A repeated option replaces the earlier text, so the last one counts. Empty text is stored too,
// and where takeFiles() tests a field with empty(), that reads the same as the option not being
// given.
bool setText(std::string RenderOptions::*text, RenderOptions& options, const std::string& value)
{
    options.*text = value;
    return true;
}

// what is the first half of the message, and the refused text is added to it: -j 0 gives "-j takes
// a number of jobs from 1 to 64, not '0'". number is left alone on a refusal.
bool setWhole(unsigned& number, const std::string& value, long low, long high, const std::string& what,
              std::string& error)
{
    if (parseWhole(value.c_str(), low, high, number))
        return true;
    error = what + ", not '" + value + "'";
    return false;
}

// given is raised only once the number has passed, so a flag such as hasTarget never stands for a
// refused value. It may be null for an option whose presence nobody asks about here.
bool setNumber(double& number, bool* given, const std::string& value, double low, double high,
               const std::string& what, std::string& error)
{
    if (!parseNumber(value, low, high, number)) {
        error = what + ", not '" + value + "'";
        return false;
    }
    if (given != nullptr)
        *given = true;
    return true;
}

// Handlers run in the order of the command line, not of this table, so they check only their own
// value; rules between options wait until parseOptions() has read them all. Rows can be added or
// moved freely, because codeOf() works out the codes from their positions, but a short name has to
// be unique: parseOptions() calls every row whose code matches.
const OptionRow kOptionTable[] = {
    { "help", 'h', false, [](RenderOptions& o, const std::string&, std::string&) { return setFlag(&RenderOptions::help, o); } },
    { "quiet", 'q', false, [](RenderOptions& o, const std::string&, std::string&) { return setFlag(&RenderOptions::quiet, o); } },
    { "overwrite", 'y', false,
      [](RenderOptions& o, const std::string&, std::string&) { return setFlag(&RenderOptions::overwrite, o); } },
    { "list", 0, false, [](RenderOptions& o, const std::string&, std::string&) { return setFlag(&RenderOptions::list, o); } },
    { "version", 0, false,
      [](RenderOptions& o, const std::string&, std::string&) { return setFlag(&RenderOptions::version, o); } },
    { "analyze", 0, false,
      [](RenderOptions& o, const std::string&, std::string&) { return setFlag(&RenderOptions::analyze, o); } },
    { "hold", 0, false, [](RenderOptions& o, const std::string&, std::string&) { return setFlag(&RenderOptions::hold, o); } },
    { "accept-short", 0, false,
      [](RenderOptions& o, const std::string&, std::string&) { return setFlag(&RenderOptions::acceptShort, o); } },
    { "files-from", 0, true,
      [](RenderOptions& o, const std::string& v, std::string&) { return setText(&RenderOptions::filesFrom, o, v); } },
    { "null", '0', false,
      [](RenderOptions& o, const std::string&, std::string&) { return setFlag(&RenderOptions::nullSeparated, o); } },
    { "recursive", 'r', false,
      [](RenderOptions& o, const std::string&, std::string&) { return setFlag(&RenderOptions::recursive, o); } },
    { "skip-existing", 'n', false,
      [](RenderOptions& o, const std::string&, std::string&) { return setFlag(&RenderOptions::skipExisting, o); } },
    { "log", 0, true,
      [](RenderOptions& o, const std::string& v, std::string&) { return setText(&RenderOptions::logPath, o, v); } },
    { "ext", 0, true,
      [](RenderOptions& o, const std::string& v, std::string& e) {
          // One leading dot is dropped, so ".flac" and "flac" are both stored as "flac". A lone
          // "." becomes empty and is refused below.
          const std::string extension = !v.empty() && v[0] == '.' ? v.substr(1) : v;
          if (extension.empty() || extension.find('/') != std::string::npos) {
              e = "--ext takes an extension such as flac, not '" + v + "'";
              return false;
          }
          o.outputExtension = extension;
          return true;
      } },
    { "shard", 0, true,
      [](RenderOptions& o, const std::string& v, std::string& e) {
          unsigned k = 0, n = 0;
          char end = 0;
          // The third conversion is there to catch text after N: "2/4" fills two fields and
          // passes, "2/4x" fills three and "2" only one, so both are refused.
          if (std::sscanf(v.c_str(), "%u/%u%c", &k, &n, &end) != 2 || k < 1 || n < 1 || k > n || v[0] == '-') {
              e = "--shard takes K/N with 1 <= K <= N, not '" + v + "'";
              return false;
          }
          // K counts from 1, not from 0. 1/1 is valid and stands for the whole list, which is why
          // takeFiles() asks for a folder only when the count is above 1.
          o.shardIndex = k;
          o.shardCount = n;
          return true;
      } },
    { "output-dir", 'o', true,
      [](RenderOptions& o, const std::string& v, std::string&) { return setText(&RenderOptions::outputFolder, o, v); } },
    { "bundle", 0, true,
      [](RenderOptions& o, const std::string& v, std::string&) { return setText(&RenderOptions::bundle, o, v); } },
    { "preset", 0, true,
      [](RenderOptions& o, const std::string& v, std::string&) { return setText(&RenderOptions::preset, o, v); } },
    { "report", 0, true,
      [](RenderOptions& o, const std::string& v, std::string&) { return setText(&RenderOptions::reportPath, o, v); } },
    { "plot", 0, true,
      [](RenderOptions& o, const std::string& v, std::string&) { return setText(&RenderOptions::plotPath, o, v); } },
    { "format", 0, true,
      [](RenderOptions& o, const std::string& v, std::string& e) {
          // The name is looked up only to refuse an unknown one while the command line is read,
          // before any file is touched. What is stored is the text as typed, not the encoding
          // found.
          if (encodingNamed(v) == nullptr) {
              e = "unknown --format '" + v + "' (" + encodingNames() + ")";
              return false;
          }
          return setText(&RenderOptions::format, o, v);
      } },
    { "suffix", 0, true,
      [](RenderOptions& o, const std::string& v, std::string& e) {
          if (v.find('/') != std::string::npos) {
              e = "--suffix takes no '/'";
              return false;
          }
          // The empty suffix is a valid choice, so the text alone cannot tell whether the option
          // was given. takeFiles() needs to know, to refuse --suffix without -o.
          o.suffixGiven = true;
          return setText(&RenderOptions::suffix, o, v);
      } },
    { "jobs", 'j', true,
      [](RenderOptions& o, const std::string& v, std::string& e) {
          return setWhole(o.jobs, v, 1, 64, "-j takes a number of jobs from 1 to 64", e);
      } },
    { "block", 0, true,
      [](RenderOptions& o, const std::string& v, std::string& e) {
          return setWhole(o.blockSize, v, 1, 65536, "--block takes a whole number of frames from 1 to 65536", e);
      } },
    { "target-lufs", 0, true,
      [](RenderOptions& o, const std::string& v, std::string& e) {
          // 0 LUFS lies within the range, so no number could stand for "no target"; hasTarget says
          // whether there is one.
          return setNumber(o.targetLufs, &o.hasTarget, v, -70.0, 0.0, "--target-lufs takes a loudness from -70 to 0 LUFS", e);
      } },
    { "ceiling", 0, true,
      [](RenderOptions& o, const std::string& v, std::string& e) {
          // This is the wide range, for --target-lufs alone. The narrower one of --limit cannot be
          // checked here, since --limit may come later on the command line; parseOptions() does it
          // after the loop.
          return setNumber(o.ceilingDbtp, &o.hasCeiling, v, -30.0, 0.0, "--ceiling takes a true peak from -30 to 0 dBTP", e);
      } },
    { "stream", 0, true,
      [](RenderOptions& o, const std::string& v, std::string& e) {
          // setWhole() writes an unsigned, while the field is an int. The number goes through a
          // local and reaches the field only if it was accepted; with 1023 as the highest, the
          // conversion loses nothing.
          unsigned n = 0;
          if (!setWhole(n, v, 0, 1023, "--stream takes an audio stream's number from 0", e))
              return false;
          o.stream = int(n);
          return true;
      } },
    { "codec", 0, true,
      [](RenderOptions& o, const std::string& v, std::string&) { return setText(&RenderOptions::codec, o, v); } },
    { "bitrate", 0, true,
      [](RenderOptions& o, const std::string& v, std::string& e) {
          return setWhole(o.bitrateKbps, v, 6, 1536, "--bitrate takes kbit/s from 6 to 1536", e);
      } },
    { "quality", 0, true,
      [](RenderOptions& o, const std::string& v, std::string& e) {
          return setNumber(o.quality, nullptr, v, 0.0, 1.0, "--quality takes a number from 0 to 1", e);
      } },
    { "set", 0, true,
      [](RenderOptions& o, const std::string& v, std::string& e) {
          // The first '=' splits the text, so a value may hold more of them: "a=b=c" gives the
          // symbol "a" and the value "b=c". An '=' in first place would leave no symbol and is
          // refused. The value is not checked here, neither as a number nor for being empty.
          const size_t equals = v.find('=');
          if (equals == std::string::npos || equals == 0) {
              e = "--set takes SYMBOL=VALUE, not '" + v + "'";
              return false;
          }
          // Appended, not replaced: the settings stay in the order typed, and a symbol set twice
          // is kept twice.
          o.sets.emplace_back(v.substr(0, equals), v.substr(equals + 1));
          return true;
      } },
    { "limit", 0, false, [](RenderOptions& o, const std::string&, std::string&) { return setFlag(&RenderOptions::limit, o); } },
    { "album", 0, false, [](RenderOptions& o, const std::string&, std::string&) { return setFlag(&RenderOptions::album, o); } },
    { "mono", 0, true,
      [](RenderOptions& o, const std::string& v, std::string& e) {
          if (v != "single" && v != "dual") {
              e = "--mono takes single or dual, not '" + v + "'";
              return false;
          }
          // Assigned both ways, unlike the switches, so a later --mono dual takes back an earlier
          // --mono single.
          o.singleMono = v == "single";
          return true;
      } },
};

// What getopt_long returns for a row: its short name, or a code past them.
int codeOf(const OptionRow& row)
{
    // Codes from 256 up cannot meet a short name, nor the ':' and '?' that getopt returns for
    // errors. The row at index 3, "list", gets 259. The subtraction is valid only for a reference
    // into kOptionTable itself, so a copy of a row must not be passed.
    return row.shortName != 0 ? row.shortName : 256 + int(&row - kOptionTable);
}

// The option the parser stopped at, as typed, without a value.
std::string typed(int argc, char** argv)
{
    // For a short option getopt leaves its letter in optopt, which names the right one even inside
    // a group such as -qx. For a long option optopt is 0 or a code from 256 up, neither of which
    // can be printed, so the argument just passed is taken from argv instead.
    const std::string arg = optopt != 0 && optopt < 256 ? std::string("-") + char(optopt)
                            : optind - 1 < argc          ? argv[optind - 1]
                                                         : "";
    // "--foo=3" is reported as "--foo". Without a '=' find() gives npos, and substr() then keeps
    // the whole text.
    return arg.substr(0, arg.find('='));
}

// INPUT and OUTPUT, or the inputs of a batch or an analysis, and what they may be.
bool takeFiles(const std::vector<std::string>& positional, RenderOptions& options, std::string& error)
{
    // These three describe a set of inputs, which the plain INPUT OUTPUT form has no room for. An
    // analysis may use them without a folder, because it writes no audio.
    const bool listed = !options.filesFrom.empty() || options.recursive || options.shardCount > 1;
    if (listed && !options.analyze && !options.batch()) {
        error = "--files-from, --recursive and --shard level into a folder: -o DIR is needed";
        return false;
    }
    if (options.skipExisting && options.overwrite) {
        error = "--skip-existing (-n) and --overwrite (-y) exclude each other";
        return false;
    }
    if (!options.outputExtension.empty() && !options.batch()) {
        error = "--ext picks the container of a batch's outputs: -o DIR is needed";
        return false;
    }
    if (options.suffixGiven && !options.batch()) {
        error = "--suffix names a batch's outputs: -o DIR is needed";
        return false;
    }
    if (options.analyze || options.batch()) {
        // With --files-from the command line may name no file at all, so options.inputs can be
        // empty even when this function succeeds. The list itself is not read here.
        if (positional.empty() && options.filesFrom.empty()) {
            error = "INPUT is needed";
            return false;
        }
        if (options.analyze && options.batch()) {
            error = "--analyze writes no audio: it takes no -o";
            return false;
        }
        options.inputs = positional;
    } else {
        // Without -o or --analyze the meaning of a name depends on its position, so exactly two
        // are needed: the first is read, the second written.
        if (positional.size() != 2) {
            error = positional.size() < 2 ? "INPUT and OUTPUT are needed"
                                          : "only INPUT and OUTPUT are taken, not more files (-o DIR levels several)";
            return false;
        }
        options.inputs = { positional[0] };
        options.output = positional[1];
    }
    if (!options.logPath.empty() && !options.several()) {
        error = "--log keeps a line for each file of a batch or of several INPUTs; one file's record is --report";
        return false;
    }
    if (!options.plotPath.empty() && options.inputs.size() > 1 && !options.batch()) {
        error = "--plot draws one INPUT, not " + std::to_string(options.inputs.size());
        return false;
    }
    // A folder is refused as one by the plan, which says so more plainly.
    struct stat plotFile;
    // S_ISDIR looks at plotFile only if stat() succeeded, since the struct is not filled
    // otherwise. With no --plot the path is empty, stat() fails and this is false.
    const bool plotFolder = ::stat(options.plotPath.c_str(), &plotFile) == 0 && S_ISDIR(plotFile.st_mode);
    if (!options.plotPath.empty() && !options.batch() && !plotFolder) {
        const std::string& plot = options.plotPath;
        const size_t dot = plot.rfind('.');
        // A dot counts only if no '/' follows it, because otherwise it belongs to a folder's name:
        // "out.d/plot" has no extension, while "out.d/plot.svg" has ".svg".
        const std::string extension = dot == std::string::npos || plot.find('/', dot) != std::string::npos ? "" : plot.substr(dot);
        // Case is ignored, so "talk.PNG" is accepted as well.
        if (strcasecmp(extension.c_str(), ".png") != 0 && strcasecmp(extension.c_str(), ".svg") != 0) {
            error = "--plot " + plot + ": a plot is drawn as .png or .svg" +
                    (extension.empty() ? std::string(", and the name has neither") : ", not as " + extension);
            return false;
        }
    }
    // Standard input can be read through only once, so the list and an input's audio cannot both
    // come from it.
    if (options.filesFrom == "-" && std::find(options.inputs.begin(), options.inputs.end(), "-") != options.inputs.end()) {
        error = "standard input holds the --files-from list; it is no INPUT too";
        return false;
    }
    // Only the inputs are searched: a "-" given as OUTPUT is in options.output and does not count
    // here.
    if (options.several() && std::find(options.inputs.begin(), options.inputs.end(), "-") != options.inputs.end()) {
        error = "standard input (-) is one INPUT of its own, not part of a batch or -o";
        return false;
    }
    return true;
}

} // namespace

// The text is built at the first call and kept in a static string, so the pointer stays valid
// until the program ends and the caller must not free it. Initialising a function's static is
// thread-safe in C++.
const char* usageText()
{
    static const std::string text = [] {
        std::string usage = usageTemplate();
        // The marker has to stay in the template: if it were gone, at would be npos and replace()
        // would throw std::out_of_range.
        const size_t at = usage.find("@ENCODINGS@");
        return usage.replace(at, std::strlen("@ENCODINGS@"), encodingNames());
    }();
    return text.c_str();
}

// Works in two steps: getopt_long passes each option to its row's handler, then the rules between
// options are checked, with those about files left to takeFiles(). The first error ends it with
// false and one message. By then options may be partly filled, so it should not be used after a
// failure.
bool parseOptions(int argc, char** argv, RenderOptions& options, std::string& error)
{
    std::vector<option> longOptions;
    // The leading colon makes getopt return ':' for a missing value and '?' for an unknown option,
    // which get different messages below. From the table as it stands the string becomes
    // ":hqy0rno:j:", where a colon after a letter means that it takes a value.
    std::string shortOptions = ":";
    for (const OptionRow& row : kOptionTable) {
        // With a null flag pointer getopt_long returns the row's code itself, so long and short
        // forms of an option arrive as the same number.
        longOptions.push_back({ row.name, row.takesValue ? required_argument : no_argument, nullptr, codeOf(row) });
        if (row.shortName != 0)
            shortOptions += std::string(1, row.shortName) + (row.takesValue ? ":" : "");
    }
    // getopt_long is given no length and finds the end of the array by this row of zeros.
    longOptions.push_back({ nullptr, 0, nullptr, 0 });
    // getopt keeps its position in globals, so without this a second call would go on where the
    // first one stopped. For the same reason two threads must not parse at once.
    optind = 1;
    // Stops getopt from printing messages of its own; the caller gets the text in error instead.
    opterr = 0;
    int code = 0;
    // An option that takes a value takes the next argument whatever it looks like, so the -16 of
    // "--target-lufs -16" is read as its value and not as options. A lone "-" is no option and
    // stays among the files.
    while ((code = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr)) != -1) {
        if (code == ':' || code == '?') {
            error = code == ':' ? typed(argc, argv) + " needs a value" : "unknown option " + typed(argc, argv);
            return false;
        }
        for (const OptionRow& row : kOptionTable) {
            // optarg is null for an option without a value, and a std::string must not be made
            // from a null pointer, hence the empty text.
            if (codeOf(row) == code && !row.handle(options, optarg != nullptr ? optarg : "", error))
                return false;
        }
    }
    // Taken only after the loop, because optind points at the first argument that is no option
    // only once getopt_long has returned -1.
    const std::vector<std::string> positional(argv + optind, argv + argc);
    // The rules between options start here, when all have been read, so their order on the command
    // line does not matter. The flag is needed because the ceiling has a default: its number alone
    // would not show that it was asked for.
    if (options.hasCeiling && !options.hasTarget && !options.limit) {
        error = "--ceiling is the true-peak ceiling of --target-lufs or --limit, neither of which is given";
        return false;
    }
    if (options.limit && options.analyze) {
        error = "--limit shapes the output, and --analyze writes none";
        return false;
    }
    // A ceiling of -12 passes the option's own range of -30 to 0 and is fine with a target alone,
    // but is refused with --limit. -9 itself is still accepted.
    if (options.limit && options.ceilingDbtp < kLowestLimitedCeiling) {
        error = "--limit reaches a ceiling from -9 to 0 dBTP (its limiter's threshold goes down to -10 dB)";
        return false;
    }
    if (options.album && (!options.batch() || !options.hold)) {
        error = "--album gives the files of -o DIR one constant gain: it needs -o DIR and --hold";
        return false;
    }
    // These three need no INPUT, so they return before takeFiles() could ask for one. Files named
    // beside --help or --version are ignored, while --list refuses them.
    if (options.help || options.version || options.list) {
        if (!positional.empty() && options.list) {
            error = "--list takes no files";
            return false;
        }
        return true;
    }
    return takeFiles(positional, options, error);
}

} // namespace Render
