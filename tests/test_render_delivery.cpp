// SPDX-License-Identifier: ISC
// quietan-render's delivery features, through the built binary: the limiter
// of --limit on a loudness target, the figures it reports, the album gain,
// the input's sample encoding kept, the mono rule, the loudest momentary and
// short-term loudness, and -o making its folder.
#include "support/RenderTest.hpp"

#include <cstring>
#include <map>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 44100.0;
// How close to a target the tool counts as on it.
constexpr double kToleranceLu = 0.1;

// Two speakers taking turns, the second 10 dB below the first and both
// falling over the clip, over a noise floor; voiced syllables of a few
// harmonics, each opening with a plosive burst whose peaks stand well above
// the loudness (a peak-to-loudness ratio above 16 dB). The right channel is
// not the left: another mix of the voice and its own noise.
StereoBuffer twoSpeakers(double seconds, double rate = kRate)
{
    const size_t frames = size_t(seconds * rate);
    StereoBuffer audio(frames);
    uint32_t noise = 12345;
    const auto white = [&]() {
        noise = noise * 1664525u + 1013904223u;
        return double(noise >> 8) / double(1u << 24) - 0.5;
    };
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const bool second = std::fmod(t, 6.0) >= 3.0; // turns of 3 s
        const double f0 = second ? 205.0 : 118.0;
        const double speaker = second ? 0.03 : 0.1;
        const double falling = 1.0 - 0.5 * t / seconds;
        const double inSyllable = std::fmod(t, 0.27);
        const double envelope = inSyllable < 0.19 ? std::sin(kPi * inSyllable / 0.19) : 0.0;
        double voice = 0.0;
        for (int h = 1; h <= 6; ++h)
            voice += std::sin(2.0 * kPi * f0 * h * t + h) / h;
        // A plosive: 4 ms of loud noise at the syllable's start, on alternate syllables.
        const bool plosive = inSyllable < 0.004 && int(t / 0.27) % 2 == 0;
        const double burst = plosive ? 9.0 * white() : 0.0;
        const double v = speaker * falling * (envelope * voice + burst);
        audio.left[i] = float(v + 0.0005 * white());
        audio.right[i] = float(0.7 * v + 0.2 * speaker * envelope * std::sin(2.0 * kPi * 3.0 * f0 * t) + 0.0005 * white());
    }
    return audio;
}

// True peak by 8x polyphase interpolation (a Kaiser-windowed sinc of 64 taps
// a phase), independent of the tool's meter: the largest magnitude, in dBTP.
double truePeak8x(const std::vector<float>& interleaved, int channels)
{
    constexpr int kPhases = 8, kHalf = 32;
    const auto bessel0 = [](double x) {
        double sum = 1.0, term = 1.0;
        for (int k = 1; k < 30; ++k) {
            term *= (x / (2.0 * k)) * (x / (2.0 * k));
            sum += term;
        }
        return sum;
    };
    const double beta = 8.0;
    std::vector<std::vector<double>> taps(kPhases, std::vector<double>(2 * kHalf));
    for (int p = 0; p < kPhases; ++p) {
        for (int k = 0; k < 2 * kHalf; ++k) {
            const double x = double(k - kHalf + 1) - double(p) / kPhases; // tap at sample n - x
            const double sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            const double r = x / (kHalf + 1.0);
            const double window = std::fabs(r) < 1.0 ? bessel0(beta * std::sqrt(1.0 - r * r)) / bessel0(beta) : 0.0;
            taps[size_t(p)][size_t(k)] = sinc * window;
        }
    }
    const size_t frames = interleaved.size() / size_t(channels);
    double peak = 0.0;
    for (int c = 0; c < channels; ++c) {
        for (size_t n = 0; n < frames; ++n) {
            peak = std::max(peak, double(std::fabs(interleaved[n * channels + c])));
            for (int p = 1; p < kPhases; ++p) {
                double sum = 0.0;
                for (int k = 0; k < 2 * kHalf; ++k) {
                    const long at = long(n) + (k - kHalf + 1);
                    if (at >= 0 && at < long(frames))
                        sum += taps[size_t(p)][size_t(k)] * interleaved[size_t(at) * channels + c];
                }
                peak = std::max(peak, std::fabs(sum));
            }
        }
    }
    return 20.0 * std::log10(peak);
}

