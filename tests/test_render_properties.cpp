// SPDX-License-Identifier: ISC
// Properties of every mode over a generated table of inputs (rates from 8 to
// 384 kHz, mono and stereo, 16-bit, 24-bit and float, lengths about a block
// and about 65536 frames, DC, clicks, steps, falling levels, silence, NaN),
// each held to a computation the tool does not make: the plug-in hosted
// directly, one constant over the input, libebur128 on the written file.
#include "support/ReferenceMeter.hpp"
#include "support/RenderTest.hpp"

#include <limits>

namespace {

const std::string kB = "--bundle '" + kBundle + "' ";

enum class Shape { program, dc, clicks, step, falling, silence, nan };

const char* nameOf(Shape shape)
{
    switch (shape) {
    case Shape::program: return "program";
    case Shape::dc: return "dc";
    case Shape::clicks: return "clicks";
    case Shape::step: return "step";
    case Shape::falling: return "falling";
    case Shape::silence: return "silence";
    case Shape::nan: return "nan";
    }
    return "?";
}

// Asymmetric in every shape: the right channel is not the left.
StereoBuffer make(Shape shape, size_t frames, double rate)
{
    StereoBuffer audio(frames);
    switch (shape) {
    case Shape::program:
        audio = steppedProgram(frames, rate, 3);
        break;
    case Shape::dc:
        for (size_t i = 0; i < frames; ++i) {
            audio.left[i] = 0.95f;
            audio.right[i] = -0.4f;
        }
        break;
    case Shape::clicks:
        for (size_t i = 0; i < frames; i += size_t(rate / 8) + 1) {
            audio.left[i] = 0.9f;
            if (i + 3 < frames)
                audio.right[i + 3] = -0.6f;
        }
        break;
    case Shape::step: // quiet, then loud
    case Shape::falling: // loud, then quiet
        for (size_t i = 0; i < frames; ++i) {
            const bool loud = (i >= frames / 3) == (shape == Shape::step);
            const double t = double(i) / rate;
            audio.left[i] = float((loud ? 0.8 : 0.05) * std::sin(6.283185307179586 * 300.0 * t));
            audio.right[i] = float((loud ? 0.5 : 0.08) * std::sin(6.283185307179586 * 470.0 * t + 0.5));
        }
        break;
    case Shape::silence:
        break;
    case Shape::nan:
        audio = steppedProgram(frames, rate, 5);
        for (size_t i = 0; i < frames; i += 97)
            audio.left[i] = std::numeric_limits<float>::quiet_NaN();
        break;
    }
    return audio;
}

struct Encoding {
    const char* name;
    int format;
};
const Encoding kEncodings[] = {
    { "float", SF_FORMAT_WAV | SF_FORMAT_FLOAT },
    { "pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
    { "pcm24", SF_FORMAT_WAV | SF_FORMAT_PCM_24 },
};

struct Case {
    Shape shape;
    int rate;
    int channels;
    Encoding encoding;
    size_t frames;
    std::string label() const
    {
        return std::string(nameOf(shape)) + " " + std::to_string(rate) + " Hz " + std::to_string(channels) + " ch " +
               encoding.name + " " + std::to_string(frames) + " frames";
    }
};

// Every shape at every rate, the channels, encodings and lengths turning
// through their values so that each meets each of the others somewhere.
std::vector<Case> cases()
{
    const Shape shapes[] = { Shape::program, Shape::dc,      Shape::clicks, Shape::step,
                             Shape::falling, Shape::silence, Shape::nan };
    const int rates[] = { 8000, 44100, 96000, 384000 };
    const size_t lengths[] = { 1, 511, 512, 513, 65535, 65537, 200000 };
    std::vector<Case> table;
    for (size_t s = 0; s < 7; ++s) {
        for (size_t r = 0; r < 4; ++r) {
            const size_t n = s * 4 + r;
            table.push_back({ shapes[s], rates[r], int(1 + (s + r) % 2), kEncodings[(s + 2 * r) % 3], lengths[n % 7] });
        }
    }
    return table;
}

// The input as the tool reads it: what libsndfile decodes, both channels
// (a mono file is the same signal on both sides).
StereoBuffer decoded(const ReadBack& back)
{
    const size_t frames = size_t(back.info.frames);
    const size_t channels = size_t(back.info.channels);
    StereoBuffer audio(frames);
    for (size_t i = 0; i < frames; ++i) {
        audio.left[i] = back.samples[i * channels];
        audio.right[i] = back.samples[i * channels + channels - 1];
    }
    return audio;
}


} // namespace

// Live: the output is the plug-in hosted directly on the same blocks, sample
// for sample, whatever the rate, channels, encoding or length.
TEST_F(Render, LiveIsThePluginHostedDirectlyOnEveryInput)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label());
        writeWav(path("in.wav"), make(c.shape, c.frames, c.rate), c.channels, c.encoding.format, c.rate);
        const Result r = run("-q -y " + kB + "--preset Tuned --format float " + shellWord(path("in.wav")) + " " +
                             shellWord(path("out.wav")));
        ASSERT_EQ(r.status, 0) << r.err;
        const ReadBack out = readWav(path("out.wav"));
        ASSERT_EQ(out.info.channels, c.channels);
        ASSERT_EQ(out.info.samplerate, c.rate);
        ASSERT_EQ(size_t(out.info.frames), c.frames);
        const StereoBuffer expected = direct(decoded(readWav(path("in.wav"))), 512, kTuned, double(c.rate));
        size_t mismatches = 0, first = c.frames;
        for (size_t i = 0; i < c.frames; ++i) {
            const bool differs = out.samples[i * c.channels] != expected.left[i] ||
                                 (c.channels == 2 && out.samples[i * 2 + 1] != expected.right[i]);
            if (differs && mismatches++ == 0)
                first = i;
        }
        EXPECT_EQ(mismatches, 0u) << "first at frame " << first;
    }
}

