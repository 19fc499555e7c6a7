// SPDX-License-Identifier: ISC
// Lossy outputs in every mode, held to a decoder and a meter of their own.
// A lossy file is encoded again lower while what it decodes to passes the
// ceiling; each encoding must be the render the mode makes, not one of an
// instance that has already learned. So what ffmpeg decodes from each file
// is the same command's float WAV moved by the difference of the two
// reports' target gains, stretch by stretch and channel by channel, and
// libebur128 reads in it the loudness and true peak its report gives.
#include "support/ReferenceMeter.hpp"
#include "support/RenderTest.hpp"

namespace {

const std::string kB = "--bundle '" + kBundle + "' ";
constexpr int kRate = 48000;
constexpr double kStep = 3.0; // where the level falls, seconds
constexpr double kLength = 6.0;

bool installed(const char* program)
{
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Squares (their edges ring once encoded, past the ceiling), loud then
// quiet, the channels apart in pitch, level and fall.
StereoBuffer fallingSquares()
{
    const size_t frames = size_t(kLength * kRate);
    StereoBuffer audio(frames);
    for (size_t i = 0; i < frames; ++i) {
        const bool loud = double(i) < kStep * kRate;
        const double t = double(i) / kRate;
        audio.left[i] = float((loud ? 0.7 : 0.12) * (std::fmod(t * 220.0, 1.0) < 0.5 ? 1.0 : -1.0));
        audio.right[i] = float((loud ? 0.45 : 0.2) * (std::fmod(t * 330.0 + 0.1, 1.0) < 0.5 ? 1.0 : -1.0));
    }
    return audio;
}

// The level of one channel over [from, to) seconds, in dB.
double levelDb(const ReadBack& back, int channel, double from, double to, double scale = 1.0)
{
    const size_t channels = size_t(back.info.channels);
    const size_t first = size_t(from * back.info.samplerate), last = size_t(to * back.info.samplerate);
    double sum = 0.0;
    for (size_t i = first; i < last && i * channels < back.samples.size(); ++i) {
        const double sample = scale * double(back.samples[i * channels + size_t(channel)]);
        sum += sample * sample;
    }
    return 10.0 * std::log10(sum / double(last - first) + 1e-30);
}

} // namespace

TEST_F(Render, EveryLossyEncodingIsTheModesRenderAtItsGain)
{
    if (!installed("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    writeWav(path("in.wav"), fallingSquares(), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate);
    const char* modes[] = { "--target-lufs -5", "--preset Tuned --target-lufs -5", "--hold --target-lufs -5",
                            "--hold --preset Tuned --target-lufs -4" };
    // Through libsndfile's encoders and FFmpeg's.
    const char* outputs[] = { "out.mp3", "out.ogg", "out.opus", "out.m4a", "out.webm" };
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        const Result plain = run("-q -y " + kB + mode + " --format float --report " + shellWord(path("wav.json")) +
                                 " " + shellWord(path("in.wav")) + " " + shellWord(path("out.wav")));
        ASSERT_EQ(plain.status, 0) << plain.err;
        const std::string wavJson = readText(path("wav.json"));
        const ReadBack wav = readWav(path("out.wav"));
        bool loweredOnce = false;
        for (const char* output : outputs) {
            SCOPED_TRACE(output);
            const Result r = run("-q -y " + kB + mode + " --report " + shellWord(path("r.json")) + " " +
                                 shellWord(path("in.wav")) + " " + shellWord(path(output)));
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string json = readText(path("r.json"));
            ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i " + shellWord(path(output)) +
                                   " -ac 2 -ar 48000 -c:a pcm_f32le " + shellWord(path("decoded.wav")))
                                      .c_str()),
                      0);
            const ReadBack decoded = readWav(path("decoded.wav"));
            // How much lower than the WAV this file was encoded.
            const double lowerDb = jsonValue(json, "gain_db", "target") - jsonValue(wavJson, "gain_db", "target");
            EXPECT_LE(lowerDb, 0.0) << json;
            loweredOnce = loweredOnce || lowerDb < -0.1;
            const double scale = std::pow(10.0, lowerDb / 20.0);
            // Stretches clear of the step and of the encoders' delay and padding.
            for (const double from : { 0.1, 0.6, 1.1, 1.6, 2.1, 3.3, 3.8, 4.3, 4.8, 5.3 }) {
                for (int channel = 0; channel < 2; ++channel) {
                    EXPECT_NEAR(levelDb(decoded, channel, from, from + 0.4), levelDb(wav, channel, from, from + 0.4, scale),
                                0.3)
                        << "channel " << channel << " from " << from << " s";
                }
            }
            const Loudness reference = referenceLoudness(path("decoded.wav"));
            EXPECT_NEAR(jsonValue(json, "integrated_lufs", "output"), reference.integrated, 0.1) << json;
            EXPECT_NEAR(jsonValue(json, "true_peak_dbtp", "output"), reference.truePeak, 0.2) << json;
            // At the target, or held back with the decoded peaks at the
            // ceiling: lowered by about what they passed it (AAC's peaks
            // do not move quite with the gain), not twice that.
            EXPECT_LE(reference.truePeak, -1.0 + 0.1) << json;
            if (json.find("\"held_back_by_ceiling\": true") != std::string::npos)
                EXPECT_GT(reference.truePeak, -1.0 - 1.25) << json;
            else
                EXPECT_NEAR(reference.integrated, jsonValue(json, "lufs", "target"), 0.2) << json;
        }
        // Else the encodings again lower were never made, and nothing here was tried.
        EXPECT_TRUE(loweredOnce);
    }
}

