// Decisions of quietan-render that a test cannot reach by writing files:
// container limits in the gigabytes, the meter's memory over hours, and
// loudness meters spread over threads.
#include "render/LevelMeter.hpp"
#include "render/Measurement.hpp"
#include "render/OutputFormat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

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

// Spread over threads, one libebur128 state per figure (and per channel for
// the true peak), the figures and the curve are those of a single state.
TEST(Measurement, ConcurrentMetersGiveTheFiguresOfOne)
{
    const double rate = 48000.0;
    for (const unsigned channels : { 2u, 1u }) {
        const std::vector<float> samples = unevenProgram(channels, size_t(7 * rate), rate);
        LoudnessRequest request;
        request.truePeak = true;
        request.curve = true;
        Measurement single(channels, 48000, request, false), spread(channels, 48000, request, true);
        EXPECT_EQ(Measurement::threads(channels, request, false), 1u);
        EXPECT_EQ(Measurement::threads(channels, request, true), 2u + channels);
        pushInPieces(single, samples, channels);
        pushInPieces(spread, samples, channels);
        const LoudnessFigures a = single.figures(), b = spread.figures();
        SCOPED_TRACE(channels);
        EXPECT_TRUE(std::isfinite(a.integratedLufs));
        EXPECT_GT(a.rangeLu, 1.0);
        if (channels == 2) {
            EXPECT_GT(a.truePeakDb, a.samplePeakDb + 1.0); // the right's crests lie between samples
        }
        EXPECT_TRUE(sameBits(a.integratedLufs, b.integratedLufs)) << a.integratedLufs << " " << b.integratedLufs;
        EXPECT_TRUE(sameBits(a.rangeLu, b.rangeLu)) << a.rangeLu << " " << b.rangeLu;
        EXPECT_TRUE(sameBits(a.samplePeakDb, b.samplePeakDb)) << a.samplePeakDb << " " << b.samplePeakDb;
        EXPECT_TRUE(sameBits(a.truePeakDb, b.truePeakDb)) << a.truePeakDb << " " << b.truePeakDb;
        ASSERT_EQ(single.curve().size(), spread.curve().size());
        ASSERT_EQ(single.curve().size(), 70u);
        for (size_t i = 0; i < single.curve().size(); ++i) {
            EXPECT_TRUE(sameBits(single.curve()[i].momentaryLufs, spread.curve()[i].momentaryLufs)) << i;
            EXPECT_TRUE(sameBits(single.curve()[i].shortTermLufs, spread.curve()[i].shortTermLufs)) << i;
        }
    }
}