// Held: the output over the input is one constant across the whole file and
// both channels (a NaN is silence, out and in alike).
TEST_F(Render, HoldIsOneConstantOverEveryInput)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label());
        writeWav(path("in.wav"), make(c.shape, c.frames, c.rate), c.channels, c.encoding.format, c.rate);
        const Result r = run("-q -y " + kB + "--hold --preset Tuned --format float " + shellWord(path("in.wav")) + " " +
                             shellWord(path("out.wav")));
        ASSERT_EQ(r.status, 0) << r.err;
        const ReadBack in = readWav(path("in.wav")), out = readWav(path("out.wav"));
        ASSERT_EQ(out.samples.size(), in.samples.size());
        // The gain from the largest sample, then every sample held to it.
        size_t largest = 0;
        float most = 0.0f;
        for (size_t i = 0; i < in.samples.size(); ++i) {
            if (std::isfinite(in.samples[i]) && std::fabs(in.samples[i]) > most) {
                largest = i;
                most = std::fabs(in.samples[i]);
            }
        }
        if (most == 0.0f) {
            for (const float sample : out.samples)
                ASSERT_EQ(sample, 0.0f);
            continue;
        }
        const double gain = double(out.samples[largest]) / double(in.samples[largest]);
        EXPECT_GT(gain, 0.0);
        size_t off = 0;
        for (size_t i = 0; i < in.samples.size(); ++i) {
            const double want = std::isfinite(in.samples[i]) ? gain * double(in.samples[i]) : 0.0;
            off += std::fabs(double(out.samples[i]) - want) > 1e-6 * std::fabs(want) + 1e-12;
        }
        EXPECT_EQ(off, 0u) << "gain " << gain;
    }
}

