// quietan-render as a user runs it: sample-exact against the plug-in driven
// directly, and one clear line for every kind of bad input.
#include "support/LoadedPlugin.hpp"
#include "support/Signals.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kTool = QUIETAN_RENDER;
const std::string kBundle = QUIETAN_BUNDLE_DIR;

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Result {
    int status;
    std::string out;
    std::string err;
};

class Render : public testing::Test
{
protected:
    std::string folder;

    void SetUp() override
    {
        char pattern[] = "/tmp/quietan-render-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    std::string path(const std::string& name) const { return folder + "/" + name; }

    Result run(const std::string& arguments) const
    {
        const std::string command = "'" + kTool + "' " + arguments + " >'" + path("stdout") + "' 2>'" + path("stderr") +
                                    "' </dev/null";
        const int status = std::system(command.c_str());
        Result result{ WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(path("stdout")), readText(path("stderr")) };
        unlink(path("stdout").c_str());
        unlink(path("stderr").c_str());
        return result;
    }

    // Files in the folder, without the test's own.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        const std::string listing = path("listing");
        std::system(("ls -A '" + folder + "' > '" + listing + "'").c_str());
        std::istringstream in(readText(listing));
        std::string name;
        while (std::getline(in, name)) {
            if (name != "listing")
                names.push_back(name);
        }
        unlink(listing.c_str());
        return names;
    }
};

void writeWav(const std::string& path, const StereoBuffer& audio, int channels, int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT,
              int rate = 44100)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* const file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> interleaved;
    for (size_t i = 0; i < audio.frames(); ++i) {
        interleaved.push_back(audio.left[i]);
        if (channels >= 2)
            interleaved.push_back(audio.right[i]);
        for (int c = 2; c < channels; ++c)
            interleaved.push_back(0.0f);
    }
    sf_writef_float(file, interleaved.data(), sf_count_t(audio.frames()));
    sf_close(file);
}

struct ReadBack {
    SF_INFO info = {};
    std::vector<float> samples;
};

ReadBack readWav(const std::string& path)
{
    ReadBack back;
    SNDFILE* const file = sf_open(path.c_str(), SFM_READ, &back.info);
    if (file == nullptr)
        return back;
    back.samples.resize(size_t(back.info.frames) * back.info.channels);
    sf_readf_float(file, back.samples.data(), back.info.frames);
    sf_close(file);
    return back;
}

// The program material of these tests: loud and quiet, not a multiple of any block size.
StereoBuffer programLike(size_t frames)
{
    StereoBuffer audio = sine(frames, 440.0, 0.9, 44100.0);
    uint32_t noise = 7;
    for (size_t i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const float white = float(noise >> 8) / float(1u << 24) - 0.5f;
        const float gain = (i / 11025) % 2 ? 1.0f : 0.1f;
        audio.left[i] = gain * (audio.left[i] + 0.3f * white);
        audio.right[i] = gain * (0.5f * audio.right[i] - 0.2f * white);
    }
    return audio;
}

// The same audio through the plug-in's own ABI, as a host with this block size would run it.
StereoBuffer direct(const StereoBuffer& in, uint32_t block, const float controls[4])
{
    LoadedLibrary library;
    HostedInstance host(library.descriptor(0), 44100.0, int32_t(block));
    for (int i = 0; i < 4; ++i)
        host.controls[i] = controls[i];
    return processInBlocks(in, block, [&](const float** i, float** o, uint32_t n) { host.run(i[0], i[1], o[0], o[1], n); });
}

} // namespace