// The lag, within +-range frames, at which the output's left channel best matches the input's.
long bestLag(const std::vector<float>& in, const std::vector<float>& out, int channels, long range)
{
    const long frames = long(std::min(in.size(), out.size()) / size_t(channels));
    long best = 0;
    double bestSum = -HUGE_VAL;
    for (long lag = -range; lag <= range; ++lag) {
        double sum = 0.0;
        for (long n = std::max(0L, -lag); n < frames && n + lag < frames; ++n)
            sum += double(in[size_t(n) * channels]) * double(out[size_t(n + lag) * channels]);
        if (sum > bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    return best;
}


} // namespace

class RenderDelivery : public Render
{
protected:
    std::string analyze(const std::string& file, const std::string& options = "")
    {
        const std::string report = path("analysis.json");
        unlink(report.c_str());
        const Result r = run(bundle() + options + "--analyze -q --report " + shellWord(report) + " " + shellWord(file));
        EXPECT_EQ(r.status, 0) << r.err;
        return readText(report);
    }
    std::string bundle() const { return "--bundle " + shellWord(kBundle) + " "; }
};

TEST_F(RenderDelivery, TheFixtureIsHardToLevel)
{
    writeWav(path("talk.wav"), twoSpeakers(20.0), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const ReadBack in = readWav(path("talk.wav"));
    const std::string json = analyze(path("talk.wav"));
    const double loudness = jsonValue(json, "integrated_lufs", "input");
    EXPECT_GT(truePeak8x(in.samples, 2) - loudness, 16.0) << json;
    EXPECT_LT(loudness, -17.0) << "the target is above the input";
}

// --hold --target-lufs -16 --limit lands on the target under the ceiling, in
// WAV and in MP3 as decoded, lined up with the input and as long as it.
TEST_F(RenderDelivery, LimitedTargetLandsOnItUnderTheCeiling)
{
    writeWav(path("talk.wav"), twoSpeakers(20.0), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const ReadBack in = readWav(path("talk.wav"));
    struct Case {
        const char* output;
        bool lossy;
    };
    for (const Case& c : { Case{ "out.wav", false }, Case{ "out.mp3", true } }) {
        SCOPED_TRACE(c.output);
        const Result r = run(bundle() + "-y --hold --target-lufs -16 --limit --report " + shellWord(path("r.json")) + " " +
                             shellWord(path("talk.wav")) + " " + shellWord(path(c.output)));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string report = readText(path("r.json"));
        const ReadBack out = readWav(path(c.output));
        ASSERT_EQ(out.info.channels, 2);
        const std::string decoded = analyze(path(c.output));
        EXPECT_NEAR(jsonValue(decoded, "integrated_lufs", "input"), -16.0, 0.2) << decoded;
        EXPECT_LE(truePeak8x(out.samples, 2), -1.0);
        EXPECT_LT(jsonValue(report, "largest_reduction_db", "limiter"), -0.5) << report;
        EXPECT_GT(jsonValue(report, "seconds_limited", "limiter"), 0.0) << report;
        EXPECT_NE(report.find("\"plugin\": \"http://gareus.org/oss/lv2/dpl#stereo\""), std::string::npos) << report;
        EXPECT_NE(r.out.find("limiter             x42-dpl"), std::string::npos) << r.out;
        if (!c.lossy) {
            EXPECT_EQ(out.info.frames, in.info.frames) << "exactly as long as the input";
            EXPECT_EQ(bestLag(in.samples, out.samples, 2, 300), 0) << "sample-aligned with the input";
        }
        unlink(path(c.output).c_str());
    }
}

// Every way through the limiter keeps the output under the ceiling, lined up
// with the input and as long as it: live or held, mono or stereo, with or
// without a target, into a file or a pipe.
TEST_F(RenderDelivery, TheLimiterKeepsTheCeilingInEveryMode)
{
    StereoBuffer loud = twoSpeakers(8.0);
    for (size_t i = 0; i < loud.frames(); ++i) {
        loud.left[i] *= 4.0f; // peaks past full scale, in float
        loud.right[i] *= 3.0f;
    }
    writeWav(path("loud.wav"), loud, 2);
    writeWav(path("loud-mono.wav"), loud, 1);
    struct Case {
        const char* name;
        const char* input;
        const char* arguments;
        double ceiling;
        double target; // NaN: none
    };
    const Case cases[] = {
        { "live, no target", "loud.wav", "--limit", -1.0, NAN },
        { "live, a lower ceiling", "loud.wav", "--limit --ceiling -3", -3.0, NAN },
        { "live with a target", "loud.wav", "--preset Tuned --target-lufs -14 --limit", -1.0, -14.0 },
        { "held, mono", "loud-mono.wav", "--hold --target-lufs -16 --limit", -1.0, -16.0 },
        { "held, mono as one channel", "loud-mono.wav", "--mono single --hold --target-lufs -16 --limit", -1.0, -16.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadBack in = readWav(path(c.input));
        const Result r = run(bundle() + "-y " + c.arguments + " " + shellWord(path(c.input)) + " " + shellWord(path("out.wav")));
        ASSERT_EQ(r.status, 0) << r.err;
        const ReadBack out = readWav(path("out.wav"));
        EXPECT_EQ(out.info.channels, in.info.channels);
        EXPECT_EQ(out.info.frames, in.info.frames);
        EXPECT_EQ(bestLag(in.samples, out.samples, in.info.channels, 300), 0);
        EXPECT_LE(truePeak8x(out.samples, out.info.channels), c.ceiling + 0.05) << r.out;
        if (!std::isnan(c.target)) {
            const std::string decoded =
                analyze(path("out.wav"), std::strstr(c.arguments, "single") != nullptr ? "--mono single " : "");
            EXPECT_NEAR(jsonValue(decoded, "integrated_lufs", "input"), c.target, 0.2) << decoded;
        }
        if (in.info.channels == 1) {
            EXPECT_NE(r.out.find(std::strstr(c.arguments, "single") ? "measured as one channel" : "measured as dual mono"),
                      std::string::npos) << r.out;
        }
    }
    // Into a pipe, the renders before the last write nothing: the stream is
    // the file's audio, the render kept made once more and counted.
    for (const char* arguments : { "--limit ", "--hold --target-lufs -9 --limit ", "--target-lufs -8 --limit " }) {
        SCOPED_TRACE(arguments);
        unlink(path("file.json").c_str());
        unlink(path("piped.json").c_str());
        const Result file = run(bundle() + "-y " + arguments + "--report " + shellWord(path("file.json")) + " " +
                                shellWord(path("loud.wav")) + " " + shellWord(path("file.au")));
        ASSERT_TRUE(file.status == 0 || file.status == 4) << file.err; // a target missed under the ceiling: 4
        const int stream = std::system(("'" + kTool + "' " + bundle() + arguments + "--report " +
                                        shellWord(path("piped.json")) + " " + shellWord(path("loud.wav")) + " - > " +
                                        shellWord(path("piped.au")) + " 2>/dev/null")
                                           .c_str());
        EXPECT_EQ(WIFEXITED(stream) ? WEXITSTATUS(stream) : -1, file.status);
        const ReadBack a = readWav(path("file.au")), b = readWav(path("piped.au"));
        EXPECT_EQ(a.samples, b.samples);
        EXPECT_FALSE(a.samples.empty());
        const double renders = jsonValue(readText(path("file.json")), "renders");
        EXPECT_EQ(jsonValue(readText(path("piped.json")), "renders"), renders + 1.0);
        EXPECT_LE(renders, 5.0);
    }
}

// The limiter's segments (65536 frames, each instance hearing the 8192
// before its own) put together are one instance of it run from the start
// over the whole file: held to x42's limiter run so by lv2file, a host of its
// own, sample for sample within -100 dBFS. Bursts of a low tone (whose true
// peak the limiter's detection and the tool's meter read alike, so that the
// first render keeps the ceiling at its threshold) sit where a segment's
// seams would show: across each boundary, just before it (the gain still
// recovering as the next segment starts), and just after it (inside the
// latency's worth the segment before must see); the channels apart.
TEST_F(RenderDelivery, TheLimitersSegmentsAreOneInstanceRunFromTheStart)
{
    if (std::system("command -v lv2file >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "lv2file is not installed";
    const double rate = 48000.0;
    const size_t frames = 200000;
    StereoBuffer in(frames);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        in.left[i] = float(0.05 * std::sin(2.0 * kPi * 220.0 * t) + 0.02 * std::sin(2.0 * kPi * 71.0 * t));
        in.right[i] = float(0.03 * std::sin(2.0 * kPi * 330.0 * t + 0.3) - 0.02 * std::sin(2.0 * kPi * 93.0 * t));
    }
    struct Burst {
        size_t at;
        float left, right;
    };
    const Burst bursts[] = {
        { 65536 - 600, 2.5f, 0.4f },   // across the first boundary
        { 65536 - 2400, 0.3f, -2.0f }, // ended just before it
        { 131072 - 1200, 1.8f, 1.1f }, // ended just before the second
        { 131072 + 20, -2.2f, 0.6f },  // just after it
        { 131072 + 3000, 0.5f, 1.9f },
    };
    const size_t length = 960; // 20 ms of a 100 Hz tone under a sine window
    for (const Burst& b : bursts) {
        for (size_t k = 0; k < length; ++k) {
            const double window = std::sin(kPi * double(k) / double(length));
            const double tone = std::sin(2.0 * kPi * 100.0 * double(k) / rate);
            in.left[b.at + k] += float(b.left * window * tone);
            in.right[b.at + k] += float(b.right * window * tone);
        }
    }
    writeWav(path("in.wav"), in, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, int(rate));
    // Listen off, Init's controls: the leveler passes the audio as it is, and the limiter has it as written.
    const Result r = run(bundle() + "-q --preset Init --set listen=0 --limit --format float --report " +
                         shellWord(path("r.json")) + " " + shellWord(path("in.wav")) + " " + shellWord(path("out.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = readText(path("r.json"));
    EXPECT_LT(jsonValue(json, "largest_reduction_db", "limiter"), -6.0) << "the bursts are limited\n" << json;
    const long latency = long(jsonValue(json, "latency_frames", "limiter"));
    ASSERT_GT(latency, 0) << json;
    const ReadBack tool = readWav(path("out.wav"));
    ASSERT_EQ(tool.info.frames, sf_count_t(frames));

    // The largest difference from one instance at a threshold; lv2file leaves
    // the latency in: its frame n + latency is the tool's frame n.
    size_t lastAt = 0, worstAt = 0;
    const auto difference = [&](double threshold) {
        char value[64];
        std::snprintf(value, sizeof(value), "%.9g", threshold);
        unlink(path("host.wav").c_str());
        const std::string host = "lv2file --ignore-clipping -b 1024 -p enable:1 -p gain:0 -p truepeak:1 -p threshold:" +
                                 std::string(value) + " -i " + shellWord(path("in.wav")) + " -o " +
                                 shellWord(path("host.wav")) + " http://gareus.org/oss/lv2/dpl#stereo >/dev/null 2>&1";
        if (std::system(host.c_str()) != 0)
            return HUGE_VAL;
        const ReadBack single = readWav(path("host.wav"));
        if (single.info.frames != sf_count_t(frames))
            return HUGE_VAL;
        double worst = 0.0;
        for (size_t n = 0; n + size_t(latency) < frames; ++n) {
            for (size_t c = 0; c < 2; ++c) {
                const double d =
                    std::fabs(double(tool.samples[2 * n + c]) - double(single.samples[2 * (n + size_t(latency)) + c]));
                if (d > worst) {
                    worst = d;
                    lastAt = n;
                }
            }
        }
        return worst;
    };
    // The report gives the threshold to a thousandth of a dB: the one the
    // renders took is found within it, where one instance comes closest.
    const double reported = jsonValue(json, "threshold_db", "limiter");
    double low = reported - 0.0006, high = reported + 0.0006;
    double worst = HUGE_VAL;
    const auto tried = [&](double threshold) {
        const double d = difference(threshold);
        if (d < worst) {
            worst = d;
            worstAt = lastAt;
        }
        return d;
    };
    ASSERT_NE(tried(reported), HUGE_VAL) << "lv2file wrote no complete file";
    for (int i = 0; i < 24 && worst >= 1e-5; ++i) {
        const double a = low + (high - low) / 3.0, b = high - (high - low) / 3.0;
        const double da = tried(a), db = tried(b);
        (da < db ? high : low) = da < db ? b : a;
    }
    EXPECT_LT(20.0 * std::log10(worst + 1e-30), -100.0) << "at frame " << worstAt << "\n" << json;
}

// Material no gain brings to a target under the ceiling, and a step, at 44.1
// and 48 kHz: whatever the limiter is driven into, the output keeps the
// ceiling by an 8x true peak of the test's own, and the run ends on target
// (0) or says by how much it missed, in its code (4) and its JSON.
TEST_F(RenderDelivery, TheCeilingHoldsOnMaterialThatDefiesTheTarget)
{
    struct Case {
        const char* what;
        double target;
        bool reachable;
    };
    const Case cases[] = {
        { "dc", -16.0, false },
        { "impulses", -16.0, false },
        { "clicks", -16.0, false },
        { "step", -16.0, true },
        { "speech", -4.0, false },
    };
    for (const int rate : { 8000, 44100, 48000, 192000 }) {
        const size_t frames = size_t(rate) * 6;
        StereoBuffer dc(frames), impulses(frames), clicks(frames);
        for (size_t i = 0; i < frames; ++i) {
            dc.left[i] = 0.95f;
            dc.right[i] = 0.6f;
            // One sample in each channel twice a second, the right a quarter second later.
            impulses.left[i] = i % size_t(rate / 2) == 0 ? 0.9f : 0.0f;
            impulses.right[i] = i % size_t(rate / 2) == size_t(rate / 4) ? 0.7f : 0.0f;
            // 120 beats a minute: 10 ms of a decaying 2 kHz tone, the right lower.
            const size_t at = i % size_t(rate / 2);
            const double tick = at < size_t(rate / 100) ? 0.8 * std::exp(-double(at) / 100.0) *
                                                               std::sin(2.0 * kPi * 2000.0 * double(at) / rate)
                                                        : 0.0;
            clicks.left[i] = float(tick);
            clicks.right[i] = float(0.6 * tick);
        }
        writeWav(path("dc.wav"), dc, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate);
        writeWav(path("impulses.wav"), impulses, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate);
        writeWav(path("clicks.wav"), clicks, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate);
        writeWav(path("step.wav"), steppedSquares(frames, rate, frames * 5 / 6), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate);
        writeWav(path("speech.wav"), twoSpeakers(6.0, rate), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(rate));
            char target[16];
            std::snprintf(target, sizeof(target), "%g", c.target);
            const Result r = run(bundle() + "-y --limit --target-lufs " + target + " --report " + shellWord(path("r.json")) +
                                 " " + shellWord(path(std::string(c.what) + ".wav")) +
                                 " " + shellWord(path("out.wav")));
            const std::string json = readText(path("r.json"));
            ASSERT_EQ(r.status, c.reachable ? 0 : 4) << r.err << json;
            const ReadBack out = readWav(path("out.wav"));
            ASSERT_EQ(out.info.frames, sf_count_t(frames));
            EXPECT_LE(truePeak8x(out.samples, 2), -1.0 + 0.1) << json;
            // What the JSON says of the target is what the output measures.
            const double lufs = jsonValue(analyze(path("out.wav")), "integrated_lufs", "input");
            const double miss = jsonValue(json, "target_miss_lu");
            EXPECT_NEAR(miss, lufs - c.target, 0.05) << json;
            EXPECT_NE(json.find(c.reachable ? "\"target_reached\": true" : "\"target_reached\": false"), std::string::npos)
                << json;
            if (!c.reachable) {
                EXPECT_LT(miss, -kToleranceLu) << json;
                EXPECT_NE(r.err.find("off the target of " + std::string(target) + ".00 LUFS by "), std::string::npos) << r.err;
                EXPECT_GE(jsonValue(json, "largest_reduction_db", "limiter"), -24.0 - 0.5) << "no deeper than its bound";
            }
            EXPECT_LE(jsonValue(json, "renders", "limiter"), 5.0) << json;
        }
    }
    // Two files, one off target: the batch exits 4, its table marks the
    // file MISSED, its log lines say which reached the target.
    const Result batch = run(bundle() + "-y --limit --target-lufs -16 --log " + shellWord(path("batch.log")) + " -o " +
                             shellWord(path("out")) + " " + shellWord(path("speech.wav")) + " " + shellWord(path("dc.wav")));
    EXPECT_EQ(batch.status, 4) << batch.err;
    const std::string log = readText(path("batch.log"));
    EXPECT_NE(log.find("\"target_reached\": false"), std::string::npos) << log;
    EXPECT_NE(log.find("\"target_reached\": true"), std::string::npos) << log;
    EXPECT_NE(batch.out.find("MISSED"), std::string::npos) << batch.out;
    EXPECT_NE(batch.out.find("1 MISSED their target"), std::string::npos) << batch.out;
    // A failed file in the same batch goes before it: 1.
    const Result failed = run(bundle() + "-y --limit --target-lufs -16 -o " + shellWord(path("out")) + " " +
                              shellWord(path("dc.wav")) + " " + shellWord(path("missing.wav")));
    EXPECT_EQ(failed.status, 1) << failed.err;
    // Without --limit the target is not promised: the shortfall is told, the code stays 0.
    const Result unlimited = run(bundle() + "-y --target-lufs -16 --report " + shellWord(path("u.json")) + " " +
                                 shellWord(path("dc.wav")) + " " + shellWord(path("out.wav")));
    EXPECT_EQ(unlimited.status, 0) << unlimited.err;
    EXPECT_NE(readText(path("u.json")).find("\"target_reached\": false"), std::string::npos);
}

// The first limited render's gain comes from the held gain: a loud clipped
// master takes one render, the demo clip at most two.
TEST_F(RenderDelivery, HeldAndLimitedTakesOneRenderWhereTheLimiterHasLittleToDo)
{
    // Pink noise (Kellet's filter of white) at -9 dBFS RMS, hard-clipped into 16 bits; the right channel its own.
    const size_t frames = 48000 * 8;
    StereoBuffer pink(frames);
    uint32_t noise = 99;
    double b[2][3] = {};
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double white = double(noise >> 8) / double(1u << 24) - 0.5;
            b[c][0] = 0.99765 * b[c][0] + white * 0.0990460;
            b[c][1] = 0.96300 * b[c][1] + white * 0.2965164;
            b[c][2] = 0.57000 * b[c][2] + white * 1.0526913;
            (c == 0 ? pink.left : pink.right)[i] = float(b[c][0] + b[c][1] + b[c][2] + white * 0.1848);
        }
    }
    double power = 0.0;
    for (size_t i = 0; i < frames; ++i)
        power += double(pink.left[i]) * pink.left[i] + double(pink.right[i]) * pink.right[i];
    const float scale = float(std::pow(10.0, -9.0 / 20.0) / std::sqrt(power / double(2 * frames)));
    for (size_t i = 0; i < frames; ++i) {
        pink.left[i] *= scale;
        pink.right[i] *= scale;
    }
    writeWav(path("master.wav"), pink, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
    ASSERT_EQ(std::system(("'" + std::string(QUIETAN_DEMO_CLIP) + "' " + shellWord(path("demo.wav")) + " >/dev/null").c_str()), 0);
    // A square wave of 200 Hz at -20 dBFS (the right channel its negative)
    // asked for 0 LUFS: the limiter takes each dB of drive off its flat top,
    // so its loudness hardly rises; two renders tell that, and the miss is
    // said (exit 4).
    StereoBuffer square(48000 * 5);
    for (size_t i = 0; i < square.frames(); ++i) {
        square.left[i] = (i / 120) % 2 == 0 ? 0.1f : -0.1f;
        square.right[i] = -square.left[i];
    }
    writeWav(path("square.wav"), square, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000);
    struct Case {
        const char* input;
        int mostRenders;
        const char* target;
        int status;
    };
    for (const Case& c : { Case{ "master.wav", 1, "-16", 0 }, Case{ "demo.wav", 2, "-16", 0 }, Case{ "square.wav", 2, "0", 4 } }) {
        SCOPED_TRACE(c.input);
        const Result r = run(bundle() + "-y --hold --target-lufs " + c.target + " --limit --report " +
                             shellWord(path("r.json")) + " " + shellWord(path(c.input)) + " " + shellWord(path("out.wav")));
        ASSERT_EQ(r.status, c.status) << r.err;
        const std::string json = readText(path("r.json"));
        EXPECT_GE(jsonValue(json, "renders", "limiter"), 1.0) << json;
        EXPECT_LE(jsonValue(json, "renders", "limiter"), double(c.mostRenders)) << json;
        if (c.status == 0) {
            EXPECT_NEAR(jsonValue(analyze(path("out.wav")), "integrated_lufs", "input"), -16.0, kToleranceLu) << json;
        }
        EXPECT_LE(truePeak8x(readWav(path("out.wav")).samples, 2), -1.0 + 0.1);
    }
}

// The command line: the limiter where it cannot work is refused before any audio.
TEST_F(RenderDelivery, LimiterArgumentsAndAMissingLimiter)
{
    writeWav(path("talk.wav"), twoSpeakers(2.0), 2);
    struct Case {
        const char* arguments;
        const char* prefix;
        int status;
        const char* message;
    };
    const Case cases[] = {
        { "--analyze --limit", "", 2, "--limit shapes the output, and --analyze writes none" },
        { "--limit --ceiling -12", "", 2, "--limit reaches a ceiling from -9 to 0 dBTP" },
        { "--ceiling -2", "", 2, "--ceiling is the true-peak ceiling of --target-lufs or --limit" },
        { "--limit", "LV2_PATH=/nonexistent ", 1, "install x42-plugins" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Result r = run(bundle() + c.arguments + " " + shellWord(path("talk.wav")) + " " + shellWord(path("out.wav")),
                             c.prefix);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(files(), std::vector<std::string>{ "talk.wav" });
    }
}

// The limiter checked as any input: a stand-in under its URI that puts out
// NaN, reports a latency of a billion frames or lacks a control fails the
// run with one line naming it, and nothing is written; the stand-in as it
// should be passes.
TEST_F(RenderDelivery, TheLimiterIsCheckedAsAnyInput)
{
    writeWav(path("talk.wav"), twoSpeakers(2.0), 2);
    const auto bundleOf = [&](const std::string& name, bool threshold) {
        // LV2_PATH names the folder of bundles: this one alone.
        const std::string folder = path(name) + "/fake.lv2";
        mkdir(path(name).c_str(), 0755);
        mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/manifest.ttl")
            << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
               "<http://gareus.org/oss/lv2/dpl#stereo> a lv2:Plugin ; lv2:binary <file://" QUIETAN_FAKE_LIMITER "> ;\n"
               "  rdfs:seeAlso <fake.ttl> .\n";
        const auto control = [](int index, const char* symbol, float low, float high, float def) {
            return "[ a lv2:InputPort, lv2:ControlPort ; lv2:index " + std::to_string(index) + " ; lv2:symbol \"" + symbol +
                   "\" ; lv2:name \"" + symbol + "\" ; lv2:minimum " + std::to_string(low) + " ; lv2:maximum " +
                   std::to_string(high) + " ; lv2:default " + std::to_string(def) + " ]";
        };
        std::ofstream(folder + "/fake.ttl")
            << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
               "<http://gareus.org/oss/lv2/dpl#stereo> a lv2:Plugin ; doap:name \"Fake Limiter\" ;\n  lv2:port "
               "[ a lv2:InputPort, lv2:AudioPort ; lv2:index 0 ; lv2:symbol \"in_l\" ; lv2:name \"L\" ] , "
               "[ a lv2:InputPort, lv2:AudioPort ; lv2:index 1 ; lv2:symbol \"in_r\" ; lv2:name \"R\" ] , "
               "[ a lv2:OutputPort, lv2:AudioPort ; lv2:index 2 ; lv2:symbol \"out_l\" ; lv2:name \"L\" ] , "
               "[ a lv2:OutputPort, lv2:AudioPort ; lv2:index 3 ; lv2:symbol \"out_r\" ; lv2:name \"R\" ] , "
            << control(4, "enable", 0, 1, 1) << " , "
            << (threshold ? control(5, "threshold", -10, 0, -1) : control(5, "ceiling", -10, 0, -1)) << " , "
            << control(6, "gain", -10, 30, 0) << " , " << control(7, "truepeak", 0, 1, 0) << " , "
            << "[ a lv2:OutputPort, lv2:ControlPort ; lv2:index 8 ; lv2:symbol \"latency\" ; lv2:name \"Latency\" ; "
               "lv2:portProperty lv2:reportsLatency ] .\n";
        return "LV2_PATH=" + shellWord(path(name)) + " ";
    };
    const std::string whole = bundleOf("whole", true), lacking = bundleOf("lacking", false);
    struct Case {
        const char* what;
        std::string prefix;
        int status;
        const char* message;
    };
    const Case cases[] = {
        { "NaN out", whole + "QUIETAN_FAKE_LIMITER=nan ", 1, "Fake Limiter (http://gareus.org/oss/lv2/dpl#stereo) put out a sample that is NaN" },
        { "a billion frames late", whole + "QUIETAN_FAKE_LIMITER=latency ", 1, "reports a latency of 1e+09 frames, more than a second" },
        { "no threshold", lacking, 1, "has no control 'threshold' that takes -10 to 0" },
        { "as it should be", whole, 0, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = run(bundle() + "-y -q --limit " + shellWord(path("talk.wav")) + " " + shellWord(path("out.wav")), c.prefix);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 0 ? 0 : 1) << r.err;
        struct stat info;
        EXPECT_EQ(::stat(path("out.wav").c_str(), &info) == 0, c.status == 0);
        unlink(path("out.wav").c_str());
    }
}

// A user's preset, in a bundle of its own on LV2_PATH, sets the controls
// whatever kind of number its Turtle literals are (an integer, a decimal, a
// double, a boolean for the switch): each one, the shipped Tuned preset's
// values written another way, levels the file to the same samples as Tuned.
TEST_F(RenderDelivery, AUserPresetIsAppliedWhateverKindOfNumberItHolds)
{
    writeWav(path("talk.wav"), twoSpeakers(2.0), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const Result tuned = run(bundle() + "-q --preset Tuned " + shellWord(path("talk.wav")) + " " + shellWord(path("tuned.wav")));
    ASSERT_EQ(tuned.status, 0) << tuned.err;
    const std::vector<float> expected = readWav(path("tuned.wav")).samples;
    struct Case {
        const char* name;
        const char* pregain;
        const char* thresholdPeak;
        const char* thresholdRms;
        const char* listen;
    };
    const Case cases[] = {
        { "integers", "6", "-4", "-18", "1" },
        { "decimals", "6.0", "-4.0", "-18.0", "1.0" },
        { "doubles", "6e0", "-4E0", "-1.8e1", "1e0" },
        { "mixed", "+6", "-4.00", "-18", "true" },
    };
    const std::string lv2Folder = kBundle.substr(0, kBundle.rfind('/'));
    mkdir(path("user").c_str(), 0755);
    mkdir(path("user/mine.lv2").c_str(), 0755);
    std::ofstream manifest(path("user/mine.lv2/manifest.ttl"));
    manifest << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
    for (const Case& c : cases) {
        manifest << "<urn:example:mine#" << c.name << "> a pset:Preset ; lv2:appliesTo <urn:korvane:quietan> ;\n"
                 << "  rdfs:label \"" << c.name << "\" ;\n  lv2:port [ lv2:symbol \"pregain\" ; pset:value " << c.pregain
                 << " ] , [ lv2:symbol \"threshold_peak\" ; pset:value " << c.thresholdPeak
                 << " ] , [ lv2:symbol \"threshold_rms\" ; pset:value " << c.thresholdRms
                 << " ] , [ lv2:symbol \"listen\" ; pset:value " << c.listen << " ] .\n";
    }
    // A value in words is no number: refused, never skipped for the default.
    manifest << "<urn:example:mine#worded> a pset:Preset ; lv2:appliesTo <urn:korvane:quietan> ;\n"
                "  rdfs:label \"worded\" ;\n  lv2:port [ lv2:symbol \"pregain\" ; pset:value \"6 dB\" ] .\n";
    manifest.close();
    const std::string prefix = "LV2_PATH=" + shellWord(path("user") + ":" + lv2Folder) + " ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uri = std::string("urn:example:mine#") + c.name;
        const Result r = run("-q -y --preset " + shellWord(uri) + " --report " + shellWord(path("r.json")) + " " +
                                 shellWord(path("talk.wav")) + " " + shellWord(path("out.wav")),
                             prefix);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = readText(path("r.json"));
        EXPECT_NE(json.find("\"preset\": \"" + uri + "\""), std::string::npos) << json;
        EXPECT_DOUBLE_EQ(jsonValue(json, "pregain", "controls"), 6.0) << json;
        EXPECT_DOUBLE_EQ(jsonValue(json, "threshold_rms", "controls"), -18.0) << json;
        const std::vector<float> written = readWav(path("out.wav")).samples;
        ASSERT_EQ(written.size(), expected.size());
        EXPECT_EQ(std::memcmp(written.data(), expected.data(), written.size() * sizeof(float)), 0)
            << "not leveled as Tuned levels it";
    }
    const Result worded = run("-q -y --preset urn:example:mine#worded " + shellWord(path("talk.wav")) + " " +
                                  shellWord(path("worded.wav")),
                              prefix);
    EXPECT_EQ(worded.status, 2) << worded.err;
    EXPECT_NE(worded.err.find("holds a value of a type this host does not read"), std::string::npos) << worded.err;
    EXPECT_NE(access(path("worded.wav").c_str(), F_OK), 0);
}

// -o DIR makes a missing folder, in a folder that exists, and takes it away
// again when the run puts nothing in it.
TEST_F(RenderDelivery, OutputFolderIsMadeAndNothingHalfMadeStays)
{
    writeWav(path("a.wav"), twoSpeakers(1.0), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    struct Case {
        const char* folder;
        const char* inputs;
        int status;
        bool stays;
        const char* message;
    };
    const Case cases[] = {
        { "made", "a.wav", 0, true, "" },
        { "made-then-failed", "missing.wav", 1, false, "missing.wav" },
        { "deep/er", "a.wav", 1, false, "cannot make the folder -o" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const Result r = run(bundle() + "-q -o " + shellWord(path(c.folder)) + " " + shellWord(path(c.inputs)));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        struct stat info;
        EXPECT_EQ(::stat(path(c.folder).c_str(), &info) == 0, c.stays);
        if (c.stays) {
            const ReadBack out = readWav(path(std::string(c.folder) + "/a-leveled.wav"));
            EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16) << "the input's encoding kept";
        }
    }
    EXPECT_EQ(files(), (std::vector<std::string>{ "a.wav", "made" }));
}

// On a terminal the bar names each pass and counts the audio once: its last
// speed times its time is the length of the audio, whatever the passes.
TEST_F(RenderDelivery, TheProgressBarNamesThePassAndCountsTheAudioOnce)
{
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script (util-linux) is not installed";
    writeWav(path("long.wav"), twoSpeakers(240.0), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string command = "'" + kTool + "' " + bundle() + "--target-lufs -16 --limit " +
                                shellWord(path("long.wav")) + " " + shellWord(path("out.wav")) + " >/dev/null";
    // A command on a terminal of script's: what it drew there.
    const auto onTerminal = [&](const std::string& line, const std::string& name) {
        (void)run("", "script -qc " + shellWord(line) + " " + shellWord(path(name)) + " >/dev/null; true; ");
        return readText(path(name));
    };
    const std::string tty = onTerminal(command, "tty.txt");
    EXPECT_NE(tty.find("target ["), std::string::npos) << tty;
    EXPECT_NE(tty.find("limit  ["), std::string::npos) << tty;
    EXPECT_NE(tty.find(" s left"), std::string::npos) << tty;
    // Every bar drawn at work past its first percent says the time left.
    std::istringstream drawn(tty);
    for (std::string bar; std::getline(drawn, bar, '\r');) {
        double percent = 0.0;
        const size_t close = bar.find("] ");
        if (close == std::string::npos || bar.compare(0, 4, "done") == 0 ||
            std::sscanf(bar.c_str() + close + 1, " %lf%%", &percent) != 1)
            continue;
        if (percent >= 2.0) {
            EXPECT_NE(bar.find(" s left"), std::string::npos) << bar;
        }
    }
    const size_t done = tty.rfind("done   [");
    ASSERT_NE(done, std::string::npos) << tty;
    double seconds = 0.0, speed = 0.0;
    ASSERT_EQ(std::sscanf(tty.c_str() + tty.find("]", done) + 1, " %*f%% %lf s %lfx", &seconds, &speed), 2) << tty.substr(done);
    // The bar prints tenths of a second: half of one, times the speed, is its rounding.
    EXPECT_NEAR(seconds * speed, 240.0, 240.0 * 0.1 + 0.05 * speed) << tty.substr(done);
    // A search that ends before the renders it might have made (here at its
    // first: the limiter has nothing to do) is done all the same.
    const std::string quiet = "'" + kTool + "' " + bundle() + "--hold --target-lufs -30 --limit " +
                              shellWord(path("long.wav")) + " " + shellWord(path("quiet.wav")) + " >/dev/null";
    const std::string quietTty = onTerminal(quiet, "quiet.txt");
    const size_t quietDone = quietTty.rfind("done   [");
    ASSERT_NE(quietDone, std::string::npos) << quietTty;
    double whole = 0.0;
    ASSERT_EQ(std::sscanf(quietTty.c_str() + quietTty.find("]", quietDone) + 1, " %lf%%", &whole), 1);
    EXPECT_EQ(whole, 100.0) << quietTty.substr(quietDone);
    // A run that fails is not done: its bar ends where it stood.
    const std::string bytes = readText(path("long.wav"));
    std::ofstream(path("cut.wav"), std::ios::binary) << bytes.substr(0, bytes.size() / 3);
    const std::string failing = "'" + kTool + "' " + bundle() + "-y " + shellWord(path("cut.wav")) + " " +
                                shellWord(path("cut-out.wav")) + " >/dev/null";
    const std::string failedTty = onTerminal(failing, "failed.txt");
    const size_t failedDone = failedTty.rfind("done   [");
    ASSERT_NE(failedDone, std::string::npos) << failedTty;
    double reached = 100.0;
    ASSERT_EQ(std::sscanf(failedTty.c_str() + failedTty.find("]", failedDone) + 1, " %lf%%", &reached), 1);
    EXPECT_LT(reached, 100.0) << failedTty.substr(failedDone);

    // Paced by a slow reader of its output, a run long enough for the time
    // left to tell: each bar's is the time so far over the share done, times
    // the share still to do, within what the figures' rounding allows.
    writeWav(path("paced.wav"), twoSpeakers(30.0), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string paced = "'" + kTool + "' " + bundle() + shellWord(path("paced.wav")) +
                              " - | python3 -c \"import sys, time\nwhile sys.stdin.buffer.read(88200): time.sleep(0.02)\"";
    const std::string pacedTty = onTerminal(paced, "paced.txt");
    std::istringstream pacedBars(pacedTty);
    size_t told = 0;
    for (std::string bar; std::getline(pacedBars, bar, '\r');) {
        double percent = 0.0, elapsed = 0.0, left = 0.0;
        const size_t close = bar.find("] ");
        if (close == std::string::npos || bar.compare(0, 6, "render") != 0 ||
            std::sscanf(bar.c_str() + close + 1, " %lf%% %lf s, %lf s left", &percent, &elapsed, &left) != 3 ||
            percent < 5.0)
            continue;
        // Percent to the unit, seconds so far to the tenth, left to the second.
        const auto leftAt = [](double p, double e) { return e * (100.0 - p) / p; };
        const double lowest = leftAt(percent + 0.5, std::max(0.0, elapsed - 0.05)) - 0.5;
        const double highest = leftAt(percent - 0.5, elapsed + 0.05) + 0.5;
        EXPECT_GE(left, lowest) << bar;
        EXPECT_LE(left, highest) << bar;
        told += left >= 1.0;
    }
    EXPECT_GT(told, 3u) << "the paced run was too quick to show a time left: " << pacedTty;

    // An album found by -r: the bar counts the files found, not the folder named.
    mkdir(path("tracks").c_str(), 0755);
    // Long enough that the bar's tenths of a second hardly round its figure.
    writeWav(path("tracks/a.wav"), twoSpeakers(180.0), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeWav(path("tracks/b.wav"), twoSpeakers(120.0), 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string album = "'" + kTool + "' " + bundle() + "--album --hold --target-lufs -16 -r -o " +
                              shellWord(path("leveled")) + " " + shellWord(path("tracks")) + " >/dev/null";
    const std::string albumTty = onTerminal(album, "album.txt");
    const size_t first = albumTty.find("] ");
    ASSERT_NE(first, std::string::npos) << albumTty;
    double percent = 100.0;
    ASSERT_EQ(std::sscanf(albumTty.c_str() + first + 1, " %lf%%", &percent), 1) << albumTty;
    EXPECT_LT(percent, 100.0) << "the bar is not full from the start";
    const size_t albumDone = albumTty.rfind("done   [");
    ASSERT_NE(albumDone, std::string::npos) << albumTty;
    ASSERT_EQ(std::sscanf(albumTty.c_str() + albumTty.find("]", albumDone) + 1, " %*f%% %lf s %lfx", &seconds, &speed), 2)
        << albumTty.substr(albumDone);
    EXPECT_NEAR(seconds * speed, 300.0, 300.0 * 0.1 + 0.05 * speed) << albumTty.substr(albumDone);
}

// --album: three files of different loudness, one falling and one with its
// channels apart, get one and the same constant gain, worked out over the
// set; on their own each gets its own.
TEST_F(RenderDelivery, AlbumGainIsOneConstantGainForTheWholeBatch)
{
    const float levels[] = { 1.0f, 0.25f, 0.06f };
    std::vector<ReadBack> inputs;
    std::string names;
    for (int i = 0; i < 3; ++i) {
        StereoBuffer audio = twoSpeakers(6.0 + i);
        for (size_t k = 0; k < audio.frames(); ++k) {
            audio.left[k] *= levels[i];
            audio.right[k] *= levels[i] * (i == 1 ? 0.3f : 1.0f);
        }
        const std::string name = "track" + std::to_string(i) + ".wav";
        writeWav(path(name), audio, 2);
        inputs.push_back(readWav(path(name)));
        names += " " + shellWord(path(name));
    }
    // The gain each output carries over its input, sample by sample where the input says something.
    const auto gains = [&](const std::string& folder) {
        std::vector<std::pair<double, double>> ranges;
        for (int i = 0; i < 3; ++i) {
            const ReadBack out = readWav(path(folder + "/track" + std::to_string(i) + "-leveled.wav"));
            EXPECT_EQ(out.samples.size(), inputs[size_t(i)].samples.size());
            double low = HUGE_VAL, high = -HUGE_VAL;
            for (size_t k = 0; k < out.samples.size() && k < inputs[size_t(i)].samples.size(); ++k) {
                const double in = inputs[size_t(i)].samples[k];
                if (std::fabs(in) < 1e-3)
                    continue;
                const double ratio = double(out.samples[k]) / in;
                low = std::min(low, ratio);
                high = std::max(high, ratio);
            }
            ranges.emplace_back(low, high);
        }
        return ranges;
    };
    const Result album = run(bundle() + "--album --hold --target-lufs -23 --report " + shellWord(path("album.json")) +
                             " -o " + shellWord(path("album")) + names);
    ASSERT_EQ(album.status, 0) << album.err;
    const auto together = gains("album");
    double low = HUGE_VAL, high = -HUGE_VAL;
    for (const auto& range : together) {
        low = std::min(low, range.first);
        high = std::max(high, range.second);
    }
    EXPECT_LT(high / low - 1.0, 1e-4) << "one gain for all: " << low << " .. " << high;
    const std::string json = readText(path("album.json"));
    EXPECT_NEAR(20.0 * std::log10(low), jsonValue(json, "gain_db", "album"), 0.01) << json;
    EXPECT_FALSE(std::isnan(jsonValue(json, "input_integrated_lufs", "album"))) << json;
    EXPECT_EQ(std::count(json.begin(), json.end(), '{') - std::count(json.begin(), json.end(), '}'), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(json.find("track" + std::to_string(i) + "-leveled.wav"), std::string::npos) << json;
    EXPECT_NE(album.out.find("album "), std::string::npos) << album.out;
    EXPECT_NE(json.find("\"mode\": \"album\""), std::string::npos);

    const Result alone = run(bundle() + "--hold --target-lufs -23 -o " + shellWord(path("alone")) + names);
    ASSERT_EQ(alone.status, 0) << alone.err;
    const auto apart = gains("alone");
    EXPECT_GT(apart[2].first / apart[0].first, 2.0) << "on its own the quietest is raised the most";

    // With the limiter the gain is still the album's, in every track.
    const Result limited = run(bundle() + "-y --album --hold --target-lufs -14 --limit --report " +
                               shellWord(path("limited.json")) + " -o " + shellWord(path("limited")) + names);
    ASSERT_EQ(limited.status, 0) << limited.err;
    const std::string limitedJson = readText(path("limited.json"));
    const double albumGain = jsonValue(limitedJson, "gain_db", "album");
    // The album on target as written: the three outputs end to end measure it.
    StereoBuffer joined;
    for (int i = 0; i < 3; ++i) {
        const ReadBack out = readWav(path("limited/track" + std::to_string(i) + "-leveled.wav"));
        for (size_t k = 0; k + 1 < out.samples.size(); k += 2) {
            joined.left.push_back(out.samples[k]);
            joined.right.push_back(out.samples[k + 1]);
        }
    }
    writeWav(path("joined.wav"), joined, 2);
    EXPECT_NEAR(jsonValue(analyze(path("joined.wav")), "integrated_lufs", "input"), -14.0, 0.15) << limitedJson;
    EXPECT_NE(limitedJson.find("\"target_reached\": true"), std::string::npos) << limitedJson;
    EXPECT_LE(jsonValue(limitedJson, "renders", "album"), 5.0) << limitedJson;
    size_t tracks = 0;
    for (size_t at = limitedJson.find("\"net_gain_db\": "); at != std::string::npos;
         at = limitedJson.find("\"net_gain_db\": ", at + 1), ++tracks)
        EXPECT_NEAR(std::atof(limitedJson.c_str() + at + 15), albumGain, 0.01) << limitedJson.substr(at, 40);
    EXPECT_EQ(tracks, 3u);

    const Result refused = run(bundle() + "--album --target-lufs -23 -o " + shellWord(path("x")) + names);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--album"), std::string::npos) << refused.err;
}

// --album -n never gives one album two gains: a track left on disk from a run
// whose album was another (a damaged track since mended) is refused, named,
// and -y makes it again; the same command after an interruption resumes,
// the track it makes carrying the gain of those it leaves.
TEST_F(RenderDelivery, AnAlbumResumedWithSkipExistingKeepsOneGain)
{
    mkdir(path("in").c_str(), 0755);
    StereoBuffer loud = twoSpeakers(4.0);
    for (size_t i = 0; i < loud.frames(); ++i) {
        loud.left[i] *= 2.0f;
        loud.right[i] *= 1.5f;
    }
    writeWav(path("in/a.wav"), twoSpeakers(3.0), 2);
    std::ofstream(path("in/b.wav")) << "damaged";
    const std::string album = bundle() + "-q --album --hold --target-lufs -20 -o " + shellWord(path("out")) + " " +
                              shellWord(path("in/a.wav")) + " " + shellWord(path("in/b.wav"));
    const Result damaged = run(album);
    EXPECT_EQ(damaged.status, 1) << damaged.err;
    writeWav(path("in/b.wav"), loud, 2); // mended: the album is louder now, its gain lower
    const Result refused = run("-n " + album);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find(path("out/a-leveled.wav") + " ("), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("was made with another: -y makes it again"), std::string::npos) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    struct stat info;
    EXPECT_NE(::stat(path("out/b-leveled.wav").c_str(), &info), 0) << "nothing written for a refused album";
    // -y makes both; one of them lost, the same command with -n makes it again at the album's gain.
    ASSERT_EQ(run("-y " + album).status, 0);
    const ReadBack first = readWav(path("out/b-leveled.wav"));
    unlink(path("out/b-leveled.wav").c_str());
    const Result resumed = run("-n " + album);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(readWav(path("out/b-leveled.wav")).samples, first.samples);

    // A track left on disk is its input times the album's gain, frame for
    // frame: one of another length, whose common part carries that gain, is
    // refused as well, whether the track or its input changed since (48
    // frames of silence change neither the album's loudness nor its peak).
    const auto asStereo = [](const ReadBack& back, long change) {
        StereoBuffer audio(size_t(long(back.info.frames) + change));
        for (size_t i = 0; i < audio.frames() && i < size_t(back.info.frames); ++i) {
            audio.left[i] = back.samples[2 * i];
            audio.right[i] = back.samples[2 * i + 1];
        }
        return audio;
    };
    const ReadBack track = readWav(path("out/a-leveled.wav")), input = readWav(path("in/a.wav"));
    const struct {
        const char* what;
        long trackChange, inputChange; // frames added (silence) or cut at the end
    } others[] = { { "the track cut short", -48, 0 }, { "the track longer", 48, 0 }, { "the input longer", 0, 48 } };
    for (const auto& c : others) {
        SCOPED_TRACE(c.what);
        writeWav(path("out/a-leveled.wav"), asStereo(track, c.trackChange), 2, track.info.format, track.info.samplerate);
        writeWav(path("in/a.wav"), asStereo(input, c.inputChange), 2, input.info.format, input.info.samplerate);
        unlink(path("out/b-leveled.wav").c_str());
        const Result other = run("-n " + album);
        EXPECT_EQ(other.status, 1) << other.err;
        EXPECT_NE(other.err.find(path("out/a-leveled.wav") + " was made with another: -y makes it again\n"),
                  std::string::npos)
            << other.err;
        EXPECT_EQ(std::count(other.err.begin(), other.err.end(), '\n'), 1) << other.err;
        EXPECT_NE(::stat(path("out/b-leveled.wav").c_str(), &info), 0) << "nothing written for a refused album";
    }
    // As it was, the track is left and the album resumes.
    writeWav(path("out/a-leveled.wav"), asStereo(track, 0), 2, track.info.format, track.info.samplerate);
    writeWav(path("in/a.wav"), asStereo(input, 0), 2, input.info.format, input.info.samplerate);
    const Result same = run("-n " + album);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(readWav(path("out/a-leveled.wav")).samples, track.samples);
    EXPECT_EQ(readWav(path("out/b-leveled.wav")).samples, first.samples);
}

// --plot DIR with -o: a plot per file, named as its output, checked before any
// audio like every other file the run writes; plain or as an album.
TEST_F(RenderDelivery, APlotPerFileOfABatch)
{
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    writeWav(path("a.wav"), twoSpeakers(3.0), 2);
    writeWav(path("b.wav"), twoSpeakers(4.0), 1);
    const std::string inputs = " " + shellWord(path("a.wav")) + " " + shellWord(path("b.wav"));
    for (const char* mode : { "--hold --target-lufs -16", "--album --hold --target-lufs -16 --limit" }) {
        SCOPED_TRACE(mode);
        const Result r = run(bundle() + "-y -q " + mode + " -o " + shellWord(path("out")) + " --plot " +
                             shellWord(path("plots")) + inputs);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* name : { "plots/a-leveled.png", "plots/b-leveled.png" }) {
            const std::string png = readText(path(name));
            ASSERT_GT(png.size(), 1000u) << name;
            EXPECT_EQ(png.substr(1, 3), "PNG") << name;
        }
    }
    // A plot in the way, without -y: refused before any audio.
    const Result refused = run(bundle() + "-q --hold -o " + shellWord(path("again")) + " --plot " +
                               shellWord(path("plots")) + inputs);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("a-leveled.png"), std::string::npos) << refused.err;
    struct stat info;
    EXPECT_NE(::stat(path("again").c_str(), &info), 0) << "nothing made for a refused run";
}

// Held to a target, the gain follows from the input's figures and the held
// gain, with no pass to measure the held output: the file written reads at
// the target, as the tool's meter and the report read it, however deep the
// held reduction.
TEST_F(RenderDelivery, AHeldTargetFollowsFromTheInputsFigures)
{
    writeWav(path("talk.wav"), twoSpeakers(10.0), 2);
    const Result r = run(bundle() + "-y --set threshold_rms=-40 --hold --target-lufs -30 --report " +
                         shellWord(path("r.json")) + " " + shellWord(path("talk.wav")) + " " + shellWord(path("out.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = readText(path("r.json"));
    EXPECT_LT(jsonValue(json, "reduction_db"), -3.0) << json;
    EXPECT_EQ(json.find("\"held_back_by_ceiling\": true"), std::string::npos) << json;
    EXPECT_NEAR(jsonValue(json, "integrated_lufs", "output"), -30.0, 0.001) << json;
}

// A plot that gnuplot does not draw: an album exits 3 with its audio in
// place, as a batch does; a file off its promised target with its plot not
// drawn exits 4, the miss before the plot.
TEST_F(RenderDelivery, APlotNotDrawnIsExitThreeAndAMissGoesBeforeIt)
{
    mkdir(path("bin").c_str(), 0755);
    std::ofstream(path("bin/gnuplot")) << "#!/bin/sh\ncat > /dev/null\nexit 0\n";
    chmod(path("bin/gnuplot").c_str(), 0755);
    const std::string fake = "PATH='" + path("bin") + "':$PATH ";
    writeWav(path("a.wav"), twoSpeakers(3.0), 2);
    writeWav(path("b.wav"), twoSpeakers(4.0), 1);
    const Result album = run(bundle() + "-q --album --hold --target-lufs -16 -o " + shellWord(path("out")) + " --plot " +
                                 shellWord(path("plots")) + " " + shellWord(path("a.wav")) + " " + shellWord(path("b.wav")),
                             fake);
    EXPECT_EQ(album.status, 3) << album.err;
    EXPECT_NE(album.err.find("gnuplot drew nothing"), std::string::npos) << album.err;
    EXPECT_EQ(readWav(path("out/a-leveled.wav")).info.frames, sf_count_t(3.0 * kRate));
    EXPECT_EQ(readWav(path("out/b-leveled.wav")).info.frames, sf_count_t(4.0 * kRate));

    StereoBuffer dc(size_t(kRate) * 2);
    std::fill(dc.left.begin(), dc.left.end(), 0.9f);
    std::fill(dc.right.begin(), dc.right.end(), 0.4f);
    writeWav(path("dc.wav"), dc, 2);
    const Result missed = run(bundle() + "-q -y --limit --target-lufs -16 --plot " + shellWord(path("dc.png")) + " " +
                                  shellWord(path("dc.wav")) + " " + shellWord(path("dc-out.wav")),
                              fake);
    EXPECT_EQ(missed.status, 4) << missed.err;
    EXPECT_NE(missed.err.find("gnuplot drew nothing"), std::string::npos) << missed.err;
    EXPECT_NE(missed.err.find("off the target of -16.00 LUFS"), std::string::npos) << missed.err;
    EXPECT_EQ(readWav(path("dc-out.wav")).info.frames, sf_count_t(2 * kRate));
}

// What the report says of the mode: under --hold with a target, that the
// controls cannot change the result (and they do not: the same output for
// different settings); a target the ceiling holds back, by how much.
TEST_F(RenderDelivery, TheReportSaysWhatTheModeLeavesToTheControls)
{
    writeWav(path("talk.wav"), twoSpeakers(10.0), 2);
    std::vector<float> first;
    for (const char* settings : { "", "--preset Tuned", "--set threshold_rms=-30 --set pregain=3" }) {
        SCOPED_TRACE(settings);
        const Result r = run(bundle() + "-y " + settings + " --hold --target-lufs -16 --report " + shellWord(path("r.json")) +
                             " " + shellWord(path("talk.wav")) + " " + shellWord(path("out.wav")));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("note                with --hold and --target-lufs"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("the preset and the controls cannot change it"), std::string::npos) << r.out;
        // The fixture's peaks stand 17 dB over its loudness: -1 dBTP stops the gain short of -16.
        const std::string json = readText(path("r.json"));
        const double reached = jsonValue(json, "integrated_lufs", "output");
        char expected[64];
        std::snprintf(expected, sizeof(expected), "%.2f LU short of the target", reached + 16.0);
        EXPECT_LT(reached, -16.5);
        EXPECT_NE(r.out.find(std::string(expected) + ": the ceiling holds it back; --limit reaches it"), std::string::npos)
            << r.out;
        EXPECT_NE(json.find("LU short of the target"), std::string::npos) << "the notes are in the JSON too";
        const ReadBack out = readWav(path("out.wav"));
        if (first.empty())
            first = out.samples;
        ASSERT_EQ(out.samples.size(), first.size());
        for (size_t i = 0; i < first.size(); ++i)
            ASSERT_NEAR(out.samples[i], first[i], 1e-5) << i;
    }
    const Result help = run("--help");
    EXPECT_NE(help.out.find("With --hold the controls cannot change the result"), std::string::npos) << help.out;
    for (const char* option : { "--limit", "--album", "--mono single|dual", "(DIR is made if missing)" })
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // Live, the controls shape the file: no such note; with --limit, no shortfall.
    const Result live = run(bundle() + "-y --preset Tuned --target-lufs -16 --limit " + shellWord(path("talk.wav")) + " " +
                            shellWord(path("out.wav")));
    ASSERT_EQ(live.status, 0) << live.err;
    EXPECT_EQ(live.out.find("cannot change"), std::string::npos) << live.out;
    EXPECT_EQ(live.out.find("short of the target"), std::string::npos) << live.out;
}

// The loudest momentary and short-term loudness, as EBU Tech 3341 tests them:
// a tone at -30 dBFS with 1 s and then 5 s at -20 dBFS in one channel, the
// other channel lower; a file shorter than a window has none.
TEST_F(RenderDelivery, TheLoudestMomentaryAndShortTermLoudness)
{
    const double rate = 48000.0;
    StereoBuffer audio(size_t(20 * rate));
    for (size_t i = 0; i < audio.frames(); ++i) {
        const double t = double(i) / rate;
        const double level = t >= 4.0 && t < 5.0 ? 0.1 : t >= 12.0 && t < 17.0 ? 0.1 : 0.0316;
        audio.left[i] = float(level * std::sin(2.0 * kPi * 1000.0 * t));
        audio.right[i] = float(0.5 * level * std::sin(2.0 * kPi * 1000.0 * t + 0.3));
    }
    writeWav(path("steps.wav"), audio, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    writeWav(path("short.wav"), twoSpeakers(0.3), 2);
    const std::string json = analyze(path("steps.wav"));
    // One channel at -20 dBFS reads -23.0 LUFS (a 1 kHz sine); the other, 6 dB below, adds 1.0 LU.
    const double loudest = -23.0 + 10.0 * std::log10(1.0 + 0.25);
    EXPECT_NEAR(jsonValue(json, "max_momentary_lufs", "input"), loudest, 0.1) << json;
    EXPECT_NEAR(jsonValue(json, "max_short_term_lufs", "input"), loudest, 0.1) << json;
    const Result shortRun = run(bundle() + "--analyze --report " + shellWord(path("short.json")) + " " + shellWord(path("short.wav")));
    ASSERT_EQ(shortRun.status, 0) << shortRun.err;
    EXPECT_NE(readText(path("short.json")).find("\"max_short_term_lufs\": null"), std::string::npos);
    EXPECT_NE(shortRun.out.find("short-term none (shorter than 3 s)"), std::string::npos) << shortRun.out;
}

// Mono: dual by default, 3 LU above the single channel's reading; the report names the rule.
TEST_F(RenderDelivery, MonoIsDualUnlessSingleIsAsked)
{
    writeWav(path("mono.wav"), sine(48000 * 5, 1000.0, 0.1, 48000.0), 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000);
    const std::string dual = analyze(path("mono.wav"));
    const std::string single = analyze(path("mono.wav"), "--mono single ");
    EXPECT_NEAR(jsonValue(dual, "integrated_lufs", "input") - jsonValue(single, "integrated_lufs", "input"), 3.01, 0.02);
    EXPECT_NEAR(jsonValue(single, "integrated_lufs", "input"), -23.0, 0.1);
    EXPECT_NE(dual.find("\"mono\": \"dual\""), std::string::npos) << dual;
    EXPECT_NE(single.find("\"mono\": \"single\""), std::string::npos) << single;
    const Result wrong = run(bundle() + "--analyze --mono both " + shellWord(path("mono.wav")));
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("--mono takes single or dual"), std::string::npos) << wrong.err;
}