// A loudness target without the limiter: libebur128 reads the written file at
// the target, unless the report says the ceiling held it back, and then its
// true peak at the ceiling; a file too short or too quiet to have a loudness
// is said to be so.
TEST_F(Render, ATargetIsWhatAReferenceMeterReadsInTheFile)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label());
        writeWav(path("in.wav"), make(c.shape, c.frames, c.rate), c.channels, c.encoding.format, c.rate);
        const Result r = run("-y " + kB + "--hold --target-lufs -23 --report " + shellWord(path("r.json")) + " " +
                             shellWord(path("in.wav")) + " " + shellWord(path("out.wav")));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = readText(path("r.json"));
        const Loudness input = referenceLoudness(path("in.wav"));
        const Loudness output = referenceLoudness(path("out.wav"));
        if (!std::isfinite(input.integrated)) {
            EXPECT_FALSE(std::isfinite(output.integrated));
            EXPECT_NE(r.err.find("no gain brings it to a loudness target"), std::string::npos) << r.err;
            continue;
        }
        const bool heldBack = json.find("\"held_back_by_ceiling\": true") != std::string::npos;
        if (heldBack) {
            EXPECT_LT(output.integrated, -23.0 + 0.1);
            // libebur128's true peak is the tool's at these rates.
            if (c.rate == 44100 || c.rate == 48000) {
                EXPECT_NEAR(output.truePeak, -1.0, 0.1);
            }
        } else {
            EXPECT_NEAR(output.integrated, -23.0, 0.1) << json;
        }
        // The report's figures are those of the file written.
        EXPECT_NEAR(jsonValue(json, "integrated_lufs", "output"), output.integrated, 0.05);
    }
}

// Every mode reads a pipe as it reads the file: the passes after the first
// go over the same audio, so the output is the file route's, sample for sample.
TEST_F(Render, EveryModeLevelsAPipeAsItLevelsTheFile)
{
    writeWav(path("in.wav"), make(Shape::falling, 96000, 48000.0), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000);
    const char* modes[] = { "--preset Tuned",
                            "--hold --preset Tuned",
                            "--target-lufs -20 --preset Tuned",
                            "--hold --target-lufs -20",
                            "--limit --target-lufs -14",
                            "--hold --limit --target-lufs -14" };
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        const Result file = run("-q -y " + kB + mode + " --format float " + shellWord(path("in.wav")) + " " +
                                shellWord(path("file.wav")));
        ASSERT_EQ(file.status, 0) << file.err;
        const int piped = std::system(("cat " + shellWord(path("in.wav")) + " | " + shellWord(kTool) + " -q -y " + kB +
                                       mode + " --format float - " + shellWord(path("pipe.wav")))
                                          .c_str());
        ASSERT_EQ(piped, 0);
        const ReadBack a = readWav(path("file.wav")), b = readWav(path("pipe.wav"));
        ASSERT_EQ(a.samples.size(), b.samples.size());
        EXPECT_TRUE(a.samples == b.samples);
    }
}

namespace {


} // namespace