TEST_F(Render, OutputMatchesThePluginRunDirectly)
{
    const StereoBuffer in = programLike(44100 * 2 + 123);
    writeWav(path("in.wav"), in, 2);
    // Tuned, then threshold_rms set to -20.
    const float controls[4] = { 6.0f, -4.0f, -20.0f, 1.0f };
    for (uint32_t block : { 64u, 512u, 1000u }) {
        SCOPED_TRACE(block);
        const Result r = run("--quiet --bundle '" + kBundle + "' --preset Tuned --set threshold_rms=-20 --block " +
                             std::to_string(block) + " '" + path("in.wav") + "' '" + path("out.wav") + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        const ReadBack out = readWav(path("out.wav"));
        EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(out.info.samplerate, 44100);
        ASSERT_EQ(out.info.channels, 2);
        ASSERT_EQ(size_t(out.info.frames), in.frames());

        const StereoBuffer expected = direct(in, block, controls);
        size_t mismatches = 0;
        for (size_t i = 0; i < in.frames(); ++i) {
            mismatches += out.samples[2 * i] != expected.left[i];
            mismatches += out.samples[2 * i + 1] != expected.right[i];
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST_F(Render, MonoStaysMonoAndOtherContainersKeepTheirKind)
{
    const StereoBuffer in = programLike(30000);
    StereoBuffer mono = in;
    mono.right = mono.left;
    writeWav(path("mono.wav"), mono, 1);
    Result r = run("--quiet --bundle '" + kBundle + "' '" + path("mono.wav") + "' '" + path("mono-out.wav") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const ReadBack out = readWav(path("mono-out.wav"));
    ASSERT_EQ(out.info.channels, 1);
    const float defaults[4] = { 0.0f, 0.0f, -12.0f, 1.0f };
    const StereoBuffer expected = direct(mono, 512, defaults);
    for (size_t i = 0; i < mono.frames(); ++i)
        ASSERT_EQ(out.samples[i], expected.left[i]) << i;

    // FLAC takes no float samples: the input's own encoding is kept.
    writeWav(path("in.flac"), in, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    r = run("--quiet --bundle '" + kBundle + "' '" + path("in.flac") + "' '" + path("out.flac") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWav(path("out.flac")).info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);

    r = run("--quiet --format pcm24 --bundle '" + kBundle + "' '" + path("mono.wav") + "' '" + path("pcm.wav") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWav(path("pcm.wav")).info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
}

TEST_F(Render, ReportJsonAndPlot)
{
    writeWav(path("in.wav"), sine(44100 * 2, 1000.0, 1.0, 44100.0), 2);
    const Result r = run("--bundle '" + kBundle + "' --report '" + path("report.json") + "' --plot '" +
                         path("plot.png") + "' '" + path("in.wav") + "' '" + path("out.wav") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("reduction reached   -"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("input   peak        -0.00 dBFS"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << "no progress bar when standard error is not a terminal";

    const std::string json = readText(path("report.json"));
    EXPECT_NE(json.find("\"input\": { \"peak_dbfs\": -0.000, \"average_dbfs\": -3.01"), std::string::npos) << json;
    // A full-scale sine settles at about -8.08 dB and first exceeds after about 150 ms.
    const size_t at = json.find("\"reduction_db\": ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::atof(json.c_str() + at + 16), -8.08, 0.1) << json;
    const size_t engaged = json.find("\"first_engaged_seconds\": ");
    EXPECT_NEAR(std::atof(json.c_str() + engaged + 25), 0.16, 0.05) << json;

    const std::string png = readText(path("plot.png"));
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(files(), (std::vector<std::string>{ "in.wav", "out.wav", "plot.png", "report.json" }));
}

TEST_F(Render, ListShowsControlsAndPresets)
{
    const Result r = run("--list --bundle '" + kBundle + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* piece : { "pregain", "threshold_peak", "threshold_rms", "listen", "-60 .. 12, default 0",
                               "Tuned", "urn:korvane:quietan#preset001" })
        EXPECT_NE(r.out.find(piece), std::string::npos) << piece;
}

TEST_F(Render, BadInputGetsOneLineAndLeavesNoOutput)
{
    const StereoBuffer audio = programLike(5000);
    writeWav(path("in.wav"), audio, 2);
    writeWav(path("three.wav"), audio, 3);
    std::ofstream(path("text.wav")) << "this is not audio\n";
    std::ofstream(path("existing.wav")) << "keep me\n";
    mkdir(path("sub").c_str(), 0755);

    const std::string b = "--bundle '" + kBundle + "' ";
    struct Case {
        const char* what;
        std::string arguments;
        std::string message;
        int status;
    };
    const std::string in = "'" + path("in.wav") + "' ";
    const std::string out = "'" + path("out.wav") + "'";
    const std::string existing = "'" + path("existing.wav") + "'";
    const Case cases[] = {
        { "missing input", b + "'" + path("missing.wav") + "' " + out,
          "quietan-render: cannot open input " + path("missing.wav") + ": No such file or directory\n", 1 },
        { "not an audio file", b + "'" + path("text.wav") + "' " + existing,
          "quietan-render: input " + path("text.wav") + " is not an audio file that can be read", 1 },
        { "a folder as input", b + "'" + path("sub") + "' " + out,
          "quietan-render: input " + path("sub") + " is a folder, not an audio file\n", 1 },
        { "three channels", b + "'" + path("three.wav") + "' " + out,
          "quietan-render: input " + path("three.wav") + " has 3 channels; only mono and stereo files can be leveled\n", 1 },
        { "unknown preset", b + "--preset Loud " + in + out,
          "quietan-render: unknown preset 'Loud' (presets: ", 1 },
        { "unknown control", b + "--set ratio=4 " + in + out,
          "quietan-render: unknown control 'ratio' (controls: pregain, threshold_peak, threshold_rms, listen)\n", 1 },
        { "not a number", b + "--set pregain=loud " + in + out,
          "quietan-render: the value 'loud' for pregain is not a number\n", 1 },
        { "not a number either", b + "--set pregain=3dB " + in + existing,
          "quietan-render: the value '3dB' for pregain is not a number\n", 1 },
        { "out of range", b + "--set threshold_rms=3 " + in + existing,
          "quietan-render: the value 3 for threshold_rms lies outside its range -60 .. 0\n", 1 },
        { "output folder missing", b + in + "'" + path("nowhere/out.wav") + "'",
          "quietan-render: output folder " + path("nowhere") + " does not exist\n", 1 },
        { "output folder is a file", b + in + "'" + path("existing.wav/out.wav") + "'",
          "quietan-render: " + path("existing.wav") + " is not a folder\n", 1 },
        { "bundle not found", "--bundle '" + path("sub") + "' " + in + out,
          "quietan-render: no Quietan plug-in in bundle folder " + path("sub") + "\n", 1 },
        { "bundle folder missing", "--bundle '" + path("gone") + "' " + in + out,
          "quietan-render: bundle folder " + path("gone") + " does not exist\n", 1 },
        { "same file", b + in + "'" + folder + "/./in.wav'",
          "quietan-render: INPUT and OUTPUT are the same file: " + folder + "/./in.wav\n", 1 },
        { "bad block size", b + "--block 0 " + in + out,
          "quietan-render: --block takes a whole number of frames from 1 to 65536, not '0' (see --help)\n", 2 },
        { "unknown option", b + "--loud " + in + out, "quietan-render: unknown option --loud (see --help)\n", 2 },
        { "one file only", b + in, "quietan-render: INPUT and OUTPUT are needed (see --help)\n", 2 },
        { "unknown format", b + "--format mp3 " + in + out,
          "quietan-render: unknown --format 'mp3' (float, double, pcm16, pcm24, pcm32) (see --help)\n", 2 },
    };
    const std::vector<std::string> before = files();
    const std::string inBefore = readText(path("in.wav"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = run(c.arguments);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(files(), before) << "no output, no temporary file";
        EXPECT_EQ(readText(path("existing.wav")), "keep me\n");
        EXPECT_EQ(readText(path("in.wav")), inBefore);
    }
}

TEST_F(Render, AnExistingOutputIsReplacedOnlyWhenComplete)
{
    writeWav(path("in.wav"), programLike(4000), 2);
    std::ofstream(path("out.wav")) << "old\n";
    const Result r = run("--quiet --bundle '" + kBundle + "' '" + path("in.wav") + "' '" + path("out.wav") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWav(path("out.wav")).info.frames, 4000);
    EXPECT_EQ(files(), (std::vector<std::string>{ "in.wav", "out.wav" }));
}
