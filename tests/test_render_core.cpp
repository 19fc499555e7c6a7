// SPDX-License-Identifier: ISC
// Decisions of quietan-render that a test cannot reach by writing files:
// container limits in the gigabytes, the meter's memory over hours, and
// loudness meters spread over threads, the limiter's search on model material.
#include "render/LevelMeter.hpp"
#include "render/LimitSearch.hpp"
#include "render/Measurement.hpp"
#include "render/OutputFormat.hpp"
#include "render/Plot.hpp"
#include "render/RenderJob.hpp"
#include "render/WrittenSamples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include <unistd.h>

using namespace Render;

namespace {

SF_INFO inputOf(int format, int rate = 48000, int channels = 2)
{
    SF_INFO info = {};
    info.format = format;
    info.samplerate = rate;
    info.channels = channels;
    return info;
}

} // namespace

TEST(OutputFormat, TheFourGibLimitIsDecidedBeforeWriting)
{
    // 3 h 15 min of 16-bit stereo at 48 kHz: 2.25 GB in, 4.49 GB as float.
    const int64_t long16 = int64_t(48000) * (3 * 3600 + 15 * 60);
    // The most float stereo frames a WAV file takes, with room for its header.
    const int64_t wavFloatMost = (int64_t(0xFFFFFFFF) - (1 << 20)) / 8;
    struct Case {
        const char* what;
        const char* name;
        int input;
        const char* encoding;
        int64_t frames;
        int format; // 0: refused
        bool note;
        bool mayGrow;
    };
    const Case cases[] = {
        { "float WAV past 4 GiB becomes RF64", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "float", long16,
          SF_FORMAT_RF64 | SF_FORMAT_FLOAT, true, false },
        { "16 bits kept, the same length stays WAV", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "", long16,
          SF_FORMAT_WAV | SF_FORMAT_PCM_16, false, false },
        { "at the limit it stays WAV", "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "", wavFloatMost,
          SF_FORMAT_WAV | SF_FORMAT_FLOAT, false, false },
        { "one frame past it does not", "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "", wavFloatMost + 1,
          SF_FORMAT_RF64 | SF_FORMAT_FLOAT, true, false },
        { "the same length in 16 bits fits", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "pcm16", long16,
          SF_FORMAT_WAV | SF_FORMAT_PCM_16, false, false },
        { "24 bits count three bytes a sample", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "pcm24",
          (int64_t(0xFFFFFFFF) - (1 << 20)) / 6 + 1, SF_FORMAT_RF64 | SF_FORMAT_PCM_24, true, false },
        { "and fit up to their limit", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "pcm24",
          (int64_t(0xFFFFFFFF) - (1 << 20)) / 6, SF_FORMAT_WAV | SF_FORMAT_PCM_24, false, false },
        { "AIFF has no 64-bit form", "out.aiff", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "float", long16, 0, false, false },
        { "AU neither", "out.au", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "float", long16, 0, false, false },
        { "W64 holds it", "out.w64", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "float", long16, SF_FORMAT_W64 | SF_FORMAT_FLOAT,
          false, false },
        { "FLAC holds it", "out.flac", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "", long16,
          SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false, false },
        { "a stream of unknown length may grow", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "", -1,
          SF_FORMAT_WAV | SF_FORMAT_PCM_16, false, true },
        { "no extension keeps the input's container and encoding", "out", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "", 1000,
          SF_FORMAT_AIFF | SF_FORMAT_PCM_24, false, false },
        { "float input stays float", "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "", 1000,
          SF_FORMAT_WAV | SF_FORMAT_FLOAT, false, false },
        { "24 bits stay 24 bits in FLAC", "out.flac", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "", 1000,
          SF_FORMAT_FLAC | SF_FORMAT_PCM_24, false, false },
        { "float into FLAC becomes 24 bits", "out.flac", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "", 1000,
          SF_FORMAT_FLAC | SF_FORMAT_PCM_24, false, false },
        { "a lossy input decodes to float", "out.wav", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "", 1000,
          SF_FORMAT_WAV | SF_FORMAT_FLOAT, false, false },
        { "FLAC takes no double", "out.flac", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "double", 1000, 0, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FormatChoice choice;
        std::string error;
        const bool ok = chooseOutputFormat(containerForName(c.name), inputOf(c.input, 48000), 2, c.encoding, c.frames,
                                           choice, error);
        if (c.format == 0) {
            EXPECT_FALSE(ok);
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(choice.format, c.format);
        EXPECT_EQ(!choice.note.empty(), c.note) << choice.note;
        EXPECT_EQ(choice.mayGrow, c.mayGrow);
    }
}

TEST(OutputFormat, ExtensionsComeFromLibsndfilesTable)
{
    const std::pair<const char*, int> cases[] = {
        { "a.wav", SF_FORMAT_WAV },   { "a.WAV", SF_FORMAT_WAV },
        { "a.flac", SF_FORMAT_FLAC }, { "a.caf", SF_FORMAT_CAF },
        { "a.rf64", SF_FORMAT_RF64 }, { "a.w64", SF_FORMAT_W64 },
        { "a.aif", SF_FORMAT_AIFF },  { "a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS },
        { "a.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS }, { "a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III },
        { "take.1/a", 0 },            { "a.unknown", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(containerForName(c.first), c.second) << c.first;
}

// Per-window data is kept only for a plot, and then at a bounded resolution.
TEST(LevelMeter, MemoryStaysFlatWithTheLength)
{
    const double rate = 48000.0;
    const size_t block = 4800;
    std::vector<float> left(block), right(block);
    for (size_t i = 0; i < block; ++i) {
        left[i] = 0.5f * float(i % 97) / 97.0f;
        right[i] = -0.25f * float(i % 89) / 89.0f;
    }
    LevelMeter plotted(rate, 0.0, true), unplotted(rate, 0.0, false);
    const size_t blocks = size_t(3 * 3600 * rate) / block; // three hours
    for (size_t b = 0; b < blocks; ++b) {
        plotted.add(left.data(), right.data(), left.data(), right.data(), block);
        unplotted.add(left.data(), right.data(), left.data(), right.data(), block);
    }
    const LevelReport withPlot = plotted.finish();
    const LevelReport without = unplotted.finish();
    EXPECT_TRUE(without.windows.empty());
    ASSERT_GT(withPlot.windows.size(), kMaxPlotPoints / 2);
    EXPECT_LE(withPlot.windows.size(), kMaxPlotPoints);
    EXPECT_DOUBLE_EQ(withPlot.windows.front().seconds, 0.0);
    EXPECT_GT(withPlot.windows.back().seconds, 3 * 3600 - 10.0);
    // Merged points keep the level: the signal's is the same everywhere.
    EXPECT_NEAR(withPlot.windows.front().inputDb, withPlot.inputAverageDb, 0.01);
    EXPECT_NEAR(withPlot.windows[withPlot.windows.size() / 2].inputDb, withPlot.inputAverageDb, 0.01);
    EXPECT_EQ(withPlot.inputAverageDb, without.inputAverageDb);
}

namespace {

// Interleaved audio whose channels differ in every figure: the left has the
// higher sample peak, the right (a quarter-rate sine sampled off its crests)
// the higher true peak, and the level falls by steps as well as rising.
std::vector<float> unevenProgram(unsigned channels, size_t frames, double rate)
{
    std::vector<float> samples(frames * channels);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double pi = std::acos(-1.0);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double level = t < 2.0 ? 0.3 : t < 4.0 ? 0.05 : t < 5.0 ? 0.6 : 0.02;
        samples[i * channels] = float(level * (0.9 * std::sin(2 * pi * 440.0 * t) + 0.1 * noise(random)));
        if (channels == 2)
            samples[i * channels + 1] = float(1.2 * level * std::sin(pi / 2 * double(i) + pi / 4));
    }
    return samples;
}

void pushInPieces(Measurement& measured, const std::vector<float>& samples, unsigned channels)
{
    // Pieces smaller and larger than the measurement's buffers.
    const size_t pieces[] = { 1, 4800, 70000, 3, 131072, 65536, 999 };
    const size_t frames = samples.size() / channels;
    for (size_t at = 0, i = 0; at < frames; ++i) {
        const size_t n = std::min(pieces[i % 7], frames - at);
        measured.push(samples.data() + at * channels, n);
        at += n;
    }
    measured.finish();
}

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

// On a thread of its own, taking chunks of its own length, the measurement
// gives the figures and the curve of a meter fed the whole signal at once.
TEST(Measurement, ConcurrentChunksGiveTheFiguresOfOneMeter)
{
    const double rate = 48000.0;
    for (const unsigned channels : { 2u, 1u }) {
        const std::vector<float> samples = unevenProgram(channels, size_t(7 * rate), rate);
        LoudnessRequest request;
        request.truePeak = true;
        request.curve = true;
        request.maxima = true;
        Measurement measured(channels, 48000, request);
        pushInPieces(measured, samples, channels);
        LoudnessMeter whole(channels, 48000, kIntegrated | kRange | kSamplePeak | kTruePeak | kCurve | kMaxima);
        whole.add(samples.data(), samples.size() / channels);
        const LoudnessFigures a = measured.figures();
        SCOPED_TRACE(channels);
        EXPECT_TRUE(std::isfinite(a.integratedLufs));
        EXPECT_GT(a.rangeLu, 1.0);
        if (channels == 2) {
            EXPECT_GT(a.truePeakDb, a.samplePeakDb + 1.0); // the right's crests lie between samples
        }
        EXPECT_TRUE(sameBits(a.integratedLufs, whole.integratedLufs())) << a.integratedLufs;
        EXPECT_TRUE(sameBits(a.rangeLu, whole.rangeLu())) << a.rangeLu;
        EXPECT_TRUE(sameBits(a.samplePeakDb, toDb(whole.samplePeak()))) << a.samplePeakDb;
        EXPECT_TRUE(sameBits(a.truePeakDb, toDb(whole.truePeak()))) << a.truePeakDb;
        EXPECT_TRUE(sameBits(a.maxMomentaryLufs, whole.maxMomentaryLufs())) << a.maxMomentaryLufs;
        EXPECT_TRUE(sameBits(a.maxShortTermLufs, whole.maxShortTermLufs())) << a.maxShortTermLufs;
        ASSERT_EQ(measured.curve().size(), whole.curve().size());
        ASSERT_EQ(measured.curve().size(), 70u);
        for (size_t i = 0; i < measured.curve().size(); ++i) {
            EXPECT_TRUE(sameBits(measured.curve()[i].momentaryLufs, whole.curve()[i].momentaryLufs)) << i;
            EXPECT_TRUE(sameBits(measured.curve()[i].shortTermLufs, whole.curve()[i].shortTermLufs)) << i;
        }
    }
}

namespace {

// The meter's loop as first written, a frame at a time, with the grouping of
// its sums (a piece of a block within a window, then the window and the
// whole): what the meter's faster loop must give bit for bit.
struct PlainLevels {
    uint64_t windowFrames = 0;
    double inPeak = 0.0, outPeak = 0.0, inEnergy = 0.0, outEnergy = 0.0, windowIn = 0.0, windowOut = 0.0;
    uint64_t badIn = 0, badOut = 0, frames = 0, inWindow = 0;
    std::vector<std::pair<double, double>> windows; // RMS in dB, in and out

    void add(const float* inLeft, const float* inRight, const float* outLeft, const float* outRight, size_t n)
    {
        const bool mono = inLeft == inRight;
        for (size_t i = 0; i < n;) {
            const size_t end = std::min<size_t>(n, i + size_t(windowFrames - inWindow));
            double pieceIn = 0.0, pieceOut = 0.0;
            inWindow += end - i;
            frames += end - i;
            for (; i < end; ++i) {
                double il = inLeft[i], ir = inRight[i], ol = outLeft[i], orr = outRight[i];
                const bool badLeft = !(std::fabs(il) <= 1e5), badRight = !(std::fabs(ir) <= 1e5);
                badIn += badLeft + (!mono && badRight);
                il = badLeft ? 0.0 : il;
                ir = badRight ? 0.0 : ir;
                badOut += !std::isfinite(ol) + (!mono && !std::isfinite(orr));
                ol = std::isfinite(ol) ? ol : 0.0;
                orr = std::isfinite(orr) ? orr : 0.0;
                inPeak = std::max({ inPeak, std::fabs(il), std::fabs(ir) });
                outPeak = std::max({ outPeak, std::fabs(ol), std::fabs(orr) });
                pieceIn += il * il + ir * ir;
                pieceOut += ol * ol + orr * orr;
            }
            windowIn += pieceIn;
            windowOut += pieceOut;
            inEnergy += pieceIn;
            outEnergy += pieceOut;
            if (inWindow == windowFrames)
                closeWindow();
        }
    }

    void closeWindow()
    {
        if (inWindow == 0)
            return;
        const double count = 2.0 * double(inWindow);
        windows.push_back({ toDb(std::sqrt(windowIn / count)), toDb(std::sqrt(windowOut / count)) });
        inWindow = 0;
        windowIn = windowOut = 0.0;
    }
};

} // namespace

// The meter's peaks, averages, windows and counts are those of the plain
// loop bit for bit: stereo whose channels and sides differ, mono, blocks of
// every length across windows, and windows with NaN, infinite and absurd samples.
TEST(LevelMeter, TheFastLoopGivesThePlainLoopsFigures)
{
    const double rate = 4800.0; // windows of 48 frames
    const size_t frames = 48 * 400;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> inLeft(frames), inRight(frames), outLeft(frames), outRight(frames);
    for (size_t i = 0; i < frames; ++i) {
        const float fall = 1.0f - 0.9f * float(i) / float(frames); // falling levels
        inLeft[i] = 0.8f * fall * noise(random);
        inRight[i] = 0.3f * fall * std::sin(0.01f * float(i));
        outLeft[i] = 0.5f * inLeft[i];
        outRight[i] = 0.7f * inRight[i] + 1e-3f * noise(random);
    }
    const float bad[] = { NAN, INFINITY, -INFINITY, 2e5f, -3e38f };
    for (size_t k = 0; k < 5; ++k) {
        inLeft[1000 + 977 * k] = bad[k];
        inRight[5000 + 131 * k] = bad[(k + 2) % 5];
        outRight[9000 + 613 * k] = k == 3 ? 1e6f : bad[k % 3]; // a large finite output is no fault
    }
    for (const bool mono : { false, true }) {
        SCOPED_TRACE(mono ? "mono" : "stereo");
        const float* const right = mono ? inLeft.data() : inRight.data();
        const float* const outR = mono ? outLeft.data() : outRight.data();
        LevelMeter meter(rate, 0.0, true);
        PlainLevels plain;
        plain.windowFrames = 48;
        const size_t blocks[] = { 1, 3, 4, 5, 47, 48, 49, 100, 7, 1024, 2 };
        for (size_t at = 0, b = 0; at < frames; ++b) {
            const size_t n = std::min(blocks[b % 11], frames - at);
            meter.add(inLeft.data() + at, right + at, outLeft.data() + at, outR + at, n);
            plain.add(inLeft.data() + at, right + at, outLeft.data() + at, outR + at, n);
            at += n;
        }
        plain.closeWindow();
        const LevelReport report = meter.finish();
        EXPECT_TRUE(sameBits(report.inputPeakDb, toDb(plain.inPeak)));
        EXPECT_TRUE(sameBits(report.outputPeakDb, toDb(plain.outPeak)));
        EXPECT_TRUE(sameBits(report.inputAverageDb, toDb(std::sqrt(plain.inEnergy / (2.0 * double(frames))))));
        EXPECT_TRUE(sameBits(report.outputAverageDb, toDb(std::sqrt(plain.outEnergy / (2.0 * double(frames))))));
        EXPECT_EQ(report.nonFiniteInput, plain.badIn);
        EXPECT_EQ(report.nonFiniteOutput, plain.badOut);
        EXPECT_EQ(report.nonFiniteInput, mono ? 5u : 10u);
        ASSERT_EQ(report.windows.size(), plain.windows.size());
        for (size_t w = 0; w < plain.windows.size(); ++w) {
            EXPECT_TRUE(sameBits(report.windows[w].inputDb, plain.windows[w].first)) << w;
            EXPECT_TRUE(sameBits(report.windows[w].outputDb, plain.windows[w].second)) << w;
        }
    }
}

// Merged to fit the plot's points, each point keeps the deepest reduction of
// the windows it stands for: a dip of one window still shows.
TEST(LevelMeter, APlotPointKeepsTheDeepestReductionItMerges)
{
    const double rate = 1000.0; // windows of 10 frames
    Render::LevelMeter meter(rate, 0.0, true);
    const size_t frames = 10 * 9000; // more windows than the plot keeps points
    std::vector<float> in(frames, 0.5f), out(frames, 0.5f);
    for (size_t i = 10010; i < 10020; ++i)
        out[i] = 0.05f; // window 1001 20 dB down: the second of a pair, merged when the points are full
    // Past the pre-gain's ramp the meter reads the reduction off the levels.
    meter.add(in.data(), in.data(), out.data(), out.data(), frames);
    const Render::LevelReport report = meter.finish();
    double deepest = 0.0;
    for (const Render::LevelWindow& w : report.windows)
        deepest = std::min(deepest, w.reductionDb);
    EXPECT_NEAR(deepest, -20.0, 0.01);
    EXPECT_LE(report.windows.size(), 4000u);
}

namespace {

// The values of one datablock of a plot's script, by column.
std::vector<std::string> datablock(const std::string& script, const std::string& name, int column)
{
    std::vector<std::string> values;
    const size_t start = script.find(name + " << EOD\n");
    if (start == std::string::npos)
        return values;
    std::istringstream lines(script.substr(start, script.find("\nEOD\n", start) - start));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int c = 0; c < column && fields >> field; ++c) {
        }
        values.push_back(field);
    }
    return values;
}

JobReport plotted(double seconds, bool held, bool limited)
{
    JobReport report;
    report.levels.seconds = seconds;
    report.hasTarget = true;
    report.target.lufs = -16.0;
    report.target.ceilingDbtp = -1.0;
    report.hasNetGain = held;
    report.netGainDb = 4.5;
    report.limited = limited;
    report.outputCurve = { { 0.1, -20.0, -21.0 } };
    report.inputCurve = { { 0.1, -24.0, -25.0 } };
    // The first windows, where the plug-in's ramps start, read no gain; one window is silent; the level falls.
    for (int i = 0; i < 40; ++i)
        report.levels.windows.push_back({ seconds * i / 40.0, i == 7 ? -HUGE_VAL : -20.0 - i * 0.1,
                                          i < 3 ? -20.0 : -16.0 - i * 0.1 + (i == 20 ? -3.0 : 0.0), 0.0 });
    if (limited)
        report.limiter.curve = { { 0.0, 0.0 }, { seconds / 2, -2.5 } };
    return report;
}

} // namespace

// What the plot draws: the net gain held from the first sample under --hold,
// gaps where the input says nothing, minutes for long files, the target and
// the ceiling as lines, the limiter apart, the input drawn last.
TEST(Plot, TheScriptDrawsTheNetGainTargetAndCeiling)
{
    struct Case {
        const char* what;
        double seconds;
        bool held, limited;
    };
    for (const Case& c : { Case{ "held, short", 30.0, true, false }, Case{ "live, an hour, limited", 3600.0, false, true } }) {
        SCOPED_TRACE(c.what);
        const std::string script = plotScript(plotted(c.seconds, c.held, c.limited), "t", "p.png");
        const std::vector<std::string> gain = datablock(script, "$gain", 2);
        ASSERT_GE(gain.size(), 40u);
        if (c.held) {
            for (const std::string& value : gain)
                EXPECT_EQ(value, "4.500") << "one gain from the first sample: no step at 0";
        } else {
            EXPECT_EQ(gain[0], "0.000");
            EXPECT_EQ(gain[7], "NaN") << "a silent input gives no gain reading";
            EXPECT_EQ(gain[20], "1.000");
            EXPECT_EQ(gain[30], "4.000");
        }
        EXPECT_NE(script.find(c.seconds > 600.0 ? "time (min)" : "time (s)"), std::string::npos);
        const std::vector<std::string> times = datablock(script, "$gain", 1);
        EXPECT_EQ(std::atof(times.back().c_str()), c.held ? c.seconds / (c.seconds > 600.0 ? 60.0 : 1.0)
                                                            : c.seconds * 39 / 40 / (c.seconds > 600.0 ? 60.0 : 1.0));
        EXPECT_NE(script.find("first -16.000000 to graph 1"), std::string::npos) << "the target as a line";
        EXPECT_NE(script.find("first -1.000000 to graph 1"), std::string::npos) << "the ceiling as a line";
        // Named in the key, where no curve runs across the names.
        EXPECT_EQ(script.find("set label"), std::string::npos) << script;
        EXPECT_NE(script.find("title 'target -16.00 LUFS'"), std::string::npos) << script;
        EXPECT_NE(script.find("title 'ceiling -1.00 dBTP'"), std::string::npos) << script;
        EXPECT_EQ(script.find("limiter reduction") != std::string::npos, c.limited);
        EXPECT_GT(script.find("input, short-term"), script.find("output, short-term")) << "the input drawn last";
        EXPECT_NE(script.find("dt 2"), std::string::npos) << "the input dashed";
    }
}

// The samples a report measures are those libsndfile writes: its own
// conversion, with clipping, read back from a file, is the reference.
TEST(WrittenSamples, GiveWhatLibsndfileWritesAndReadsBack)
{
    std::mt19937 random(29);
    std::uniform_real_distribution<float> wide(-1.6f, 1.6f), tiny(-1e-5f, 1e-5f);
    std::vector<float> signal = { 0.0f, -0.0f, 1.0f, -1.0f, 1.0000001f, -1.0000001f, 32767.0f / 32768.0f,
                                  32767.5f / 32768.0f, -32768.5f / 32768.0f, 0.5f / 32768.0f, 1.5f / 32768.0f,
                                  -0.5f / 8388608.0f, 127.5f / 128.0f, -128.5f / 128.0f, 3.0f, -3.0f };
    for (int i = 0; i < 20000; ++i)
        signal.push_back(i % 4 == 0 ? tiny(random) : wide(random));
    const struct {
        int format;
        const char* name;
    } cases[] = { { SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "WAV 8-bit" },   { SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, "AIFF 8-bit" },
                  { SF_FORMAT_WAV | SF_FORMAT_PCM_16, "WAV 16-bit" },  { SF_FORMAT_WAV | SF_FORMAT_PCM_24, "WAV 24-bit" },
                  { SF_FORMAT_WAV | SF_FORMAT_PCM_32, "WAV 32-bit" },  { SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "FLAC 16-bit" },
                  { SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "FLAC 24-bit" }, { SF_FORMAT_AU | SF_FORMAT_PCM_24, "AU 24-bit" },   { SF_FORMAT_WAV | SF_FORMAT_FLOAT, "WAV float" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char path[] = "/tmp/quietan-written-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        SF_INFO info = {};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = c.format;
        SNDFILE* out = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
        ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
        sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        ASSERT_EQ(sf_write_float(out, signal.data(), sf_count_t(signal.size())), sf_count_t(signal.size()));
        sf_close(out);
        SF_INFO backInfo = {};
        SNDFILE* in = sf_open(path, SFM_READ, &backInfo);
        ASSERT_NE(in, nullptr);
        std::vector<float> back(signal.size());
        ASSERT_EQ(sf_read_float(in, back.data(), sf_count_t(back.size())), sf_count_t(back.size()));
        sf_close(in);
        ::unlink(path);

        std::vector<float> model = signal;
        const Render::WrittenSamples written(c.format);
        EXPECT_TRUE(written.exact());
        uint64_t over = 0;
        for (const float x : signal)
            over += std::fabs(x) > 1.0f;
        EXPECT_EQ(written.apply(model.data(), model.size()), over);
        size_t wrong = 0;
        for (size_t i = 0; i < signal.size(); ++i) {
            if (std::memcmp(&model[i], &back[i], sizeof(float)) != 0 && !(model[i] == 0.0f && back[i] == 0.0f) &&
                wrong++ < 5)
                ADD_FAILURE() << "sample " << signal[i] << " reads back " << back[i] << ", modelled " << model[i];
        }
        EXPECT_EQ(wrong, 0u);
        // Written again, the modelled samples are the same integers.
        std::vector<float> twice = model;
        written.apply(twice.data(), twice.size());
        EXPECT_EQ(twice, model);
    }
}

// A plot's title says what shaped the output: the preset, the mode, the target, the limiter.
TEST(Plot, TheTitleNamesTheLimiter)
{
    RenderOptions options;
    JobReport report;
    report.input = "/music/take 1.wav";
    report.controls = { { "pregain", 6.0f } };
    options.preset = "Tuned";
    EXPECT_EQ(plotTitle(options, report), "Quietan: take 1.wav, preset Tuned (pregain 6)");
    options.hasTarget = true;
    options.targetLufs = -16.0;
    options.limit = true;
    options.ceilingDbtp = -1.5;
    EXPECT_EQ(plotTitle(options, report), "Quietan: take 1.wav, preset Tuned (pregain 6), target -16 LUFS, limited to -1.5 dBTP");
}

namespace {

// Material through a model of a peak limiter, scale-free as a real one is:
// in front of it a loudness and a true peak at 0 dB of gain; past its
// threshold the loudness grows by `slope` of the drive over the threshold
// (1: untouched, 0: flattened, as DC or lone impulses are), its peaks held
// at the threshold plus what it lets through, which grows with the reduction
// (`leak` dB a dB) or, `stuck`, stays where it is whatever the threshold.
struct Material {
    double lufs, peak;
    double slope;
    double leak;
    double stuck; // NaN: the peak follows the threshold
    // The limiter's detection reads the peaks this much above the tool's
    // meter: it starts working this far under its threshold.
    double reads = 0.0;
    // Where the peak stays at `stuck` only while the threshold is above this
    // (its detection reads that peak lower, and leaves it), then follows.
    double stuckAbove = -HUGE_VAL;
};

LimitRender throughModel(const Material& m, double gainDb, double thresholdDb)
{
    const double over = m.peak + gainDb - thresholdDb; // the reduction asked, dB
    LimitRender render{ gainDb, thresholdDb, 0.0, 0.0, 0.0 };
    if (over + m.reads <= 0.0) {
        render.lufs = m.lufs + gainDb;
        render.truePeakDb = m.peak + gainDb;
        return render;
    }
    render.lufs = m.lufs + gainDb - over * (1.0 - m.slope);
    const bool stuck = !std::isnan(m.stuck) && thresholdDb > m.stuckAbove;
    render.truePeakDb = stuck ? m.stuck : thresholdDb + 0.4 + m.leak * std::max(0.0, over);
    render.lufs = std::min(render.lufs, m.lufs + gainDb);
    render.reductionDb = -std::max(0.0, over + m.reads);
    return render;
}

} // namespace

// The search on ordinary and on diverging material: whatever it meets, it
// ends within its renders, delivers a render that keeps the ceiling (or none
// and says so), never asks the limiter for more than its deepest reduction,
// and is on target where the target can be reached.
TEST(LimitSearch, EndsUnderTheCeilingOnAnyMaterial)
{
    const double kNo = NAN;
    struct Case {
        const char* what;
        Material material;
        double target; // NaN: no target
        bool reached;
        int mostRenders;
        LimitEnd end;
    };
    const Case cases[] = {
        { "speech, peaks 17 dB over its loudness", { -24.0, -7.0, 0.9, 0.02, kNo }, -16.0, true, 2, LimitEnd::onTarget },
        { "a loud master, no limiting needed", { -9.0, 0.5, 0.9, 0.02, kNo }, -16.0, true, 1, LimitEnd::onTarget },
        { "dense music limited hard", { -20.0, -2.0, 0.6, 0.03, kNo }, -13.0, true, 4, LimitEnd::onTarget },
        { "DC: the limiter flattens it", { -40.0, -0.45, 0.0, 0.0, kNo }, -16.0, false, 3, LimitEnd::deepest },
        { "sparse impulses", { -60.0, -0.9, 0.02, 0.1, kNo }, -16.0, false, 3, LimitEnd::deepest },
        { "a click track", { -30.0, -2.4, 0.3, 0.05, kNo }, -16.0, false, 3, LimitEnd::deepest },
        { "an unreachable target on speech", { -24.0, -7.0, 0.5, 0.02, kNo }, -4.0, false, 3, LimitEnd::deepest },
        { "a limiter whose peaks do not follow", { -20.0, -3.0, 0.9, 0.0, 0.5 }, -16.0, false, 5, LimitEnd::peaks },
        { "silence", { -HUGE_VAL, -HUGE_VAL, 1.0, 0.0, kNo }, -16.0, false, 1, LimitEnd::silent },
        { "no target, over the ceiling", { -10.0, 3.0, 0.9, 0.02, kNo }, kNo, true, 2, LimitEnd::onTarget },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LimitGoal goal;
        goal.ceilingDbtp = -1.0;
        goal.hasTarget = !std::isnan(c.target);
        goal.targetLufs = goal.hasTarget ? c.target : 0.0;
        goal.firstGainDb = goal.hasTarget && std::isfinite(c.material.lufs) ? c.target - c.material.lufs : 0.0;
        goal.peakDbtp = goal.hasTarget ? c.material.peak : NAN;
        std::vector<LimitRender> renders;
        LimitStep step = firstLimitStep(goal);
        while (!step.done) {
            ASSERT_LT(renders.size(), size_t(kMostLimitedRenders));
            renders.push_back(throughModel(c.material, step.gainDb, step.thresholdDb));
            EXPECT_GE(renders.back().reductionDb, -kDeepestLimitingDb - 0.5) << "render " << renders.size();
            EXPECT_GE(step.thresholdDb, goal.lowestThresholdDb);
            step = nextLimitStep(goal, renders);
        }
        EXPECT_LE(renders.size(), size_t(c.mostRenders));
        ASSERT_NE(step.kept, LimitStep::kNone);
        const LimitRender& kept = renders[step.kept];
        EXPECT_LE(kept.truePeakDb, goal.ceilingDbtp) << "the ceiling is a promise";
        EXPECT_EQ(step.reached, c.reached) << step.missLu;
        EXPECT_EQ(step.end, c.end) << limitEndText(step.end);
        if (goal.hasTarget && std::isfinite(kept.lufs)) {
            EXPECT_DOUBLE_EQ(step.missLu, kept.lufs - c.target);
            // The closest under the ceiling: no other render under it is nearer the target.
            for (const LimitRender& render : renders) {
                if (render.truePeakDb <= goal.ceilingDbtp - 0.5) { // under it with any room the search keeps
                    EXPECT_GE(std::fabs(render.lufs - c.target), std::fabs(step.missLu) - 1e-9);
                }
            }
        }
        EXPECT_EQ(std::fabs(step.missLu) <= kTargetToleranceLu || !goal.hasTarget, step.reached);
    }
}

// Each render the search asks for, held to what the tool promises of its
// steps, on model limiters that make it take each kind of step: no more than
// five renders in all; after a render over the ceiling, the threshold lowered
// by at least the overshoot, and where the true peak did not follow the
// threshold's last step down, by at least twice that step (or to the end of
// its range); the gain stopped rising once the loudness stops rising with
// it; and the render made when none kept the ceiling left alone by a limiter
// whose detection reads the peaks a little above the tool's meter. Each row
// says how many renders it takes and why it ends.
TEST(LimitSearch, EachRenderIsTheStepTheRendersBeforeAsk)
{
    const double kNo = NAN;
    struct Case {
        const char* what;
        Material material;
        double target;
        int renders;
        LimitEnd end;
        bool reached;
    };
    const Case cases[] = {
        // A square wave: the limiter takes each dB of drive off its flat top, the edges alone grow.
        { "a square wave", { -20.0, -19.0, 0.05, 0.0, kNo }, 0.0, 2, LimitEnd::flat, false },
        { "a square wave, read high", { -20.0, -19.0, 0.05, 0.0, kNo, 0.05 }, 0.0, 2, LimitEnd::flat, false },
        { "peaks that follow the threshold only under -3 dB", { -16.0, 2.0 - 6.0, 0.9, 0.0, -0.6, 0.0, -3.0 },
          -10.0, 4, LimitEnd::onTarget, true },
        { "peaks that never follow, read high", { -20.0, -3.0, 0.9, 0.0, 0.5, 0.05 }, -16.0, 5, LimitEnd::peaks, false },
        { "peaks that never follow", { -20.0, -3.0, 0.9, 0.0, 0.5 }, -16.0, 5, LimitEnd::peaks, false },
        { "peaks a fifth of the reduction over", { -20.0, -6.0, 0.6, 0.2, kNo }, -10.0, 5, LimitEnd::peaks, false },
        { "dense music limited hard, read high", { -20.0, -2.0, 0.6, 0.03, kNo, 0.05 }, -13.0, 4, LimitEnd::onTarget, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LimitGoal goal;
        goal.ceilingDbtp = -1.0;
        goal.hasTarget = true;
        goal.targetLufs = c.target;
        goal.firstGainDb = c.target - c.material.lufs;
        goal.peakDbtp = c.material.peak;
        std::vector<LimitRender> renders;
        std::string trace;
        LimitStep step = firstLimitStep(goal);
        while (!step.done) {
            ASSERT_LT(renders.size(), 5u) << "at most five renders" << trace;
            if (!renders.empty()) {
                const LimitRender& last = renders.back();
                double lowest = HUGE_VAL;
                for (const LimitRender& render : renders)
                    lowest = std::min(lowest, render.thresholdDb);
                const bool untouched = c.material.peak + step.gainDb <= step.thresholdDb;
                if (untouched) {
                    // None kept the ceiling: its peaks under the threshold, with room for the limiter's reading.
                    EXPECT_LE(c.material.peak + step.gainDb, step.thresholdDb - 0.1 + 1e-9) << trace;
                } else if (last.truePeakDb > goal.ceilingDbtp && step.thresholdDb > goal.lowestThresholdDb + 1e-9) {
                    EXPECT_LE(step.thresholdDb, lowest - (last.truePeakDb - goal.ceilingDbtp) + 1e-9) << trace;
                    if (renders.size() >= 2) {
                        const LimitRender& previous = renders[renders.size() - 2];
                        const double lowered = previous.thresholdDb - last.thresholdDb;
                        if (lowered > 0.01 && last.truePeakDb > previous.truePeakDb - 0.005) {
                            EXPECT_LE(step.thresholdDb, lowest - 2.0 * lowered + 1e-9) << "stalled" << trace;
                        }
                    }
                }
            }
            renders.push_back(throughModel(c.material, step.gainDb, step.thresholdDb));
            const LimitRender& r = renders.back();
            trace += "\n  render " + std::to_string(renders.size()) + ": gain " + std::to_string(r.gainDb) +
                     ", threshold " + std::to_string(r.thresholdDb) + ": " + std::to_string(r.lufs) + " LUFS, " +
                     std::to_string(r.truePeakDb) + " dBTP";
            step = nextLimitStep(goal, renders);
        }
        EXPECT_EQ(int(renders.size()), c.renders) << trace;
        EXPECT_EQ(step.end, c.end) << limitEndText(step.end) << trace;
        EXPECT_EQ(step.reached, c.reached) << trace;
        ASSERT_NE(step.kept, LimitStep::kNone) << trace;
        EXPECT_LE(renders[step.kept].truePeakDb, goal.ceilingDbtp) << trace;
    }
}

// Of the renders so far the one delivered keeps the ceiling and is nearest
// the target, not the last one; none under the ceiling: none.
TEST(LimitSearch, TheRenderKeptIsTheClosestUnderTheCeiling)
{
    LimitGoal goal;
    goal.ceilingDbtp = -1.0;
    goal.hasTarget = true;
    goal.targetLufs = -16.0;
    const std::vector<LimitRender> renders = {
        { 6.0, -1.0, -16.02, -0.6, -3.0 }, // on target, over the ceiling
        { 6.2, -1.5, -16.30, -1.1, -3.5 },
        { 6.9, -1.5, -15.75, -1.0, -4.0 }, // nearer, at the ceiling
        { 5.0, -1.5, -17.00, -2.0, -1.0 }, // the last, farther
    };
    EXPECT_EQ(bestLimitRender(goal, renders), 2u);
    EXPECT_EQ(bestLimitRender(goal, { renders[0] }), LimitStep::kNone);
    goal.hasTarget = false;
    EXPECT_EQ(bestLimitRender(goal, renders), 2u) << "without a target: the loudest";
}