// An album without the limiter: every track its input times one gain, the
// same for all; the tracks together (gated as one programme by libebur128)
// at the target, or, where the report says the ceiling held it back, the
// loudest true peak among them at the ceiling; the report's album loudness
// that of the files written; a mono track counted as dual mono, or under
// --mono single once. The same command again under -n resumes; with another
// target it refuses the tracks on disk.
TEST_F(Render, AnAlbumIsOneGainToItsTargetOrItsCeilingByAReferenceMeter)
{
    const int rate = 48000;
    // A loud falling track with its channels apart, a quiet one, a mono one.
    StereoBuffer loud = make(Shape::falling, size_t(rate) * 5, rate), quiet = steppedProgram(size_t(rate) * 4, rate, 8);
    for (size_t i = 0; i < quiet.frames(); ++i) {
        quiet.left[i] *= 0.2f;
        quiet.right[i] *= 0.1f;
    }
    mkdir(path("in").c_str(), 0755);
    writeWav(path("in/1.wav"), loud, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate);
    writeWav(path("in/2.wav"), quiet, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate);
    writeWav(path("in/3.wav"), steppedProgram(size_t(rate) * 3, rate, 4), 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate);
    const std::vector<std::string> names = { "1", "2", "3" };
    // -23 is reached; -6 is held back by the ceiling; Tuned makes a held
    // reduction the album gain must carry. The mono track, counted once, is
    // 3 LU quieter, and the album's gain moves by what it weighs in the whole.
    // Through the limiter too, its search measuring the album as it was asked to.
    struct Case {
        const char* target;
        bool singleMono;
        bool limit = false;
    };
    for (const Case& c :
         { Case{ "-23", false }, Case{ "-6", false }, Case{ "-23", true }, Case{ "-12", true, true } }) {
        const char* const target = c.target;
        SCOPED_TRACE(std::string(target) + (c.singleMono ? ", --mono single" : "") + (c.limit ? ", --limit" : ""));
        const std::string out =
            path(std::string("out") + target + (c.singleMono ? "single" : "") + (c.limit ? "limit" : ""));
        const std::string command = "-q " + kB + "--album --hold --preset Tuned " +
                                    (c.singleMono ? "--mono single " : "") + (c.limit ? "--limit " : "") +
                                    "--target-lufs " + target +
                                    " --report " + shellWord(out + ".json") + " -o " + shellWord(out) + " " +
                                    shellWord(path("in")) + "/1.wav " + shellWord(path("in")) + "/2.wav " +
                                    shellWord(path("in")) + "/3.wav";
        const Result r = run(command);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = readText(out + ".json");
        std::vector<std::string> outputs;
        double gain = NAN;
        for (const std::string& name : names) {
            outputs.push_back(out + "/" + name + "-leveled.wav");
            const ReadBack in = readWav(path("in/" + name + ".wav")), written = readWav(outputs.back());
            ASSERT_EQ(in.samples.size(), written.samples.size()) << name;
            for (size_t i = 0; i < in.samples.size(); ++i) {
                if (std::fabs(in.samples[i]) < 1e-3f)
                    continue;
                const double ratio = double(written.samples[i]) / double(in.samples[i]);
                if (std::isnan(gain))
                    gain = ratio;
                if (!c.limit) { // the limiter's own gain rides on it where it acts
                    ASSERT_NEAR(ratio, gain, 1e-5 * gain) << name << " at " << i;
                }
            }
        }
        const Loudness album = referenceLoudness(outputs, c.singleMono);
        const double wanted = std::atof(target);
        if (json.find("\"held_back_by_ceiling\": true") != std::string::npos) {
            EXPECT_LT(album.integrated, wanted - 0.1) << json;
            EXPECT_NEAR(album.truePeak, -1.0, 0.1) << "held back further than the ceiling asks\n" << json;
        } else {
            EXPECT_NEAR(album.integrated, wanted, 0.1) << json;
        }
        // Without the limiter the ceiling bounds the gain: no track passes it.
        EXPECT_LE(album.truePeak, -1.0 + 0.1) << json;
        EXPECT_NEAR(jsonValue(json, "output_integrated_lufs", "album"), album.integrated, 0.05) << json;
        if (!c.limit) {
            EXPECT_NEAR(jsonValue(json, "gain_db", "album"), 20.0 * std::log10(gain), 0.01) << json;
        }

        if (c.limit)
            continue; // -n leaves tracks the limiter made to -y
        // Again under -n: the same gain resumes; another (0.3 dB, or the
        // ceiling's gain given up for a lower target) is refused naming the tracks.
        unlink(outputs[1].c_str());
        const std::string again = command.substr(0, command.find(" --report")) + " -n -o " + shellWord(out) + " " +
                                  shellWord(path("in")) + "/1.wav " + shellWord(path("in")) + "/2.wav " +
                                  shellWord(path("in")) + "/3.wav";
        EXPECT_EQ(run(again).status, 0);
        EXPECT_EQ(readWav(outputs[1]).samples.size(), quiet.frames() * 2);
        unlink(outputs[1].c_str());
        std::string moved = again;
        moved.replace(moved.find(std::string("--target-lufs ") + target), std::strlen("--target-lufs ") + std::strlen(target),
                      std::string("--target-lufs ") + (wanted == -23.0 ? "-22.7" : "-30"));
        const Result refused = run(moved);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_NE(refused.err.find("were made with another: -y makes"), std::string::npos) << refused.err;
    }
}

namespace {

// The number of "name" inside the object that follows "block": {, NaN for null or none.
double figureIn(const std::string& json, const std::string& block, const std::string& name)
{
    const size_t at = json.find("\"" + block + "\": {");
    if (at == std::string::npos)
        return NAN;
    const size_t end = json.find('}', at);
    const size_t key = json.find("\"" + name + "\": ", at);
    if (key == std::string::npos || key > end)
        return NAN;
    const char* const text = json.c_str() + key + name.size() + 4;
    return std::strncmp(text, "null", 4) == 0 ? NAN : std::atof(text);
}

bool isNull(const std::string& json, const std::string& block, const std::string& name)
{
    const size_t at = json.find("\"" + block + "\": {");
    const size_t key = json.find("\"" + name + "\": null", at);
    return at != std::string::npos && key != std::string::npos && key < json.find('}', at);
}

} // namespace

