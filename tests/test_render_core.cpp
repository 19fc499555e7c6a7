// Decisions of quietan-render that a test cannot reach by writing files:
// container limits in the gigabytes, and the meter's memory over hours.
#include "render/LevelMeter.hpp"
#include "render/OutputFormat.hpp"

#include <gtest/gtest.h>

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
        { "float WAV past 4 GiB becomes RF64", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "", long16,
          SF_FORMAT_RF64 | SF_FORMAT_FLOAT, true, false },
        { "at the limit it stays WAV", "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "", wavFloatMost,
          SF_FORMAT_WAV | SF_FORMAT_FLOAT, false, false },
        { "one frame past it does not", "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "", wavFloatMost + 1,
          SF_FORMAT_RF64 | SF_FORMAT_FLOAT, true, false },
        { "the same length in 16 bits fits", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "pcm16", long16,
          SF_FORMAT_WAV | SF_FORMAT_PCM_16, false, false },
        { "AIFF has no 64-bit form", "out.aiff", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "", long16, 0, false, false },
        { "AU neither", "out.au", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "", long16, 0, false, false },
        { "W64 holds it", "out.w64", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "", long16, SF_FORMAT_W64 | SF_FORMAT_FLOAT,
          false, false },
        { "FLAC holds it", "out.flac", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "", long16,
          SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false, false },
        { "a stream of unknown length may grow", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "", -1,
          SF_FORMAT_WAV | SF_FORMAT_FLOAT, false, true },
        { "no extension keeps the input's container", "out", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "", 1000,
          SF_FORMAT_AIFF | SF_FORMAT_FLOAT, false, false },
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
