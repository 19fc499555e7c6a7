// SPDX-License-Identifier: ISC
// What quietan-render reports of a file is what the file holds: its figures
// measured on the samples written, set against the written file read back
// and against ffmpeg's own meter and libebur128; what it says of a target, a
// batch's table and a plot's data are those of the files; its pipes keep
// float, as the file route does.
#include "support/LevelerModel.hpp"
#include "support/ReferenceMeter.hpp"
#include "support/RenderTest.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool have(const char* program)
{
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// The written file's own figures, read back through libsndfile.
struct FileFigures {
    double peakDb = -HUGE_VAL, averageDb = -HUGE_VAL;
    size_t beyondFullScale = 0;
};

FileFigures figuresOf(const std::vector<float>& samples)
{
    double peak = 0.0, energy = 0.0;
    FileFigures f;
    for (const float x : samples) {
        peak = std::max(peak, double(std::fabs(x)));
        energy += double(x) * double(x);
        f.beyondFullScale += std::fabs(x) > 1.0f;
    }
    f.peakDb = 20.0 * std::log10(peak);
    f.averageDb = 10.0 * std::log10(energy / double(samples.size()));
    return f;
}

// ffmpeg's ebur128 on a file: its true peak (dBTP) and integrated loudness.
bool ffmpegMeter(const std::string& file, const std::string& scratch, double& truePeakDb, double& lufs)
{
    const std::string log = scratch + "/ebur128.txt";
    if (std::system(("ffmpeg -nostdin -hide_banner -nostats -i '" + file + "' -af ebur128=peak=true -f null - 2>'" +
                     log + "'").c_str()) != 0)
        return false;
    const std::string text = readText(log);
    const size_t summary = text.rfind("Summary:");
    if (summary == std::string::npos)
        return false;
    const size_t i = text.find("I:", summary), peak = text.find("Peak:", summary);
    if (i == std::string::npos || peak == std::string::npos)
        return false;
    lufs = std::atof(text.c_str() + i + 2);
    truePeakDb = std::atof(text.c_str() + peak + 5);
    return true;
}

// A figure as the text summary writes it.
std::string shown(double db, bool sign = false)
{
    char text[32];
    std::snprintf(text, sizeof(text), sign ? "%+.2f" : "%.2f", std::fabs(db) < 0.005 ? 0.0 : db);
    return text;
}

// A gnuplot that keeps the script it is handed (in the test's folder, as
// `script.gp`) and draws a token of the terminal it is asked for.
void fakeGnuplot(const std::string& folder)
{
    const std::string bin = folder + "/bin";
    ::mkdir(bin.c_str(), 0755);
    std::ofstream(bin + "/gnuplot") << "#!/bin/sh\n"
                                       "cat > '" << folder << "/script.gp'\n"
                                       "if grep -q '^set terminal svg' '" << folder << "/script.gp'; then\n"
                                       "  printf '<svg/>'\nelse\n  printf '\\211PNG\\r\\n'\nfi\n";
    ::chmod((bin + "/gnuplot").c_str(), 0755);
}

// A datablock of a gnuplot script: its rows, each its columns (NaN as it is).
std::vector<std::vector<double>> datablock(const std::string& script, const std::string& name)
{
    std::vector<std::vector<double>> rows;
    const size_t start = script.find("$" + name + " << EOD\n");
    if (start == std::string::npos)
        return rows;
    std::istringstream in(script.substr(script.find('\n', start) + 1));
    std::string line;
    while (std::getline(in, line) && line != "EOD") {
        std::istringstream words(line);
        std::vector<double> row;
        std::string word;
        while (words >> word)
            row.push_back(word == "NaN" ? NAN : std::atof(word.c_str()));
        rows.push_back(row);
    }
    return rows;
}

// RMS over both channels of frames [from, to), in dBFS.
double rmsDb(const std::vector<float>& interleaved, size_t from, size_t to)
{
    double energy = 0.0;
    for (size_t i = 2 * from; i < 2 * to && i < interleaved.size(); ++i)
        energy += double(interleaved[i]) * double(interleaved[i]);
    return 10.0 * std::log10(energy / double(2 * (to - from)));
}

// One record of a batch's JSON array, by its input.
std::string entryOf(const std::string& json, const std::string& input)
{
    const size_t at = json.find("\"input_path\": \"" + input + "\"");
    if (at == std::string::npos)
        return "";
    const size_t start = json.rfind("\n  {", at), end = json.find("\n  }", at);
    return json.substr(start, end - start);
}

// The plot's loudness datablock: each column and the report's figure it reaches.
const struct LoudnessCurve {
    size_t column;
    const char* figure;
    const char* of;
} kLoudnessCurves[] = { { 1, "max_momentary_lufs", "input" }, { 2, "max_short_term_lufs", "input" },
                        { 3, "max_momentary_lufs", "output" }, { 4, "max_short_term_lufs", "output" } };

} // namespace

class Reports : public Render
{
};