// Every figure a log line gives is the file's, by libebur128 and by its own
// samples, or null where the run did not measure it (quiet, or a true peak
// nobody asked for) -- never a stand-in; no line gives a negative time.
TEST_F(Render, EveryFigureALogLineGivesIsTheFilesOrNull)
{
    // A tone at a quarter of the rate, its samples 45 degrees off its crests:
    // the true peak is 3 dB above the sample peak. The right channel lower.
    const int rate = 48000;
    StereoBuffer crests(size_t(rate) * 3);
    for (size_t i = 0; i < crests.frames(); ++i) {
        const double phase = 2.0 * M_PI * double(i) / 4.0 + M_PI / 4.0;
        crests.left[i] = float(0.5 * std::sin(phase));
        crests.right[i] = float(0.3 * std::sin(phase + 0.3));
    }
    writeWav(path("a.wav"), crests, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate);
    writeWav(path("b.wav"), make(Shape::falling, size_t(rate) * 4, rate), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, rate);
    const std::string inputs = shellWord(path("a.wav")) + " " + shellWord(path("b.wav"));
    struct Run {
        const char* what;
        std::string options;
    };
    const Run runs[] = {
        { "quiet", "-q" },
        { "figures", "" },
        { "with a report", "--report " + shellWord(path("r.json")) },
    };
    for (const Run& c : runs) {
        SCOPED_TRACE(c.what);
        const std::string out = path(std::string("out-") + c.what[0]);
        const std::string log = out + ".jsonl";
        const Result r = run(kB + c.options + " -y -o " + shellWord(out) + " --log " + shellWord(log) + " " + inputs);
        ASSERT_EQ(r.status, 0) << r.err;
        // And again under -n: every line skipped.
        ASSERT_EQ(run(kB + "-q -n -o " + shellWord(out) + " --log " + shellWord(log) + " " + inputs).status, 0);
        std::istringstream lines(readText(log));
        size_t ok = 0, skipped = 0;
        for (std::string line; std::getline(lines, line);) {
            const bool done = line.find("{\"status\": \"ok\"") == 0;
            skipped += line.find("{\"status\": \"skipped\"") == 0;
            const double seconds = jsonValue(line, "seconds");
            EXPECT_TRUE(std::isnan(seconds) || seconds >= 0.0) << line;
            if (!done)
                continue;
            ++ok;
            const std::string name = line.find("a.wav") < line.find("b.wav") ? "a" : "b";
            const std::string written = out + "/" + name + "-leveled.wav";
            for (const std::pair<const char*, std::string>& block :
                 { std::pair<const char*, std::string>{ "input", path(name + ".wav") }, { "output", written } }) {
                SCOPED_TRACE(block.first);
                const Loudness reference_ = referenceLoudness(block.second);
                const ReadBack samples = readWav(block.second);
                float peak = 0.0f;
                for (const float sample : samples.samples)
                    peak = std::max(peak, std::fabs(sample));
                const double integrated = figureIn(line, block.first, "integrated_lufs");
                const double truePeak = figureIn(line, block.first, "true_peak_dbtp");
                const double samplePeak = figureIn(line, block.first, "sample_peak_dbfs");
                if (!isNull(line, block.first, "integrated_lufs")) {
                    EXPECT_NEAR(integrated, reference_.integrated, 0.01) << line;
                }
                if (!isNull(line, block.first, "true_peak_dbtp")) {
                    EXPECT_NEAR(truePeak, reference_.truePeak, 0.05) << line;
                }
                if (!isNull(line, block.first, "sample_peak_dbfs")) {
                    EXPECT_NEAR(samplePeak, 20.0 * std::log10(peak), 0.01) << line;
                }
            }
            // What a report asks for is measured; a quiet run measures nothing.
            if (c.options.find("--report") != std::string::npos) {
                EXPECT_FALSE(isNull(line, "output", "true_peak_dbtp")) << line;
            }
            if (c.options == "-q") {
                EXPECT_TRUE(isNull(line, "output", "integrated_lufs")) << line;
            }
        }
        EXPECT_EQ(ok, 2u);
        EXPECT_EQ(skipped, 2u);
    }
}
