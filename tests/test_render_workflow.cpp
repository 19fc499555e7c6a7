// SPDX-License-Identifier: ISC
// quietan-render's workflow, through the built binary: loudness figures
// against known signals and ffmpeg, the JSON a script reads, --analyze,
// --hold, --target-lufs, batches, pipes through ffmpeg and sox, --quality and
// both kinds of plot.
#include "support/RenderTest.hpp"
#include "support/ReferenceMeter.hpp"

#include <map>

namespace {

// Asks the shell that std::system starts to look the program up on PATH, with both output streams
// discarded; only exit status 0 counts as present. The name goes into the command as it stands, so
// callers pass a plain word such as ffmpeg.
bool installed(const char* program)
{
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Speech-like material: syllables of tone and noise, pauses, one loud shout.
StereoBuffer speechLike(size_t frames, double rate, double level = 0.1, bool shout = true)
{
    StereoBuffer audio(frames);
    // The fixed seed gives every call the same noise, so two calls with equal arguments build
    // identical buffers and the figures expected below hold from run to run.
    uint32_t noise = 99;
    for (size_t i = 0; i < frames; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which this generator relies on.
        noise = noise * 1664525u + 1013904223u;
        // Drops the low 8 bits and scales the remaining 24 to the range from -0.5 up to, but not
        // including, 0.5.
        const double white = double(noise >> 8) / double(1u << 24) - 0.5;
        const double t = double(i) / rate;
        // Each 0.3 s cycle is 0.2 s of syllable and 0.1 s of pause; the pause sits 26 dB down
        // (factor 0.05) and is not digital silence.
        const double syllable = std::fmod(t, 0.3) < 0.2 ? 1.0 : 0.05;
        // Six times the level is about 15.6 dB more. The shout lies between 1.0 and 1.4 s, so a
        // clip needs to be longer than 1.4 s to hold all of it.
        const double raised = shout && t > 1.0 && t < 1.4 ? 6.0 : 1.0;
        // Tone and noise together reach at most 0.6 + 0.4 * 0.5 = 0.8 of the level. With the
        // shout, level 0.1 peaks near 0.48 and level 0.15 near 0.72, so the material stays under
        // full scale.
        const double v = level * raised * syllable * (0.6 * std::sin(6.283185307179586 * 180.0 * t) + 0.4 * white);
        audio.left[i] = float(v);
        // The right channel is about 1.9 dB lower than the left, so a result that swaps the
        // channels or copies one over the other does not match.
        audio.right[i] = float(0.8 * v);
    }
    return audio;
}

} // namespace

TEST_F(Render, LoudnessOfAKnownSine)
{
    // 1 kHz at -23 dBFS in both channels: -23.0 LUFS, its true peak at its sample peak.
    writeWav(path("sine.wav"), sine(48000 * 10, 1000.0, std::pow(10.0, -23.0 / 20.0), 48000.0), 2,
             SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    // The file is measured by the built tool and the figures are then read back from its JSON
    // report, so this covers the measurement and the report together.
    const Result r = run("--analyze --bundle '" + kBundle + "' --report " + shellWord(path("r.json")) + " " +
                         shellWord(path("sine.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = readText(path("r.json"));
    // A sine of amplitude A has mean square A²/2 in each channel, and two channels sum to A². The
    // meter's weighting at 1 kHz cancels its constant offset, so the loudness in LUFS equals the
    // amplitude in dB, here -23.
    EXPECT_NEAR(jsonValue(json, "integrated_lufs", "input"), -23.0, 0.1) << json;
    // At 48 samples per cycle some sample comes within 0.02 dB of the crest, so interpolating
    // between samples can add almost nothing.
    EXPECT_NEAR(jsonValue(json, "true_peak_dbtp", "input"), jsonValue(json, "sample_peak_dbfs", "input"), 0.1);
    EXPECT_NEAR(jsonValue(json, "sample_peak_dbfs", "input"), -23.0, 0.01);
    // The search text stops after "-2", so a rounding to -22.9 or to -23.0 passes alike.
    EXPECT_NE(r.out.find("input   loudness    -2"), std::string::npos) << r.out;
    // The whole directory listing is compared, so a stray file of any name fails the test.
    EXPECT_EQ(files(), (std::vector<std::string>{ "r.json", "sine.wav" })) << "--analyze writes no audio";
}

TEST_F(Render, LoudnessAgreesWithFfmpeg)
{
    if (!installed("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    writeWav(path("clip.wav"), steppedProgram(48000 * 12, 48000.0, 2), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    const Result ours = run("--analyze -q --bundle '" + kBundle + "' --report " + shellWord(path("r.json")) + " " +
                            shellWord(path("clip.wav")));
    ASSERT_EQ(ours.status, 0) << ours.err;
    // ffmpeg writes its log to standard error, which goes to ffmpeg.txt, and the decoded audio is
    // thrown away by the null format. The trailing "; true; " closes the ffmpeg command off from
    // whatever follows it. The result is not used: the figures come from the log.
    const Result theirs =
        run("", "ffmpeg -nostats -hide_banner -i " + shellWord(path("clip.wav")) +
                    " -af ebur128=peak=true -f null - 2>" + shellWord(path("ffmpeg.txt")) + "; true; ");
    (void)theirs;
    // The filter also logs running I: and LRA: values while it works. Starting at the last
    // "Summary:" leaves just the final ones; a log without a summary makes substr throw, which
    // fails the test.
    const std::string summary = readText(path("ffmpeg.txt")).substr(readText(path("ffmpeg.txt")).rfind("Summary:"));
    // Takes the first match of the label in the summary and lets atof skip the padding and stop at
    // the unit. The match is case-sensitive, so "Peak:" does not stop at the heading "True peak:".
    const auto figure = [&](const char* label) {
        const size_t at = summary.find(label);
        // NAN compares false with everything, so a missing label fails the EXPECT_NEAR that uses
        // it instead of passing as 0.
        return at == std::string::npos ? NAN : std::atof(summary.c_str() + at + std::strlen(label));
    };
    const std::string json = readText(path("r.json"));
    // The tolerance is 0.1 because ffmpeg prints its summary to one decimal.
    EXPECT_NEAR(jsonValue(json, "integrated_lufs", "input"), figure("I:"), 0.1) << summary;
    EXPECT_NEAR(jsonValue(json, "loudness_range_lu", "input"), figure("LRA:"), 0.1) << summary;
    EXPECT_NEAR(jsonValue(json, "true_peak_dbtp", "input"), figure("Peak:"), 0.1) << summary;
}

// The JSON has every field a script needs.
TEST_F(Render, TheJsonReportHasWhatAScriptNeeds)
{
    // 3 s at 48000 Hz is the 144000 frames looked for in the report.
    writeWav(path("in.wav"), speechLike(48000 * 3, 48000.0), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000);
    // The preset and one override are given together: the report must show -24 for threshold_rms
    // from --set, while the peak threshold of -4 and the PreGain of 6 stand as the preset has
    // them.
    const Result r = run("-q --bundle '" + kBundle + "' --preset Tuned --set threshold_rms=-24 --block 256 --report " +
                         shellWord(path("r.json")) + " " + shellWord(path("in.wav")) + " " + shellWord(path("out.flac")));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = readText(path("r.json"));
    // The pieces are matched as text, so spacing and the six decimals are part of what is checked.
    // The net gain is null because a live pass has no single gain to report, and the figures
    // ending in "-" must be negative numbers, not null.
    for (const std::string& piece : std::vector<std::string>{ "\"tool\": \"quietan-render\"", "\"tool_version\": \"", "\"plugin_version\": \"", "\"input_path\": \"" +
           path("in.wav") + "\"", "\"output_path\": \"" + path("out.flac") + "\"", "\"mode\": \"live\"",
           "\"preset\": \"Tuned\"", "\"pregain\": 6.000000", "\"threshold_peak\": -4.000000",
           "\"threshold_rms\": -24.000000", "\"listen\": 1.000000", "\"block_frames\": 256", "\"sample_rate\": 48000",
           "\"frames\": 144000", "\"clipped_samples\": ", "\"net_gain_db\": null", "\"integrated_lufs\": -",
           "\"loudness_range_lu\": ", "\"true_peak_dbtp\": -", "\"sample_peak_dbfs\": -" })
        EXPECT_NE(json.find(piece), std::string::npos) << piece << "\n" << json;
}

// --analyze writes no audio; with settings it says what the leveling would do.
TEST_F(Render, AnalyzeMeasuresAndWritesNothing)
{
    writeWav(path("a.wav"), speechLike(48000 * 3, 48000.0), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    writeWav(path("b.wav"), speechLike(48000 * 2, 48000.0, 0.02), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    Result r = run("--analyze --bundle '" + kBundle + "' " + shellWord(path("a.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("input   loudness"), std::string::npos) << r.out;
    // Without a preset or --set there is nothing to apply, so the printed result must not mention
    // an output at all.
    EXPECT_EQ(r.out.find("output"), std::string::npos) << "nothing leveled without settings";
    // The same file again, now with settings: the tool levels it to get the output figures, yet
    // has no output path to write to.
    r = run("--analyze --bundle '" + kBundle + "' --preset Tuned --report " + shellWord(path("r.json")) + " " +
            shellWord(path("a.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("output  loudness"), std::string::npos) << r.out;
    // The minus sign is part of the match: a reduction of zero would not pass, and the shout is
    // there to cause one.
    EXPECT_NE(r.out.find("reduction reached   -"), std::string::npos) << r.out;
    const std::string json = readText(path("r.json"));
    EXPECT_NE(json.find("\"mode\": \"analyze\""), std::string::npos);
    EXPECT_NE(json.find("\"output_path\": null"), std::string::npos);
    EXPECT_EQ(files(), (std::vector<std::string>{ "a.wav", "b.wav", "r.json" }));
}

// --hold: one constant gain over the file, block peaks at or below Threshold Peak.
TEST_F(Render, HoldGivesOneConstantGain)
{
    // The shout peaks near 0.12 * 6 * 0.8 = 0.576, or -4.8 dB. PreGain of 6 dB would lift that to
    // about +1.2 dB, well over the -4 dB threshold, so the held gain has to include a reduction.
    const StereoBuffer in = speechLike(48000 * 4, 48000.0, 0.12);
    writeWav(path("in.wav"), in, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    const Result r = run("-q --bundle '" + kBundle + "' --preset Tuned --hold --report " + shellWord(path("r.json")) +
                         " " + shellWord(path("in.wav")) + " " + shellWord(path("out.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    const ReadBack out = readWav(path("out.wav"));
    // Samples are interleaved, two per frame. An exact count shows that no latency was left in and
    // no tail cut off, which the sample-by-sample comparison below depends on.
    ASSERT_EQ(out.samples.size(), 2 * in.frames());
    const std::string json = readText(path("r.json"));
    const double net = jsonValue(json, "net_gain_db");
    ASSERT_TRUE(std::isfinite(net)) << json;
    EXPECT_LT(net, 6.0) << "the shout asked for a reduction below PreGain";
    // The reported gain is in dB; this is the factor that every output sample should show against
    // its input.
    const double expected = std::pow(10.0, net / 20.0);
    size_t checked = 0;
    for (size_t i = 0; i < in.frames(); ++i) {
        const float pair[2][2] = { { in.left[i], out.samples[2 * i] }, { in.right[i], out.samples[2 * i + 1] } };
        for (const auto& p : pair) {
            // Near zero the quotient says little about the gain, and at zero it would divide by
            // zero, so the pauses and zero crossings are left out.
            if (std::fabs(p[0]) < 1e-3f)
                continue;
            // A relative tolerance of 1e-4 is under 0.001 dB, so even a slight drift of the gain
            // during the file would fail.
            ASSERT_NEAR(double(p[1]) / double(p[0]), expected, expected * 1e-4) << "frame " << i;
            ++checked;
        }
    }
    // Guards against a loop that skipped nearly everything. Both channels count, so more than one
    // check per frame means more than half of all samples were compared.
    EXPECT_GT(checked, in.frames());
    // Threshold Peak of Tuned is -4 dB: no block of 512 passes it.
    const double ceiling = std::pow(10.0, -4.0 / 20.0) * (1.0 + 1e-6);
    // Steps in frames, while the inner loop indexes interleaved samples, hence the factor 2. The
    // min keeps a short last block inside the buffer.
    for (size_t start = 0; start < in.frames(); start += 512) {
        float peak = 0.0f;
        for (size_t i = 2 * start; i < std::min(2 * (start + 512), out.samples.size()); ++i)
            peak = std::max(peak, std::fabs(out.samples[i]));
        ASSERT_LE(peak, ceiling) << "block at " << start;
    }
}

// --target-lufs reaches its target, or stops at the true-peak ceiling.
TEST_F(Render, TheLoudnessTargetIsReachedOrHeldByTheCeiling)
{
    writeWav(path("quiet.wav"), speechLike(48000 * 6, 48000.0, 0.01, false), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    writeWav(path("peaky.wav"), speechLike(48000 * 6, 48000.0, 0.15), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    // One row per run: the input file, the options ahead of --target-lufs, the target in LUFS, and
    // whether the true-peak ceiling is expected to stop the gain short of it.
    struct Case {
        const char* what;
        const char* input;
        const char* settings;
        double target;
        bool heldBack;
    };
    // The last row sets both thresholds to 0 dB, so the leveling hardly tames the shout. Its peak
    // near 0.72 is -2.9 dB, which leaves under 2 dB of room below a -1 dB ceiling, far too little
    // to reach -8 LUFS.
    const Case cases[] = {
        { "quiet speech to a podcast's -16", "quiet.wav", "--set threshold_rms=-40 --set threshold_peak=-30", -16.0,
          false },
        { "held, to broadcast's -23", "quiet.wav", "--preset Tuned --hold", -23.0, false },
        { "peaks that the ceiling holds back", "peaky.wav", "--set threshold_rms=0 --set threshold_peak=0", -8.0,
          true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // out.wav and r.json are reused by each case, so -y is needed for the later ones.
        const Result r = run("-q -y --bundle '" + kBundle + "' " + c.settings + " --target-lufs " +
                             std::to_string(c.target) + " --report " + shellWord(path("r.json")) + " " +
                             shellWord(path(c.input)) + " " + shellWord(path("out.wav")));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = readText(path("r.json"));
        const double integrated = jsonValue(json, "integrated_lufs", "output");
        const double truePeak = jsonValue(json, "true_peak_dbtp", "output");
        // Holds for every case, reached target or not; the extra 0.01 dB is only for measuring and
        // rounding.
        EXPECT_LE(truePeak, -1.0 + 0.01) << "the output never passes the ceiling";
        EXPECT_NE(json.find(c.heldBack ? "\"held_back_by_ceiling\": true" : "\"held_back_by_ceiling\": false"),
                  std::string::npos)
            << json;
        if (c.heldBack) {
            // Missing the target is not enough: the output must also sit right at the ceiling,
            // which shows that the gain was raised as far as it could go and not simply left low.
            EXPECT_LT(integrated, c.target - 0.5);
            EXPECT_NEAR(truePeak, -1.0, 0.05);
        } else {
            EXPECT_NEAR(integrated, c.target, 0.1) << json;
        }
        // The report measured the file as written.
        const Result check = run("--analyze -q -y --bundle '" + kBundle + "' --report " + shellWord(path("check.json")) +
                                 " " + shellWord(path("out.wav")));
        ASSERT_EQ(check.status, 0) << check.err;
        EXPECT_NEAR(jsonValue(readText(path("check.json")), "integrated_lufs", "input"), integrated, 0.01);
    }
}

// A lossy encoder's output peaks above what it was given (a square wave's
// edges ring after its low-pass). With a target, the ceiling holds for what
// the file decodes to, and the report gives the decoded figures.
TEST_F(Render, ALossyOutputKeepsTheCeilingOnceDecoded)
{
    const double rate = 44100.0;
    // Quiet for 3 s, then 12 dB louder: held, the reduction the loud half
    // asks for lowers the quiet half too, as no live pass would.
    const StereoBuffer square = steppedSquares(size_t(rate) * 6, rate, size_t(rate) * 3);
    writeWav(path("square.wav"), square, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, int(rate));
    // Live, and held with a reduction learned: the pass made again must keep it.
    // Louder and lower: its first MP3 rings past the ceiling, and so does the
    // one encoded again lower; the third keeps it.
    StereoBuffer louder(48000 * 6);
    for (size_t i = 0; i < louder.frames(); ++i) {
        const float level = i < 48000 * 2 ? 0.2f : 0.8f;
        louder.left[i] = louder.right[i] = std::fmod(double(i) * 220.0 / 48000.0, 1.0) < 0.5 ? level : -level;
    }
    writeWav(path("louder.wav"), louder, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
    const struct {
        const char* name;
        const char* options;
        const char* input = "square.wav";
    } cases[] = {
        { "out.mp3", "--set threshold_rms=0 --set threshold_peak=0" },
        { "out.ogg", "--set threshold_rms=0 --set threshold_peak=0" },
        { "held.mp3", "--hold --set threshold_rms=-30 --set threshold_peak=-20" },
        { "plain.mp3", "--hold", "louder.wav" },
    };
    for (const auto& c : cases) {
        const std::string name = c.name;
        SCOPED_TRACE(name);
        const Result r = run("-q -y --bundle '" + kBundle + "' " + c.options + " --target-lufs 0 --report " +
                             shellWord(path("r.json")) + " " + shellWord(path(c.input)) + " " +
                             shellWord(path(name)));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = readText(path("r.json"));
        EXPECT_NE(json.find("\"held_back_by_ceiling\": true"), std::string::npos) << json;
        const Result check = run("--analyze -q -y --bundle '" + kBundle + "' --report " +
                                 shellWord(path("check.json")) + " " + shellWord(path(name)));
        ASSERT_EQ(check.status, 0) << check.err;
        const std::string decoded = readText(path("check.json"));
        const double truePeak = jsonValue(decoded, "true_peak_dbtp", "input");
        EXPECT_LE(truePeak, -1.0 + 0.005) << decoded;
        EXPECT_GT(truePeak, -1.5) << "lowered by no more than it needed";
        EXPECT_EQ(json.find("above the ceiling"), std::string::npos) << json;
        // And by a decoder and a meter of their own.
        if (std::system("command -v ffmpeg >/dev/null") == 0) {
            ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -i '" + path(name) + "' -c:a pcm_f32le '" +
                                   path("decoded.wav") + "'")
                                      .c_str()),
                      0);
            EXPECT_LE(referenceLoudness(path("decoded.wav")).truePeak, -1.0 + 0.05);
        }
        EXPECT_NEAR(jsonValue(json, "true_peak_dbtp", "output"), truePeak, 0.005);
        EXPECT_NEAR(jsonValue(json, "integrated_lufs", "output"), jsonValue(decoded, "integrated_lufs", "input"), 0.005);
        if (name == "held.mp3") {
            // One constant gain, the learned reduction in it: the quiet half
            // stays 12 dB under the loud one, and the loudness moves by the net gain.
            const ReadBack back = readWav(path(name));
            ASSERT_EQ(back.info.channels, 2);
            const auto rmsDb = [&](double from, double to) {
                double sum = 0.0;
                const size_t first = size_t(from * rate) * 2, last = size_t(to * rate) * 2;
                for (size_t i = first; i < last && i < back.samples.size(); ++i)
                    sum += double(back.samples[i]) * back.samples[i];
                return 10.0 * std::log10(sum / double(last - first));
            };
            EXPECT_NEAR(rmsDb(3.5, 5.5) - rmsDb(0.5, 2.5), 12.04, 0.2);
            // The pass made again keeps what was learned (a fresh instance
            // would lose it, and the ceiling would then take it back out of the target's gain).
            // The loud half's average of |L| and |R| is 0.16: 14.08 dB over -30 dB.
            EXPECT_NEAR(jsonValue(json, "reduction_db"), -30.0 - 20.0 * std::log10(0.16), 0.02) << json;
            const double net = jsonValue(json, "net_gain_db");
            EXPECT_NEAR(jsonValue(decoded, "integrated_lufs", "input"), jsonValue(json, "integrated_lufs", "input") + net,
                        0.05);
        }
    }
}

// A batch with one bad file among good ones: the others are written, and each
// output is the one a single-file run gives.
TEST_F(Render, ABatchWithABadFile)
{
    mkdir(path("out").c_str(), 0755);
    writeWav(path("a.wav"), speechLike(48000 * 2, 48000.0), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    // Another rate, container and sample format than a.wav, so the files of the batch cannot share
    // one setup.
    writeWav(path("c.flac"), steppedProgram(44100 * 2, 44100.0, 3), 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the tool runs.
    std::ofstream(path("bad.wav")) << "not audio\n";
    // As many jobs as files, with the bad one in the middle, so its failure can come while the
    // others are still being worked on.
    const Result r = run("-j 3 --bundle '" + kBundle + "' --preset Tuned --report " + shellWord(path("all.json")) +
                         " -o " + shellWord(path("out")) + " " + shellWord(path("a.wav")) + " " +
                         shellWord(path("bad.wav")) + " " + shellWord(path("c.flac")));
    // One failed file makes the whole batch exit with 1, though the others succeed; a mistake in
    // the options gives 2 instead, as the --quality test shows.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("quietan-render: input " + path("bad.wav") + " is not"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(path("bad.wav") + ": input"), std::string::npos) << "the path once: " << r.err;
    EXPECT_NE(r.out.find("FAILED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 of 3 files leveled; 1 failed"), std::string::npos) << r.out;
    // With several inputs the report is a JSON array, so it opens with a bracket.
    EXPECT_EQ(readText(path("all.json")).substr(0, 2), "[\n");
    for (const char* name : { "a", "c" }) {
        SCOPED_TRACE(name);
        const std::string extension = std::string(name) == "a" ? ".wav" : ".flac";
        const std::string single = path(std::string(name) + "-single" + extension);
        const Result one = run("-q --bundle '" + kBundle + "' --preset Tuned " + shellWord(path(name + extension)) + " " +
                               shellWord(single));
        ASSERT_EQ(one.status, 0) << one.err;
        // In the -o directory an output takes its input's name with "-leveled" before the
        // unchanged extension.
        const ReadBack batch = readWav(path("out/" + std::string(name) + "-leveled" + extension));
        // Two files that both read back empty would compare equal below, so this has to come
        // first.
        ASSERT_FALSE(batch.samples.empty());
        // Exact equality: running beside other files must not change a single sample.
        EXPECT_EQ(batch.samples, readWav(single).samples);
        EXPECT_EQ(batch.info.format, readWav(single).info.format);
    }
    // access returns 0 for a file that exists, so this asks that the failed input left no output
    // behind.
    EXPECT_NE(access(path("out/bad-leveled.wav").c_str(), F_OK), 0);
}

// Standard input and output: what ffmpeg and sox users pipe.
TEST_F(Render, PipesThroughFfmpegAndSox)
{
    if (!installed("ffmpeg") || !installed("sox"))
        GTEST_SKIP() << "ffmpeg or sox is not installed";
    const StereoBuffer in = speechLike(48000 * 3, 48000.0);
    writeWav(path("in.wav"), in, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    // The common start of each pipeline; the cases add their own options and the "-" that stands
    // for standard input or output.
    const std::string tool = shellWord(kTool) + " -q --bundle '" + kBundle + "' --preset Tuned";
    // sox works in 32-bit integers: 24-bit samples pass it exactly, floats do not.
    writeWav(path("in24.wav"), in, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000);
    // These three runs go from file to file and make the references that the piped runs must match
    // exactly, each with the options of its case.
    ASSERT_EQ(run("-q --bundle '" + kBundle + "' --preset Tuned " + shellWord(path("in.wav")) + " " +
                  shellWord(path("file.wav"))).status, 0);
    ASSERT_EQ(run("-q --bundle '" + kBundle + "' --preset Tuned --format pcm24 " + shellWord(path("in24.wav")) + " " +
                  shellWord(path("file24.wav"))).status, 0);
    ASSERT_EQ(run("-q --bundle '" + kBundle + "' --preset Tuned --hold " + shellWord(path("in.wav")) + " " +
                  shellWord(path("held-file.wav"))).status, 0);
    struct Case {
        const char* what;
        std::string pipeline; // writes out.wav
        const char* expected;
    };
    const std::string in32 = shellWord(path("in.wav"));
    const Case cases[] = {
        { "ffmpeg into the tool into ffmpeg",
          "ffmpeg -v error -i " + in32 + " -c:a pcm_f32le -f wav - | " + tool +
              " - - | ffmpeg -v error -y -i - -c:a pcm_f32le " + shellWord(path("out.wav")),
          "file.wav" },
        { "sox into the tool into sox",
          "sox " + shellWord(path("in24.wav")) + " -t wav - | " + tool + " --format pcm24 - - | sox -t au - " +
              shellWord(path("out.wav")),
          "file24.wav" },
        { "held, from a pipe",
          "ffmpeg -v error -i " + in32 + " -c:a pcm_f32le -f wav - | " + tool + " --hold - " +
              shellWord(path("held.wav")) + " && cp " + shellWord(path("held.wav")) + " " + shellWord(path("out.wav")),
          "held-file.wav" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the output of the case before could be read and pass for this one's.
        unlink(path("out.wav").c_str());
        // With pipefail the pipeline fails if any program in it fails, not only the last. The
        // script is run by bash because the plain shell behind std::system need not know that
        // option.
        std::ofstream(path("pipe.sh")) << "set -o pipefail\n" << c.pipeline << " 2>" << shellWord(path("err")) << "\n";
        ASSERT_EQ(std::system(("bash " + shellWord(path("pipe.sh"))).c_str()), 0) << readText(path("err"));
        const ReadBack out = readWav(path("out.wav"));
        // A WAV header written to a pipe cannot be patched with the final size afterwards, so the
        // exact count shows that the audio was read to its true end and nothing beyond it.
        ASSERT_EQ(out.samples.size(), 2 * in.frames());
        if (*c.expected != '\0') {
            EXPECT_EQ(out.samples, readWav(path(c.expected)).samples);
        }
    }
    EXPECT_EQ(files(), (std::vector<std::string>{ "err", "file.wav", "file24.wav", "held-file.wav", "held.wav", "in.wav",
                                                  "in24.wav",
                                                  "out.wav", "pipe.sh" }))
        << "no spool file left";

    // The video case: ffmpeg passes plug-ins no options, so its users pipe.
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=duration=2:size=160x120:rate=10 -f lavfi -i "
                           "sine=frequency=440:duration=2:sample_rate=48000 -ac 2 -c:v mpeg4 -c:a aac -shortest " +
                           shellWord(path("video.mp4")))
                              .c_str()),
              0);
    const std::string video = shellWord(path("video.mp4"));
    // The picture is taken from the original file (-map 0:v) and copied untouched, the sound from
    // the pipe (-map 1:a). Naming both keeps the original sound out.
    ASSERT_EQ(std::system(("ffmpeg -v error -i " + video + " -f wav - | " + tool + " - - | ffmpeg -v error -y -i " +
                           video + " -i - -map 0:v -map 1:a -c:v copy " + shellWord(path("leveled.mp4")))
                              .c_str()),
              0);
    const Result probe = run("", "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " +
                                     shellWord(path("leveled.mp4")) + "; true; ");
    (void)probe;
    ASSERT_EQ(std::system(("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + shellWord(path("leveled.mp4")) +
                           " > " + shellWord(path("streams.txt")))
                              .c_str()),
              0);
    // One line per stream: exactly one video and one audio stream, in that order. A second "audio"
    // line would mean the unleveled sound had come along.
    EXPECT_EQ(readText(path("streams.txt")), "video\naudio\n");
}

// --quality reaches the encoders: better quality, larger files; more compression, smaller.
TEST_F(Render, QualityReachesTheEncoder)
{
    writeWav(path("in.wav"), steppedProgram(48000 * 4, 48000.0, 6), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    const auto size = [&](const std::string& name, const char* quality) {
        const Result r = run("-q -y --bundle '" + kBundle + "' --quality " + quality + " " + shellWord(path("in.wav")) +
                             " " + shellWord(path(name)));
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat info;
        return stat(path(name).c_str(), &info) == 0 ? info.st_size : 0;
    };
    EXPECT_GT(size("high.ogg", "0.9"), size("low.ogg", "0.1"));
    EXPECT_GT(size("high.mp3", "0.9"), size("low.mp3", "0.1"));
    EXPECT_GT(size("high.opus", "0.9"), size("low.opus", "0.1"));
    EXPECT_LT(size("small.flac", "1.0"), size("fast.flac", "0.0"));
    const Result bad = run("--quality 2 " + shellWord(path("in.wav")) + " " + shellWord(path("x.ogg")));
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "quietan-render: --quality takes a number from 0 to 1, not '2' (see --help)\n");
}

// --quality at each end of its scale and between them, through libsndfile's
// encoders: the file is what libsndfile itself writes of the same samples (the
// float WAV of the same command) at that setting, in size within 2 %.
TEST_F(Render, QualityIsLibsndfilesOwnSetting)
{
    // Tones, where FLAC's levels differ most: the channels apart, falling.
    StereoBuffer tones(48000 * 4);
    for (size_t i = 0; i < tones.frames(); ++i) {
        const double t = double(i) / 48000.0, fall = 0.6 * std::exp(-t / 1.5);
        tones.left[i] = float(fall * (std::sin(6.283185307179586 * 220.0 * t) + 0.3 * std::sin(6.283185307179586 * 661.0 * t)));
        tones.right[i] = float(0.4 * fall * std::sin(6.283185307179586 * 331.0 * t + 1.0));
    }
    writeWav(path("in.wav"), tones, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    const Result floatRun = run("-q -y --bundle '" + kBundle + "' --format float " + shellWord(path("in.wav")) + " " +
                                shellWord(path("float.wav")));
    ASSERT_EQ(floatRun.status, 0) << floatRun.err;
    const ReadBack leveled = readWav(path("float.wav"));
    ASSERT_EQ(leveled.info.frames, 48000 * 4);
    const auto bytes = [](const std::string& name) {
        struct stat info;
        return stat(name.c_str(), &info) == 0 ? double(info.st_size) : 0.0;
    };
    const struct {
        const char* extension;
        int command; // the setting --quality gives
    } codecs[] = {
        { "ogg", SFC_SET_VBR_ENCODING_QUALITY },
        { "opus", SFC_SET_VBR_ENCODING_QUALITY },
        { "mp3", SFC_SET_VBR_ENCODING_QUALITY },
        { "flac", SFC_SET_COMPRESSION_LEVEL },
    };
    for (const auto& codec : codecs) {
        for (const char* quality : { "0", "0.5", "1" }) {
            SCOPED_TRACE(std::string(codec.extension) + " --quality " + quality);
            const std::string out = path(std::string("q") + quality + "." + codec.extension);
            const Result r = run("-q -y --bundle '" + kBundle + "' --quality " + quality + " " +
                                 shellWord(path("in.wav")) + " " + shellWord(out));
            ASSERT_EQ(r.status, 0) << r.err;
            SF_INFO info = readWav(out).info;
            ASSERT_NE(info.format, 0);
            const std::string reference = path(std::string("ref.") + codec.extension);
            SNDFILE* const file = sf_open(reference.c_str(), SFM_WRITE, &info);
            ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
            sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
            double setting = std::atof(quality);
            sf_command(file, codec.command, &setting, sizeof(setting));
            EXPECT_EQ(sf_writef_float(file, leveled.samples.data(), leveled.info.frames), leveled.info.frames);
            sf_close(file);
            EXPECT_NEAR(bytes(out) / bytes(reference), 1.0, 0.02) << bytes(out) << " against " << bytes(reference);
        }
    }
}

// Both kinds of plot, with a bounded number of points.
TEST_F(Render, PlotsInSvgAndPng)
{
    writeWav(path("in.wav"), speechLike(48000 * 5, 48000.0), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    for (const char* name : { "levels.svg", "levels.png" }) {
        SCOPED_TRACE(name);
        // The extension of the plot name selects the kind of picture. The audio is named after the
        // plot, as in levels.svg.wav, so the second run does not meet the first one's output and
        // needs no -y.
        const Result r = run("-q --bundle '" + kBundle + "' --preset Tuned --hold --plot " + shellWord(path(name)) + " " +
                             shellWord(path("in.wav")) + " " + shellWord(path(std::string(name) + ".wav")));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string picture = readText(path(name));
        if (std::string(name).find(".svg") != std::string::npos) {
            // SVG is text, so the title and the curve's label can be searched for directly.
            EXPECT_NE(picture.find("<svg"), std::string::npos);
            EXPECT_NE(picture.find("Quietan: in.wav, preset Tuned"), std::string::npos) << "the title names the settings";
            EXPECT_NE(picture.find("short-term"), std::string::npos);
        } else {
            // A PNG file starts with one non-text byte followed by the letters PNG, so the
            // comparison starts at index 1.
            EXPECT_EQ(picture.substr(1, 3), "PNG");
        }
    }
}