// An album into a lossy container: its one gain goes lower for every track
// while one decodes past the ceiling. By ffmpeg's decoder and libebur128:
// every track keeps the ceiling, the loudest at it, each its input times the
// one gain the report gives (the loudness of the decoded file is the input's
// moved by it), and the report's figures are those of the decoded files.
TEST_F(Render, ALossyAlbumKeepsTheCeilingWithOneGain)
{
    if (!installed("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    mkdir(path("in").c_str(), 0755);
    writeWav(path("in/a.wav"), fallingSquares(), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate);
    // A quieter track, mono, its level rising: the loud one sets the album's peak.
    StereoBuffer quiet(size_t(4 * kRate));
    for (size_t i = 0; i < quiet.frames(); ++i) {
        const double t = double(i) / kRate;
        quiet.left[i] = quiet.right[i] = float((0.05 + 0.05 * t) * (std::fmod(t * 180.0, 1.0) < 0.5 ? 1.0 : -1.0));
    }
    writeWav(path("in/b.wav"), quiet, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate);
    for (const char* ext : { "mp3", "ogg", "m4a" }) {
        SCOPED_TRACE(ext);
        const Result r = run("-q -y " + kB + "--album --hold --target-lufs -2 --ext " + ext + " -o " +
                             shellWord(path("out")) + " --report " + shellWord(path("album.json")) + " " +
                             shellWord(path("in/a.wav")) + " " + shellWord(path("in/b.wav")));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = readText(path("album.json"));
        ASSERT_NE(json.find("\"held_back_by_ceiling\": true"), std::string::npos) << json;
        const double gainDb = jsonValue(json, "gain_db", "album");
        double loudest = -HUGE_VAL;
        for (const char* track : { "a", "b" }) {
            SCOPED_TRACE(track);
            const std::string output = path(std::string("out/") + track + "-leveled." + ext);
            ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i " + shellWord(output) + " -c:a pcm_f32le " +
                                   shellWord(path("decoded.wav")))
                                      .c_str()),
                      0);
            const Loudness decoded = referenceLoudness(path("decoded.wav"));
            const Loudness input = referenceLoudness(path(std::string("in/") + track + ".wav"));
            loudest = std::max(loudest, decoded.truePeak);
            EXPECT_LE(decoded.truePeak, -1.0 + 0.1) << json;
            EXPECT_NEAR(decoded.integrated, input.integrated + gainDb, 0.2) << json;
            // The track's record, found by its output's name.
            const std::string record = json.substr(json.find("\"output_path\": \"" + output + "\""));
            EXPECT_EQ(record.find("\"output_measured\": \"decoded\""), record.find("\"output_measured\": ")) << record;
            EXPECT_NEAR(jsonValue(record, "integrated_lufs", "output"), decoded.integrated, 0.1) << record;
            EXPECT_NEAR(jsonValue(record, "true_peak_dbtp", "output"), decoded.truePeak, 0.2) << record;
        }
        // Lowered by about the overshoot, not further.
        EXPECT_GT(loudest, -1.0 - 1.25) << json;
        std::system(("rm -rf " + shellWord(path("out"))).c_str());
    }
}