// The reproducer of a 16-bit program that Tuned's PreGain clips at its start:
// the report's output peak is the file's (at most full scale), its true peak
// ffmpeg's on the written file, its average the file's, and the count of
// clipped samples that of the float render's overs.
TEST_F(Reports, TheOutputsFiguresAreThoseOfTheFileWritten)
{
    if (!have("sox") || !have("ffmpeg"))
        GTEST_SKIP() << "needs sox and ffmpeg";
    const std::string in = path("prog.wav");
    ASSERT_EQ(std::system(("sox -R -n -r 48000 -c 2 -b 16 '" + in +
                           "' synth 5 pinknoise vol 0.15 : synth 5 sine 220 sine 331 vol 0.6 tremolo 3 60 : synth 6 "
                           "brownnoise vol 0.5 tremolo 5 90 : synth 4 pinknoise vol 0.05")
                              .c_str()),
              0);
    const Result floatRun = run("--bundle '" + kBundle + "' --preset Tuned --format float -q '" + in + "' '" +
                                path("float.wav") + "'");
    ASSERT_EQ(floatRun.status, 0) << floatRun.err;
    const size_t overs = figuresOf(readWav(path("float.wav")).samples).beyondFullScale;
    ASSERT_GT(overs, 100u) << "the program must clip at 16 bits for this test to mean anything";

    const struct {
        const char* name;
        const char* extension;
        const char* format;
    } cases[] = { { "16-bit WAV, the input's own", "wav", "" },
                  { "24-bit WAV", "wav", "--format pcm24" },
                  { "16-bit FLAC", "flac", "" },
                  { "24-bit AIFF", "aiff", "--format pcm24" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = path(std::string("out.") + c.extension), json = path("p.json");
        const Result r = run("-y --bundle '" + kBundle + "' --preset Tuned " + c.format + " --report '" + json + "' '" +
                             in + "' '" + out + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string report = readText(json);
        const FileFigures file = figuresOf(readWav(out).samples);
        const double peak = jsonValue(report, "peak_dbfs", "output");
        EXPECT_LE(peak, 0.0) << report;
        EXPECT_NEAR(peak, file.peakDb, 0.0015) << report;
        EXPECT_NEAR(jsonValue(report, "sample_peak_dbfs", "output"), file.peakDb, 0.0015) << report;
        EXPECT_NEAR(jsonValue(report, "average_dbfs", "output"), file.averageDb, 0.0015) << report;
        EXPECT_EQ(jsonValue(report, "clipped_samples"), double(overs)) << report;
        EXPECT_NE(report.find("\"output_measured\": \"written\""), std::string::npos) << report;
        double truePeak = 0.0, lufs = 0.0;
        ASSERT_TRUE(ffmpegMeter(out, folder, truePeak, lufs));
        EXPECT_NEAR(jsonValue(report, "true_peak_dbtp", "output"), truePeak, 0.1) << report;
        EXPECT_NEAR(jsonValue(report, "integrated_lufs", "output"), lufs, 0.1) << report;
        // The warning of the clip is in the record, not only on standard error.
        EXPECT_NE(report.find("\"warnings\": [\"" + std::to_string(overs) + " samples beyond full scale were clipped"),
                  std::string::npos)
            << report;
        EXPECT_NE(r.out.find("output  measured    on the samples as written"), std::string::npos) << r.out;
    }
}

// Through the limiter the output's average is the limiter's, as written; a
// lossy file is measured as it decodes where it is decoded, and says so
// where it is not.
TEST_F(Reports, LimitedAndLossyOutputsSayWhoseFiguresTheyAre)
{
    const StereoBuffer program = steppedProgram(44100 * 4, 44100.0, 3);
    writeWav(path("in.wav"), program, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string b = "-y -q --bundle '" + kBundle + "' --preset Tuned ";
    const Result limited = run(b + "--limit --report '" + path("l.json") + "' '" + path("in.wav") + "' '" +
                               path("l.wav") + "'");
    ASSERT_EQ(limited.status, 0) << limited.err;
    const std::string report = readText(path("l.json"));
    const FileFigures file = figuresOf(readWav(path("l.wav")).samples);
    EXPECT_NEAR(jsonValue(report, "average_dbfs", "output"), file.averageDb, 0.0015) << report;
    EXPECT_NEAR(jsonValue(report, "peak_dbfs", "output"), file.peakDb, 0.0015) << report;

    const struct {
        const char* options;
        const char* measured;
    } cases[] = { { "", "before encoding" }, { "--target-lufs -16", "decoded" }, { "--limit", "decoded" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const Result r = run(b + c.options + " --report '" + path("o.json") + "' '" + path("in.wav") + "' '" +
                             path("o.ogg") + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = readText(path("o.json"));
        EXPECT_NE(json.find(std::string("\"output_measured\": \"") + c.measured + "\""), std::string::npos) << json;
        if (std::string(c.measured) == "decoded") {
            const FileFigures decoded = figuresOf(readWav(path("o.ogg")).samples);
            EXPECT_NEAR(jsonValue(json, "peak_dbfs", "output"), decoded.peakDb, 0.0015) << json;
            EXPECT_NEAR(jsonValue(json, "average_dbfs", "output"), decoded.averageDb, 0.0015) << json;
        }
    }
}

// Both ffmpeg recipes of the README, as written there, give the file route's
// float output sample for sample: a 16-bit stream in, nothing clipped out.
TEST_F(Reports, TheReadmesFfmpegPipesEqualTheFileRoute)
{
    if (!have("ffmpeg"))
        GTEST_SKIP() << "needs ffmpeg";
    // Asymmetric, hot enough that Tuned's PreGain passes full scale at the start.
    StereoBuffer hot = steppedProgram(48000 * 3, 48000.0, 5);
    for (size_t i = 0; i < hot.frames(); ++i) {
        hot.left[i] = std::max(-1.0f, std::min(1.0f, 0.9f * hot.left[i]));
        hot.right[i] = std::max(-1.0f, std::min(1.0f, 0.5f * hot.right[i]));
    }
    writeWav(path("in.wav"), hot, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
    const std::string tool = "'" + kTool + "' --bundle '" + kBundle + "' ";
    const Result fileRoute = run("--bundle '" + kBundle + "' --preset Tuned --format float -q '" + path("in.wav") + "' '" + path("ref.wav") + "'");
    ASSERT_EQ(fileRoute.status, 0) << fileRoute.err;
    const std::vector<float> reference = readWav(path("ref.wav")).samples;
    ASSERT_GT(figuresOf(reference).beyondFullScale, 0u) << "the file route must pass full scale";

    // The hosts section's recipe, and the video recipe on a video of the
    // test's own whose audio is the same 16-bit program.
    const std::string cd = "cd '" + folder + "' && ";
    ASSERT_EQ(std::system((cd + "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -i in.wav "
                                "-shortest -c:v mpeg4 -c:a pcm_s16le video.mov")
                              .c_str()),
              0);
    const std::string recipes[] = {
        "ffmpeg -nostdin -loglevel error -i in.wav -f wav - | " + tool +
            "--preset Tuned - - | ffmpeg -loglevel error -f au -i - -c:a pcm_f32le out.wav",
        "ffmpeg -nostdin -loglevel error -i video.mov -f wav - | " + tool +
            "--preset Tuned - - | ffmpeg -loglevel error -i video.mov -i - -map 0:v -map 1:a -c:v copy -c:a "
            "pcm_f32le out.mkv && ffmpeg -loglevel error -i out.mkv -map 0:a -c:a pcm_f32le out.wav",
    };
    for (const std::string& recipe : recipes) {
        SCOPED_TRACE(recipe);
        std::remove(path("out.wav").c_str());
        std::remove(path("out.mkv").c_str());
        ASSERT_EQ(std::system((cd + "( " + recipe + " ) 2>'" + path("pipe-err") + "'").c_str()), 0)
            << readText(path("pipe-err"));
        EXPECT_EQ(readText(path("pipe-err")).find("clipped"), std::string::npos) << readText(path("pipe-err"));
        const std::vector<float> piped = readWav(path("out.wav")).samples;
        ASSERT_EQ(piped.size(), reference.size());
        size_t differ = 0;
        for (size_t i = 0; i < piped.size(); ++i)
            differ += piped[i] != reference[i];
        EXPECT_EQ(differ, 0u);
    }
}

// OUTPUT - on a terminal is refused in one line, before the input is read
// (standard input here is a FIFO that nothing ever writes: reading it would hang).
TEST_F(Reports, AudioIsNotWrittenToATerminal)
{
    if (!have("python3"))
        GTEST_SKIP() << "needs python3 for a terminal";
    writeWav(path("in.wav"), sine(4410, 440.0, 0.5, 44100.0), 2);
    const std::string script = path("on-terminal.py");
    std::ofstream(script) << "import os, pty, sys, subprocess\n"
                             "master, slave = pty.openpty()\n"
                             "p = subprocess.run(sys.argv[1:], stdout=slave, stderr=subprocess.PIPE, timeout=20)\n"
                             "os.close(slave)\n"
                             "os.set_blocking(master, False)\n"
                             "try:\n    shown = os.read(master, 4096)\nexcept OSError:\n    shown = b''\n"
                             "sys.stderr.buffer.write(p.stderr)\n"
                             "print(p.returncode, len(shown))\n";
    ASSERT_EQ(::mkfifo(path("never").c_str(), 0600), 0);
    for (const std::string& input : { std::string("-"), path("in.wav") }) {
        SCOPED_TRACE(input);
        std::ofstream(path("run.sh")) << "python3 '" << script << "' '" << kTool << "' --bundle '" << kBundle << "' "
                                      << input << " - >'" << path("o") << "' 2>'" << path("e") << "' <'"
                                      << path("never") << "' &\nsleep 0.2\nexec 3>'" << path("never")
                                      << "'\nwait $!\n";
        ASSERT_EQ(std::system(("bash '" + path("run.sh") + "'").c_str()), 0);
        EXPECT_EQ(readText(path("o")), "1 0\n") << "exit code 1 and nothing shown on the terminal";
        EXPECT_EQ(readText(path("e")), "quietan-render: OUTPUT - is a terminal: audio is not written to one; redirect "
                                       "standard output to a file or a pipe\n");
    }
}

// The warnings a run gives for a file are in every record of it, the batch's
// entry and the log's line, also under -q, which silences standard error.
TEST_F(Reports, WarningsReachEveryRecordEvenWhenQuiet)
{
    // 16-bit and hot: Tuned's PreGain clips its start; stereo, so --mono single does nothing.
    StereoBuffer hot = steppedProgram(44100 * 2, 44100.0, 7);
    for (size_t i = 0; i < hot.frames(); ++i)
        hot.right[i] *= 0.7f;
    writeWav(path("hot.wav"), hot, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const Result r = run("-q --bundle '" + kBundle + "' --preset Tuned --mono single -o '" + path("out") +
                         "' --log '" + path("log.jsonl") + "' --report '" + path("batch.json") + "' '" +
                         path("hot.wav") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string mono = "\"--mono single measures a mono input as one channel; " + path("hot.wav") +
                             " is stereo, so it does nothing here\"";
    for (const std::string& record : { readText(path("batch.json")), readText(path("log.jsonl")) }) {
        const size_t warnings = record.find("\"warnings\": [");
        ASSERT_NE(warnings, std::string::npos) << record;
        const std::string list = record.substr(warnings, record.find(']', warnings) - warnings);
        EXPECT_NE(list.find(mono), std::string::npos) << record;
        EXPECT_NE(list.find(" samples beyond full scale were clipped in "), std::string::npos) << record;
    }
    // A mono input takes the rule: no warning.
    writeWav(path("mono.wav"), hot, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const Result m = run("-y --bundle '" + kBundle + "' --mono single --report '" + path("m.json") + "' '" +
                         path("mono.wav") + "' '" + path("m.wav") + "'");
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.err.find("--mono single"), std::string::npos) << m.err;
}

// A plot name gnuplot is not asked to draw is refused as a usage error
// before the input is opened (here one that does not exist).
TEST_F(Reports, APlotIsPngOrSvgAndNothingElse)
{
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        { "p.jpg", "quietan-render: --plot @/p.jpg: a plot is drawn as .png or .svg, not as .jpg (see --help)\n" },
        { "p.PDF", "quietan-render: --plot @/p.PDF: a plot is drawn as .png or .svg, not as .PDF (see --help)\n" },
        { "plot", "quietan-render: --plot @/plot: a plot is drawn as .png or .svg, and the name has neither (see "
                  "--help)\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = c.error;
        expected.replace(expected.find('@'), 1, folder);
        const Result r = run("--bundle '" + kBundle + "' --plot '" + path(c.name) + "' '" + path("missing.wav") +
                             "' '" + path("out.wav") + "'");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, expected);
        EXPECT_TRUE(files().empty());
    }
    writeWav(path("in.wav"), sine(4410, 440.0, 0.5, 44100.0), 2);
    for (const char* name : { "p.SVG", "p.png" }) {
        const Result r = run("-q --bundle '" + kBundle + "' --plot '" + path(name) + "' '" + path("in.wav") + "' '" +
                             path(std::string(name) + ".wav") + "'");
        EXPECT_EQ(r.status, 0) << name << r.err;
    }
}

// What the summary and the report say of a target (reached, held back by the
// ceiling, by how much, the shortfall's note) is what libebur128 reads in the
// files: the input's loudness and true peak give the gain a held file can
// take, the output read back (an MP3 decoded) gives where it landed.
TEST_F(Reports, TheTargetsStatementsAreThoseOfTheFiles)
{
    if (!have("sox") || !have("ffmpeg"))
        GTEST_SKIP() << "needs sox and ffmpeg";
    StereoBuffer program = steppedProgram(48000 * 4, 48000.0, 11);
    for (size_t i = 0; i < program.frames(); ++i) {
        program.left[i] *= 0.3f;
        program.right[i] *= 0.2f;
    }
    writeWav(path("prog.wav"), program, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    // A square wave whose MP3 decodes with peaks the WAV does not have: encoded again, lower.
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 '" + path("square.wav") + "' synth 5 square 440 vol 0.3").c_str()),
              0);
    const Loudness prog = referenceLoudness(path("prog.wav"));
    ASSERT_TRUE(std::isfinite(prog.integrated));
    const double ceiling = -1.0, headroom = prog.integrated + ceiling - prog.truePeak; // the loudest a held file keeps the ceiling at
    const struct {
        const char* name;
        const char* input;
        double targetLufs;
        const char* output;
    } cases[] = {
        { "reached, with room to spare", "prog.wav", headroom - 2.0, "out.wav" },
        { "held back by a little, yet within 0.1 LU", "prog.wav", headroom + 0.03, "out.wav" },
        { "held back by 0.3 LU", "prog.wav", headroom + 0.3, "out.wav" },
        { "held back by 3 LU", "prog.wav", headroom + 3.0, "out.wav" },
        { "reached before encoding, held back by the MP3's own peaks", "square.wav", -0.3, "out.mp3" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", target " + std::to_string(c.targetLufs));
        char target[32];
        std::snprintf(target, sizeof(target), "%.2f", c.targetLufs);
        const Result r = run("-y --bundle '" + kBundle + "' --preset Init --hold --target-lufs " + target +
                             " --report '" + path("r.json") + "' '" + path(c.input) + "' '" + path(c.output) + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = readText(path("r.json"));
        const double targetLufs = std::atof(target);
        const bool lossy = std::string(c.output) == "out.mp3";
        std::string written = path(c.output);
        if (lossy) {
            written = path("decoded.wav");
            ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -i '" + path(c.output) + "' -c:a pcm_f32le '" +
                                   written + "'")
                                      .c_str()),
                      0);
        }
        const Loudness in = referenceLoudness(path(c.input)), out = referenceLoudness(written);
        const double miss = out.integrated - targetLufs;
        // Held: one gain, so only the ceiling keeps a file short (a lossy one's by its decoded peaks).
        const bool heldBack = targetLufs - in.integrated > ceiling - in.truePeak || (lossy && miss < -0.05);
        const bool reached = std::fabs(miss) <= 0.1;
        EXPECT_LE(out.truePeak, ceiling + 0.05);
        EXPECT_EQ(heldBack, c.targetLufs > headroom || lossy) << "the case is not what it says";
        EXPECT_EQ(reached, std::string(c.name).find("3 LU") == std::string::npos &&
                               std::string(c.name).find("0.3 LU") == std::string::npos && !lossy)
            << "the case is not what it says";

        EXPECT_NE(json.find(std::string("\"held_back_by_ceiling\": ") + (heldBack ? "true" : "false")), std::string::npos)
            << json;
        EXPECT_NE(json.find(std::string("\"target_reached\": ") + (reached ? "true" : "false")), std::string::npos)
            << json;
        EXPECT_NEAR(jsonValue(json, "target_miss_lu"), miss, 0.02) << json;
        if (!lossy) {
            EXPECT_NEAR(jsonValue(json, "net_gain_db"), std::min(targetLufs - in.integrated, ceiling - in.truePeak), 0.02)
                << json;
        }

        const size_t at = r.out.find("loudness target     ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_EQ(line.find(", held back by the ceiling of -1.00 dBTP") != std::string::npos, heldBack) << line;
        const size_t off = line.find(", off it by ");
        EXPECT_EQ(off == std::string::npos, reached) << line;
        if (off != std::string::npos) {
            EXPECT_NEAR(std::atof(line.c_str() + off + 12), miss, 0.02) << line;
            EXPECT_EQ(line.substr(line.size() - 3), " LU") << line;
        }
        // A shortfall past the tolerance is told, with the way to reach the target.
        const std::string note = shown(jsonValue(json, "target_miss_lu")) +
                                 " LU short of the target: the ceiling holds it back; --limit reaches it";
        if (!reached) {
            EXPECT_NE(r.out.find("note                " + note + "\n"), std::string::npos) << r.out;
            EXPECT_NE(json.find("\"" + note + "\""), std::string::npos) << json;
        }
        if (!heldBack) {
            EXPECT_EQ(json.find("LU short of the target"), std::string::npos) << json;
        }
    }

    // Limited and still short (a square has no peaks above its loudness to
    // take): the ceiling held it back, said in both places.
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 '" + path("soft.wav") + "' synth 2 square 440 vol 0.2 && " +
                           "sox -n -r 48000 -c 2 -b 16 '" + path("hard.wav") + "' synth 4 square 440 vol 0.8 && sox '" +
                           path("soft.wav") + "' '" + path("hard.wav") + "' '" + path("full.wav") + "'")
                              .c_str()),
              0);
    const Result limited = run("-y --bundle '" + kBundle + "' --hold --target-lufs 0 --limit --report '" +
                               path("r.json") + "' '" + path("full.wav") + "' '" + path("out.wav") + "'");
    ASSERT_EQ(limited.status, 4) << limited.err;
    const std::string json = readText(path("r.json"));
    EXPECT_LT(jsonValue(json, "target_miss_lu"), -0.1) << json;
    EXPECT_NE(json.find("\"held_back_by_ceiling\": true"), std::string::npos) << json;
    EXPECT_NE(limited.out.find(", held back by the ceiling of -1.00 dBTP, off it by "), std::string::npos) << limited.out;
}

// The plot's data are the run's: the net gain of each window is what the
// output file carries over the input file there (nothing where the input is
// quieter than -70 dBFS, where no gain reads), the loudness curves reach the
// report's loudest momentary and short-term figures and end at the file's
// length, and a name's extension picks the terminal whatever its case.
TEST_F(Reports, APlotsDataAreTheRunsFigures)
{
    fakeGnuplot(folder);
    const std::string withFake = "PATH='" + folder + "/bin':\"$PATH\" ";
    // Falling: loud, then about -55 dBFS (a gain reads there), then -85 (none does); the right lower.
    const size_t rate = 48000;
    StereoBuffer falling = steppedProgram(rate * 6, double(rate), 3);
    for (size_t i = 0; i < falling.frames(); ++i) {
        const float level = i < 2 * rate ? 0.3f : i < 4 * rate ? 0.003f : 0.00009f;
        falling.left[i] *= level;
        falling.right[i] *= 0.6f * level;
    }
    writeWav(path("falling.wav"), falling, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, int(rate));
    const std::vector<float> in = readWav(path("falling.wav")).samples;
    for (const char* name : { "p.SVG", "p.svg", "p.PNG", "p.png" }) {
        SCOPED_TRACE(name);
        const Result r = run("-y -q --bundle '" + kBundle + "' --preset Tuned --format float --report '" +
                                 path("r.json") + "' --plot '" + path(name) + "' '" + path("falling.wav") + "' '" +
                                 path("out.wav") + "'",
                             withFake);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string drawn = readText(path(name));
        EXPECT_EQ(drawn.substr(0, 4), std::string(name).find("vg") != std::string::npos ||
                                              std::string(name).find("VG") != std::string::npos
                                          ? "<svg"
                                          : "\211PNG")
            << drawn;
    }
    const std::string script = readText(path("script.gp")), json = readText(path("r.json"));
    const std::vector<float> out = readWav(path("out.wav")).samples;
    const auto gain = datablock(script, "gain");
    ASSERT_GT(gain.size(), 300u) << script.substr(0, 2000);
    size_t read = 0, none = 0;
    for (size_t i = 0; i < gain.size(); ++i) {
        const size_t from = size_t(std::lround(gain[i][0] * double(rate)));
        const size_t to = i + 1 < gain.size() ? size_t(std::lround(gain[i + 1][0] * double(rate))) : in.size() / 2;
        const double inputDb = rmsDb(in, from, to);
        SCOPED_TRACE("window at " + std::to_string(gain[i][0]) + " s, input " + std::to_string(inputDb) + " dBFS");
        if (inputDb > -68.0) {
            ASSERT_TRUE(std::isfinite(gain[i][1]));
            EXPECT_NEAR(gain[i][1], rmsDb(out, from, to) - inputDb, 0.01);
            ++read;
        } else if (inputDb < -72.0) {
            EXPECT_TRUE(std::isnan(gain[i][1])) << gain[i][1];
            ++none;
        }
    }
    EXPECT_GT(read, 200u);
    EXPECT_GT(none, 150u);
    const auto loudness = datablock(script, "loudness");
    ASSERT_FALSE(loudness.empty());
    const auto& curves = kLoudnessCurves;
    for (const auto& c : curves) {
        double loudest = -HUGE_VAL;
        for (const auto& row : loudness)
            loudest = std::max(loudest, row[c.column]);
        EXPECT_NEAR(loudest, jsonValue(json, c.figure, c.of), 0.011) << c.of << " " << c.figure;
    }
    EXPECT_NEAR(loudness.back()[0], 6.0, 0.11);
    EXPECT_NE(script.find("set xlabel 'time (s)'"), std::string::npos);

    // The lines are the run's own: a target's loudness and the ceiling asked
    // for, with and without the limiter; the limiter's ceiling alone without
    // a target; none for a run with neither.
    const struct {
        const char* options;
        const char* target;  // its key entry, or none
        const char* ceiling; // its line and key entry in dB, or none
    } lines[] = {
        { "--hold --target-lufs -20 --ceiling -3 ", "-20.00", "-3" },
        { "--hold --target-lufs -20 --ceiling -3 --limit ", "-20.00", "-3" },
        { "--limit --ceiling -2 ", nullptr, "-2" },
        { "--limit ", nullptr, "-1" },
        { "--hold --target-lufs -6 --limit ", "-6.00", "-1" }, // renders more than once
        { "--preset Tuned ", nullptr, nullptr },
    };
    for (const auto& c : lines) {
        SCOPED_TRACE(c.options);
        const Result r = run("-y -q --bundle '" + kBundle + "' " + c.options + "--plot '" + path("t.png") + "' '" +
                                 path("falling.wav") + "' '" + path("t.wav") + "'",
                             withFake);
        ASSERT_TRUE(r.status == 0 || r.status == 4) << r.err; // 4: a limited target missed
        const std::string drawn = readText(path("script.gp"));
        unlink(path("script.gp").c_str());
        // A key entry of this kind: the one expected, or none.
        const auto keyed = [&](const std::string& kind, const char* value, const char* unit) {
            const size_t any = drawn.find("title '" + kind + " ");
            return value ? any != std::string::npos && any == drawn.find("title '" + kind + " " + value + unit + "'")
                         : any == std::string::npos;
        };
        EXPECT_TRUE(keyed("target", c.target, " LUFS")) << drawn.substr(0, 3000);
        EXPECT_TRUE(keyed("ceiling", c.ceiling ? (std::string(c.ceiling) + ".00").c_str() : nullptr, " dBTP"))
            << drawn.substr(0, 3000);
        size_t arrows = 0;
        for (size_t at = drawn.find("set arrow"); at != std::string::npos; at = drawn.find("set arrow", at + 1))
            ++arrows;
        EXPECT_EQ(arrows, size_t(c.target != nullptr) + size_t(c.ceiling != nullptr)) << drawn.substr(0, 3000);
        if (c.ceiling) {
            EXPECT_NE(drawn.find(std::string("first ") + c.ceiling + ".000000 to graph 1, first " + c.ceiling + ".000000"),
                      std::string::npos)
                << drawn.substr(0, 3000);
        }
        // Every curve is of the audio written, once: its times rise and end with the file.
        for (const char* block : { "loudness", "gain", "limiter" }) {
            const auto rows = datablock(drawn, block);
            double last = -1.0;
            for (const auto& row : rows) {
                EXPECT_GT(row[0], last) << block;
                last = row[0];
            }
            EXPECT_LE(last, 6.0 + 0.11) << block;
        }
    }
}

// gnuplot is looked for in every folder of PATH, the first and the last, an
// empty entry being the current folder and a relative one taken from there,
// as the shell looks for a command (and found there, it runs, though it
// runs in a folder of its own);
// one that is not there, or cannot be run, refuses --plot before anything
// is read or written, for one file and for a batch.
TEST_F(Reports, GnuplotIsLookedForInEveryFolderOfPath)
{
    writeWav(path("in.wav"), steppedProgram(24000, 48000.0, 5), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
    for (const char* sub : { "bin", "empty", "noexec" })
        ::mkdir(path(sub).c_str(), 0755);
    const char* const draws = "#!/bin/sh\n/bin/cat >/dev/null\nprintf '\\211PNG\\r\\n'\n";
    std::ofstream(path("bin/gnuplot")) << draws;
    ::chmod(path("bin/gnuplot").c_str(), 0755);
    std::ofstream(path("noexec/gnuplot")) << draws;
    ::chmod(path("noexec/gnuplot").c_str(), 0644);
    const std::string bin = path("bin"), empty = path("empty"), none = path("nowhere");
    const struct {
        std::string path;
        bool found;
        const char* from = nullptr; // the folder the tool runs in, if not the test's
    } cases[] = {
        { bin, true },
        { bin + ":" + empty, true },
        { empty + ":" + bin, true },
        { empty + ":" + bin + ":" + none, true },
        { none + ":", true, "bin" },
        { ":" + empty, true, "bin" },
        { "empty:bin", true },
        { empty + ":" + none, false },
        { path("noexec") + ":" + empty, false },
        { none + ":", false, "empty" },
    };
    const std::string missing =
        "quietan-render: --plot needs gnuplot, which is not installed (Debian: apt-get install gnuplot-nox)\n";
    for (const auto& c : cases) {
        SCOPED_TRACE("PATH=" + c.path + (c.from ? std::string(" in ") + c.from : ""));
        const std::string prefix = "cd " + shellWord(c.from ? path(c.from) : folder) + " && PATH=" + shellWord(c.path) + " ";
        const std::vector<std::string> before = files();
        const Result one = run("-y -q --bundle '" + kBundle + "' --report " + shellWord(path("r.json")) + " --plot " +
                                   shellWord(path("p.png")) + " " + shellWord(path("in.wav")) + " " + shellWord(path("out.wav")),
                               prefix);
        const Result batch = run("-y -q --bundle '" + kBundle + "' --plot " + shellWord(path("plots")) + " -o " +
                                     shellWord(path("o")) + " " + shellWord(path("in.wav")) + " " + shellWord(path("in.wav")),
                                 prefix);
        if (c.found) {
            EXPECT_EQ(one.status, 0) << one.err;
            EXPECT_EQ(readText(path("p.png")), "\211PNG\r\n") << "drawn by another gnuplot";
            EXPECT_EQ(readWav(path("out.wav")).info.frames, 24000);
            EXPECT_EQ(batch.status, 0) << batch.err;
            EXPECT_EQ(readText(path("plots/in-leveled.png")), "\211PNG\r\n") << "drawn by another gnuplot";
        } else {
            EXPECT_EQ(one.status, 1);
            EXPECT_EQ(one.err, missing);
            EXPECT_EQ(batch.status, 1);
            EXPECT_EQ(batch.err, missing);
            EXPECT_EQ(files(), before) << "something was written";
        }
        std::system(("rm -rf " + shellWord(path("p.png")) + " " + shellWord(path("out.wav")) + " " + shellWord(path("r.json")) +
                     " " + shellWord(path("plots")) + " " + shellWord(path("o")))
                        .c_str());
    }
}

// Eleven minutes, through the limiter: every curve on the minutes axis,
// ending at 11, the limiter's reaching the report's largest reduction.
TEST_F(Reports, APlotPastTenMinutesIsInMinutes)
{
#ifdef QUIETAN_SANITIZED_BUILD
    GTEST_SKIP() << "eleven minutes of audio take too long under the sanitizers; the axis is no memory matter";
#endif
    fakeGnuplot(folder);
    const std::string withFake = "PATH='" + folder + "/bin':\"$PATH\" ";
    const size_t longRate = 8000;
    StereoBuffer longer = steppedProgram(longRate * 660, double(longRate), 5);
    writeWav(path("long.wav"), longer, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, int(longRate));
    const Result r = run("-y -q --bundle '" + kBundle + "' --hold --target-lufs -18 --limit --report '" +
                             path("l.json") + "' --plot '" + path("l.png") + "' '" + path("long.wav") + "' '" +
                             path("long-out.wav") + "'",
                         withFake);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string minutes = readText(path("script.gp"));
    EXPECT_NE(minutes.find("set xlabel 'time (min)'"), std::string::npos);
    for (const char* block : { "loudness", "gain", "limiter" }) {
        SCOPED_TRACE(block);
        const auto rows = datablock(minutes, block);
        ASSERT_GT(rows.size(), 100u);
        double last = 0.0;
        for (const auto& row : rows)
            last = std::max(last, row[0]);
        EXPECT_LE(last, 11.0);
        EXPECT_GT(last, 10.9);
    }
    double deepest = 0.0;
    for (const auto& row : datablock(minutes, "limiter"))
        deepest = std::min(deepest, row[1]);
    EXPECT_NEAR(deepest, -jsonValue(readText(path("l.json")), "largest_reduction_db"), 0.01);
}

// The leveling a report reads is the plug-in's own, down to the meter's
// floor: a falling program (a passage at the row's level, a louder burst
// that sets the leveling, the level again) at levels from -20 to -85 dBFS,
// its channels apart, through the leveler's model. What the report and the
// summary say (the deepest reduction, when leveling engaged) is what the
// model's output shows over its input in 10 ms windows whose input is above
// -80 dBFS, less PreGain; where the level after the burst is above that
// floor it is the leveler's own full reduction, reached there (the output
// itself may be far below the floor); below it only the burst reads.
TEST_F(Reports, TheLevelingReadIsThePluginsOwnDownToTheFloor)
{
    const double rate = 48000.0;
    const size_t window = 480, lead = 9600, burst = 4800, frames = 76800;
    const struct {
        double levelDb, burstDb; // RMS of both channels, dBFS
        float pregain, thresholdPeak, thresholdRms;
    } rows[] = {
        { -20.0, -10.0, 0.0f, -12.0f, 0.0f },   { -50.0, -40.0, 0.0f, -44.0f, -50.0f },
        { -65.0, -55.0, 12.0f, -50.0f, 0.0f },  { -70.0, -30.0, 0.0f, -60.0f, 0.0f },
        { -75.0, -65.0, 12.0f, -60.0f, 0.0f },  { -79.0, -69.0, 12.0f, -60.0f, -60.0f },
        { -85.0, -69.0, 12.0f, -60.0f, 0.0f },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("level " + std::to_string(row.levelDb) + " dBFS, burst " + std::to_string(row.burstDb));
        // 440 Hz left, 330 Hz right at half of it: the RMS of both is 0.559 of the left's amplitude.
        StereoBuffer in(frames);
        for (size_t i = 0; i < frames; ++i) {
            const double db = i >= lead && i < lead + burst ? row.burstDb : row.levelDb;
            const double a = std::pow(10.0, db / 20.0) / std::sqrt(0.3125), t = double(i) / rate;
            in.left[i] = float(a * std::sin(6.283185307179586 * 440.0 * t));
            in.right[i] = float(0.5 * a * std::sin(6.283185307179586 * 330.0 * t + 1.0));
        }
        writeWav(path("in.wav"), in, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, int(rate));
        LevelerModel model(rate);
        const float controls[4] = { row.pregain, row.thresholdPeak, row.thresholdRms, 1.0f };
        for (int i = 0; i < 4; ++i)
            model.setPort(i, controls[i]);
        StereoBuffer out(frames);
        for (size_t at = 0; at < frames; at += 512) {
            const uint32_t n = uint32_t(std::min<size_t>(512, frames - at));
            model.run(in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, n);
        }
        ASSERT_LT(model.reduction(), -2.0) << "the leveler must act for the row to mean anything";
        // The readings: windows after PreGain's ramp (its first 1000 frames).
        double deepest = 0.0, engaged = -1.0, deepestAfter = 0.0;
        for (size_t start = 0; start + window <= frames; start += window) {
            double inEnergy = 0.0, outEnergy = 0.0;
            for (size_t i = start; i < start + window; ++i) {
                inEnergy += double(in.left[i]) * in.left[i] + double(in.right[i]) * in.right[i];
                outEnergy += double(out.left[i]) * out.left[i] + double(out.right[i]) * out.right[i];
            }
            const double inDb = 10.0 * std::log10(inEnergy / double(2 * window));
            if (start < 1000 || !(inDb > -80.0) || outEnergy <= 0.0)
                continue;
            const double reading = std::min(0.0, 10.0 * std::log10(outEnergy / inEnergy) - row.pregain);
            deepest = std::min(deepest, reading);
            if (start >= lead + burst)
                deepestAfter = std::min(deepestAfter, reading);
            if (engaged < 0.0 && reading < -0.05)
                engaged = double(start) / rate;
        }
        if (row.levelDb > -80.0) {
            EXPECT_NEAR(deepestAfter, model.reduction(), 0.01) << "the leveler's reduction is reached after the burst";
        } else {
            EXPECT_GT(deepest, model.reduction() + 1.0) << "below the floor the full reduction is not read";
        }
        char settings[160];
        std::snprintf(settings, sizeof(settings), "--set pregain=%g --set threshold_peak=%g --set threshold_rms=%g ",
                      double(row.pregain), double(row.thresholdPeak), double(row.thresholdRms));
        const Result r = run("-y --bundle '" + kBundle + "' " + settings + "--report '" + path("r.json") + "' '" +
                             path("in.wav") + "' '" + path("out.wav") + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = readText(path("r.json"));
        EXPECT_NEAR(jsonValue(json, "reduction_db"), deepest, 0.01) << json;
        ASSERT_GE(engaged, 0.0);
        EXPECT_NEAR(jsonValue(json, "first_engaged_seconds"), engaged, 0.0011) << json;
        const size_t reached = r.out.find("reduction reached   "), when = r.out.find("leveling engaged    ");
        ASSERT_NE(reached, std::string::npos) << r.out;
        ASSERT_NE(when, std::string::npos) << r.out;
        EXPECT_NEAR(std::atof(r.out.c_str() + reached + 20), deepest, 0.015) << r.out;
        EXPECT_NEAR(std::atof(r.out.c_str() + when + 20), engaged, 0.0051) << r.out;
    }
}

// A plot of a file long enough that every curve is decimated (past 40 s the
// gain's points each cover more windows, past 256 s at 8 kHz the limiter's,
// past 400 s the loudness's) still shows the report's extremes: brief deep
// peaks, each in a window of its own beside shallow ones, and two loud
// passages, each read loudest once, over a falling bed whose channels
// differ. Leveled live, every point of the net gain is
// what the output file carries over the input over the time it covers, the
// deepest of them PreGain plus the report's reduction; through the limiter
// its curve reaches the report's largest reduction; and the loudness curves
// reach the report's loudest momentary and short-term figures.
TEST_F(Reports, ADecimatedPlotKeepsTheReportsExtremes)
{
#ifdef QUIETAN_SANITIZED_BUILD
    GTEST_SKIP() << "seven and a half minutes of audio, rendered twice, take too long under the sanitizers";
#endif
    fakeGnuplot(folder);
    const std::string withFake = "PATH='" + folder + "/bin':\"$PATH\" ";
    const size_t rate = 8000, frames = rate * 450;
    StereoBuffer audio(frames);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / double(rate), bed = std::pow(10.0, (-24.0 - 12.0 * t / 450.0) / 20.0);
        audio.left[i] = float(bed * std::sin(6.283185307179586 * 220.0 * t));
        audio.right[i] = float(0.5 * bed * std::sin(6.283185307179586 * 331.0 * t + 1.0));
    }
    // The loudest momentary reading in one 400 ms burst 14 dB over the bed,
    // the loudest short-term one in 3 s 10 dB over it, each filling the
    // 100 ms readings of one window and no other: the one ends on an odd
    // reading, the other on an even one, so a curve that kept one reading
    // in two, whichever, would miss one.
    const size_t burst = 1001 * 800, stretch = 2000 * 800;
    for (size_t i = burst; i < burst + 3200; ++i) {
        audio.left[i] *= 5.0f;
        audio.right[i] *= 5.0f;
    }
    for (size_t i = stretch; i < stretch + 24000; ++i) {
        audio.left[i] *= 3.1623f;
        audio.right[i] *= 3.1623f;
    }
    // A peak of 16 frames every 1.3 s, well inside a 512-frame window, 8 to
    // 22 dB over the bed, away from those two.
    for (size_t k = 1; 10400 * k + 1024 < frames; ++k) {
        const size_t base = 10400 * k, at = base - base % 512 + 160 + (k * 53) % 200;
        if ((at + 32000 > burst && at < burst + 35200) || (at + 32000 > stretch && at < stretch + 56000))
            continue;
        const double over = std::pow(10.0, (8.0 + double((k * 7919) % 15)) / 20.0);
        for (size_t i = at; i < at + 16; ++i) {
            const double t = double(i) / double(rate), bed = std::pow(10.0, (-24.0 - 12.0 * t / 450.0) / 20.0);
            audio.left[i] = float(over * bed * std::sin(6.283185307179586 * 1000.0 * t));
            audio.right[i] = float(0.7 * over * bed * std::sin(6.283185307179586 * 1000.0 * t + 0.5));
        }
    }
    writeWav(path("long.wav"), audio, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, int(rate));
    const std::vector<float> in = readWav(path("long.wav")).samples;
    const auto loudestOf = [](const std::vector<std::vector<double>>& rows, size_t column) {
        double loudest = -HUGE_VAL;
        for (const auto& row : rows)
            loudest = std::max(loudest, row[column]);
        return loudest;
    };
    const auto& curves = kLoudnessCurves;

    // Live: the net gain of each point against the files.
    {
        const Result r = run("-y -q --bundle '" + kBundle + "' --preset Tuned --format float --report '" +
                                 path("live.json") + "' --plot '" + path("live.png") + "' '" + path("long.wav") + "' '" +
                                 path("live.wav") + "'",
                             withFake);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string script = readText(path("script.gp")), json = readText(path("live.json"));
        const std::vector<float> out = readWav(path("live.wav")).samples;
        ASSERT_EQ(out.size(), in.size());
        const auto gain = datablock(script, "gain");
        ASSERT_GT(gain.size(), 1000u);
        ASSERT_LE(gain.size(), 4000u);
        double lowest = HUGE_VAL;
        for (size_t i = 0; i < gain.size(); ++i) {
            const size_t from = size_t(std::lround(gain[i][0] * double(rate)));
            const size_t to = i + 1 < gain.size() ? size_t(std::lround(gain[i + 1][0] * double(rate))) : frames;
            ASSERT_GT(to, from + 80) << "a point covers more than one window";
            ASSERT_TRUE(std::isfinite(gain[i][1])) << gain[i][0];
            ASSERT_NEAR(gain[i][1], rmsDb(out, from, to) - rmsDb(in, from, to), 0.01) << "point at " << gain[i][0] << " s";
            lowest = std::min(lowest, gain[i][1]);
        }
        EXPECT_LT(jsonValue(json, "reduction_db"), -3.0) << "the peaks must make the leveler work\n" << json;
        EXPECT_NEAR(lowest, 6.0 + jsonValue(json, "reduction_db"), 0.01) << json;
        const auto loudness = datablock(script, "loudness");
        ASSERT_GT(loudness.size(), 1000u);
        ASSERT_LE(loudness.size(), 4000u);
        ASSERT_GT(loudness[1][0] - loudness[0][0], 0.15) << "a point covers more than one reading";
        for (const auto& c : curves)
            EXPECT_NEAR(loudestOf(loudness, c.column), jsonValue(json, c.figure, c.of), 0.011) << c.of << " " << c.figure;
    }

    // Held to a target through the limiter: its curve reaches the report's largest reduction.
    {
        const Result r = run("-y -q --bundle '" + kBundle + "' --preset Init --hold --target-lufs -16 --limit --report '" +
                                 path("limited.json") + "' --plot '" + path("limited.png") + "' '" + path("long.wav") +
                                 "' '" + path("limited.wav") + "'",
                             withFake);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string script = readText(path("script.gp")), json = readText(path("limited.json"));
        const double largest = jsonValue(json, "largest_reduction_db", "limiter");
        ASSERT_LT(largest, -6.0) << "the peaks must be limited deeply\n" << json;
        ASSERT_LT(jsonValue(json, "seconds_limited", "limiter"), 45.0) << "and briefly\n" << json;
        const auto limiter = datablock(script, "limiter");
        ASSERT_GT(limiter.size(), 1000u);
        ASSERT_LE(limiter.size(), 4000u);
        ASSERT_GT((limiter[1][0] - limiter[0][0]) * double(rate), 1000.0) << "a point covers more than one window";
        double deepest = 0.0;
        for (const auto& row : limiter)
            deepest = std::min(deepest, row[1]);
        EXPECT_NEAR(deepest, largest, 0.002) << json;
        const auto loudness = datablock(script, "loudness");
        for (const auto& c : curves)
            EXPECT_NEAR(loudestOf(loudness, c.column), jsonValue(json, c.figure, c.of), 0.011) << c.of << " " << c.figure;
    }
}

// A batch's closing table is its report's and its files': each row's
// loudness in and out libebur128's on the files, its gain the one the output
// carries over the input (the samples' ratio, held), ^ where the ceiling held
// it back; the last line counts the report's statuses, a skipped file as
// ended. An album's count is of the tracks it leveled.
TEST_F(Reports, ABatchsTableAndCountsAreItsFiles)
{
    const struct {
        const char* name;
        float left, right;
    } programs[] = { { "hot", 0.9f, 0.5f }, { "mid", 0.2f, 0.3f }, { "soft", 0.02f, 0.01f } };
    std::vector<std::string> inputs;
    for (const auto& p : programs) {
        StereoBuffer audio = steppedProgram(44100 * 3, 44100.0, 9);
        for (size_t i = 0; i < audio.frames(); ++i) {
            audio.left[i] = std::max(-1.0f, std::min(1.0f, audio.left[i] * p.left));
            audio.right[i] = std::max(-1.0f, std::min(1.0f, audio.right[i] * p.right));
        }
        inputs.push_back(path(std::string(p.name) + ".wav"));
        writeWav(inputs.back(), audio, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    }
    std::ofstream(path("broken.wav")) << "RIFF\x10\0\0\0WAVEnot audio";
    std::string all;
    for (const std::string& input : inputs)
        all += " '" + input + "'";
    const std::string batch = "--bundle '" + kBundle + "' --preset Tuned --hold --target-lufs -12 --format float -o '" +
                              path("out") + "' --report '" + path("b.json") + "'";
    // The whole batch; then again with -n, one output gone and one input broken.
    const struct {
        const char* name;
        const char* options;
        bool withBroken;
        const char* removed;
    } runs[] = { { "every file", "", false, nullptr }, { "-n, one output gone, one input broken", "-n", true, "mid-leveled.wav" } };
    for (const auto& c : runs) {
        SCOPED_TRACE(c.name);
        if (c.removed != nullptr) {
            ASSERT_EQ(::unlink(path(std::string("out/") + c.removed).c_str()), 0);
        }
        const Result r = run(std::string(c.options) + " " + batch + all + (c.withBroken ? " '" + path("broken.wav") + "'" : ""));
        ASSERT_EQ(r.status, c.withBroken ? 1 : 0) << r.err;
        const std::string json = readText(path("b.json"));
        size_t ok = 0, failed = 0, skipped = 0, heldBack = 0;
        for (const std::string& input : inputs) {
            SCOPED_TRACE(input);
            const std::string entry = entryOf(json, input);
            ASSERT_FALSE(entry.empty()) << json;
            const size_t row = r.out.find(" " + input + " -> ");
            ASSERT_NE(row, std::string::npos) << r.out;
            const std::string line = r.out.substr(r.out.rfind('\n', row) + 1, r.out.find('\n', row) - r.out.rfind('\n', row) - 1);
            if (entry.find("\"status\": \"skipped\"") != std::string::npos) {
                ++skipped;
                EXPECT_EQ(line.substr(0, 8), "skipped ") << line;
                continue;
            }
            ASSERT_NE(entry.find("\"status\": \"ok\""), std::string::npos) << entry;
            ++ok;
            const std::string output = path("out/" + input.substr(folder.size() + 1, input.size() - folder.size() - 5) +
                                            "-leveled.wav");
            char result[16] = {}, mark = ' ';
            double inLufs = NAN, outLufs = NAN, gainDb = NAN;
            ASSERT_EQ(std::sscanf(line.c_str(), "%15s %lf %lf %lf dB%c", result, &inLufs, &outLufs, &gainDb, &mark), 5)
                << line;
            EXPECT_STREQ(result, "ok");
            EXPECT_NEAR(inLufs, referenceLoudness(input).integrated, 0.02) << line;
            EXPECT_NEAR(outLufs, referenceLoudness(output).integrated, 0.02) << line;
            const std::vector<float> in = readWav(input).samples, out = readWav(output).samples;
            ASSERT_EQ(in.size(), out.size());
            EXPECT_NEAR(gainDb, rmsDb(out, 0, out.size() / 2) - rmsDb(in, 0, in.size() / 2), 0.006) << line;
            EXPECT_NEAR(gainDb, jsonValue(entry, "net_gain_db"), 0.006) << line;
            const bool held = entry.find("\"held_back_by_ceiling\": true") != std::string::npos;
            heldBack += held;
            EXPECT_EQ(mark, held ? '^' : ' ') << line;
        }
        if (c.withBroken) {
            EXPECT_NE(entryOf(json, path("broken.wav")).find("\"status\": \"failed\""), std::string::npos) << json;
            ++failed;
        }
        if (c.removed == nullptr) {
            ASSERT_GT(heldBack, 0u) << "a file must be held back for the mark to mean anything" << r.out;
            ASSERT_LT(heldBack, ok) << "and one not" << r.out;
        }
        std::string last = std::to_string(ok) + " of " + std::to_string(inputs.size() + failed) + " files leveled";
        if (failed > 0)
            last += "; " + std::to_string(failed) + " failed";
        if (skipped > 0)
            last += "; " + std::to_string(skipped) + " skipped (their outputs exist)";
        if (heldBack > 0)
            last += "; " + std::to_string(heldBack) + " held back by the ceiling (^)";
        last += "\n";
        ASSERT_GE(r.out.size(), last.size());
        EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
    }

    // An album of the same files with the broken one: it counts and measures the tracks it leveled.
    const Result album = run("-q --bundle '" + kBundle + "' --album --hold --target-lufs -20 --format float -o '" +
                             path("album") + "' --report '" + path("a.json") + "'" + all + " '" + path("broken.wav") + "'");
    ASSERT_EQ(album.status, 1) << album.err;
    const std::string json = readText(path("a.json"));
    std::vector<std::string> written;
    for (const std::string& input : inputs)
        written.push_back(path("album/" + input.substr(folder.size() + 1, input.size() - folder.size() - 5) + "-leveled.wav"));
    EXPECT_EQ(jsonValue(json, "files", "album"), double(inputs.size())) << json;
    EXPECT_NEAR(jsonValue(json, "input_integrated_lufs", "album"), referenceLoudness(inputs).integrated, 0.02) << json;
    EXPECT_NEAR(jsonValue(json, "output_integrated_lufs", "album"), referenceLoudness(written).integrated, 0.02) << json;
}
