// SPDX-License-Identifier: ISC
// quietan-render as a user runs it: sample-exact against the plug-in driven
// directly, and one clear line for every kind of bad input.
#include "support/RenderTest.hpp"

#include <map>

// Runs the tool at three block sizes and compares each float WAV with direct() sample by sample
// using exact inequality. That is possible because 32-bit float output stores the plug-in's
// samples without rounding. The reference is made anew for each size, so the tool and the direct
// host always split the audio alike.
TEST_F(Render, OutputMatchesThePluginRunDirectly)
{
    // The 88,323 frames are no multiple of any block size tried: 64 leaves 3 frames over, 512
    // leaves 259 and 1000 leaves 323. Each run therefore ends on a partial block, and the frame
    // count checked below shows that this tail is neither dropped nor padded.
    const StereoBuffer in = programLike(44100 * 2 + 123);
    writeWav(path("in.wav"), in, 2);
    // Tuned, then threshold_rms set to -20.
    const float controls[4] = { 6.0f, -4.0f, -20.0f, 1.0f };
    for (uint32_t block : { 64u, 512u, 1000u }) {
        SCOPED_TRACE(block);
        const std::string out = path("out" + std::to_string(block) + ".wav");
        const Result r = run("--quiet --bundle '" + kBundle + "' --preset Tuned --set threshold_rms=-20 --block " +
                             std::to_string(block) + " '" + path("in.wav") + "' '" + out + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        const ReadBack back = readWav(out);
        EXPECT_EQ(back.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(back.info.samplerate, 44100);
        ASSERT_EQ(back.info.channels, 2);
        // This has to be an ASSERT: the comparison below indexes back.samples up to 2 * frames - 1
        // and would read past the end of a shorter file.
        ASSERT_EQ(size_t(back.info.frames), in.frames());

        const StereoBuffer expected = direct(in, block, controls);
        // Mismatches are counted and checked once after the loop, so a wrong render gives one
        // failure with a total instead of one line per sample. Each comparison yields 0 or 1.
        size_t mismatches = 0;
        for (size_t i = 0; i < in.frames(); ++i) {
            mismatches += back.samples[2 * i] != expected.left[i];
            mismatches += back.samples[2 * i + 1] != expected.right[i];
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

// Checks that a one-channel input gives a one-channel output holding the plug-in's left channel.
// No --block is passed while the reference uses 512 frames, so the tool's default block size has
// to give the same samples as 512 does.
TEST_F(Render, MonoStaysMono)
{
    StereoBuffer mono = programLike(30000);
    // With both channels equal, the one-channel file and the stereo buffer given to direct() hold
    // the same signal.
    mono.right = mono.left;
    writeWav(path("mono.wav"), mono, 1);
    const Result r = run("--quiet --bundle '" + kBundle + "' '" + path("mono.wav") + "' '" + path("mono-out.wav") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const ReadBack out = readWav(path("mono-out.wav"));
    ASSERT_EQ(out.info.channels, 1);
    const StereoBuffer expected = direct(mono, 512, kDefaults);
    // A mono file has one sample per frame, so the index is i here and not 2 * i as in the stereo
    // tests.
    for (size_t i = 0; i < mono.frames(); ++i)
        ASSERT_EQ(out.samples[i], expected.left[i]) << i;
}

// OUTPUT's extension picks the container through libsndfile's table; without
// one the input's is kept; --format still picks the encoding.
TEST_F(Render, TheContainerFollowsTheOutputsExtension)
{
    const StereoBuffer in = programLike(30000, 48000.0, 0.5f);
    writeWav(path("in.wav"), in, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    writeWav(path("in16.flac"), in, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000);
    // One render: the file read, the name written, further options and the libsndfile format
    // expected back. extra goes into the command unquoted, so that "--format pcm16" reaches the
    // tool as two words and an empty string adds only a space.
    struct Case {
        const char* input;
        const char* output;
        const char* extra;
        int format;
    };
    // Without --format the encoding follows the input where the new container can hold it: 16-bit
    // FLAC stays 16-bit in WAV and float stays float in AIFF, CAF, W64 and RF64. Float into FLAC,
    // which stores integers only, becomes 24-bit. "c.FLAC" shows that the case of the extension
    // does not matter, and "no-extension" that the input's container is then used.
    const Case cases[] = {
        { "in.wav", "a.flac", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_24 },
        { "in16.flac", "b.wav", "", SF_FORMAT_WAV | SF_FORMAT_PCM_16 }, // the input's encoding kept
        { "in16.flac", "b-float.wav", "--format float", SF_FORMAT_WAV | SF_FORMAT_FLOAT },
        { "in16.flac", "c.FLAC", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
        { "in16.flac", "no-extension", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
        { "in.wav", "d.aiff", "", SF_FORMAT_AIFF | SF_FORMAT_FLOAT },
        { "in.wav", "e.caf", "", SF_FORMAT_CAF | SF_FORMAT_FLOAT },
        { "in.wav", "f.w64", "", SF_FORMAT_W64 | SF_FORMAT_FLOAT },
        { "in.wav", "g.rf64", "", SF_FORMAT_RF64 | SF_FORMAT_FLOAT },
        { "in.wav", "h.ogg", "", SF_FORMAT_OGG | SF_FORMAT_VORBIS },
        { "in.wav", "i.opus", "", SF_FORMAT_OGG | SF_FORMAT_OPUS },
        { "in.wav", "j.wav", "--format pcm24", SF_FORMAT_WAV | SF_FORMAT_PCM_24 },
        { "in16.flac", "k.wav", "--format double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE },
        { "in.wav", "l.wav", "--format pcm32", SF_FORMAT_WAV | SF_FORMAT_PCM_32 },
        { "in.wav", "m.aiff", "--format pcm16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 },
        { "in.wav", "n.flac", "--format pcm16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
        // OUTPUT '-': AU on standard output, float whatever the input, unless --format says otherwise.
        { "in16.flac", "stdout-a.au", "", SF_FORMAT_AU | SF_FORMAT_FLOAT },
        { "in.wav", "stdout-b.au", "", SF_FORMAT_AU | SF_FORMAT_FLOAT },
        { "in16.flac", "stdout-c.au", "--format pcm16", SF_FORMAT_AU | SF_FORMAT_PCM_16 },
    };
    // One reference serves the whole table, but it is made from the float samples. Rows that read
    // in16.flac start from audio already rounded to 16 bits and can't be compared with it, hence
    // the test on c.input below.
    const StereoBuffer expected = direct(in, 512, kDefaults, 48000.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // rfind with position 0 looks only at the start of the string, so this is a "starts with"
        // test: "stdout-a.au" gives 0 and true, "a.flac" gives npos and false. For marked rows the
        // tool is given "-" and the name serves only for the file made from its output.
        const bool toStdout = std::string(c.output).rfind("stdout-", 0) == 0;
        const Result r = run("--quiet --bundle '" + kBundle + "' " + c.extra + " '" + path(c.input) + "' " +
                             (toStdout ? std::string("-") : shellWord(path(c.output))));
        ASSERT_EQ(r.status, 0) << r.err;
        // The captured audio is put into a file so that readWav can open it like the others. The
        // stream is a temporary that closes at the end of the statement, so the bytes are flushed
        // before the read. Binary mode keeps them unchanged.
        if (toStdout)
            std::ofstream(path(c.output), std::ios::binary) << r.out;
        const ReadBack out = readWav(path(c.output));
        EXPECT_EQ(out.info.format, c.format);
        EXPECT_EQ(out.info.samplerate, 48000);
        // The count is checked for Vorbis and Opus as well: an encoder's delay or padding must not
        // show up as extra or lost frames.
        EXPECT_EQ(out.info.frames, 30000);
        // The mask drops the container bits and leaves the encoding, so WAV, AIFF, CAF and AU
        // floats all pass the first half. Only float files can be compared exactly. The right
        // channel is the one checked here.
        if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT && std::string(c.input) == "in.wav") {
            for (size_t i = 0; i < in.frames(); ++i)
                ASSERT_EQ(out.samples[2 * i + 1], expected.right[i]) << i;
        }
    }
}

// Leveling can drive samples past full scale. Integer outputs clip them, count
// them and say so; float outputs keep them and warn; a lossy one (its encoder
// takes float) clips nothing and warns that it peaks above full scale.
TEST_F(Render, SamplesBeyondFullScaleAreClippedAndCountedNeverWrapped)
{
    const StereoBuffer in = programLike(44100 + 77, 44100.0, 0.95f);
    writeWav(path("in.wav"), in, 2);
    writeWav(path("in.flac"), in, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const StereoBuffer expected = direct(in, 512, kTuned);
    // The FLAC input is 16-bit, so its samples differ slightly from the buffer it was written
    // from. Reading it back gives what the tool will decode, and the second reference starts from
    // that. Otherwise the number of samples over full scale could differ from the tool's count.
    const ReadBack flacIn = readWav(path("in.flac"));
    StereoBuffer fromFlac(in.frames());
    // Splits the interleaved samples into two channels: frame i holds left at 2 * i and right at 2
    // * i + 1.
    for (size_t i = 0; i < in.frames(); ++i) {
        fromFlac.left[i] = flacIn.samples[2 * i];
        fromFlac.right[i] = flacIn.samples[2 * i + 1];
    }
    const StereoBuffer expectedFromFlac = direct(fromFlac, 512, kTuned);

    // clips and lossy choose which of three sets of checks a row gets: integer output that clips,
    // lossy output, or, with both false, float output that keeps its overs. lossy has a default so
    // that most rows can leave it out.
    struct Case {
        const char* input;
        const char* output;
        const char* format;
        bool clips;
        bool lossy = false;
    };
    // "out.flac" has no --format and still clips, because it keeps the 16-bit encoding of in.flac.
    const Case cases[] = {
        { "in.wav", "pcm16.wav", "--format pcm16", true },
        { "in.wav", "pcm24.wav", "--format pcm24", true },
        { "in.flac", "out.flac", "", true },
        { "in.wav", "float.wav", "", false },
        { "in.wav", "double.wav", "--format double", false },
        { "in.wav", "out.mp3", "", false, true },
        { "in.wav", "out.ogg", "", false, true },
        { "in.wav", "out.m4a", "", false, true }, // through FFmpeg
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const StereoBuffer& want = std::string(c.input) == "in.flac" ? expectedFromFlac : expected;
        // overs counts samples, not frames, and only those strictly beyond 1.0. A frame with 1.2
        // on the left and -1.1 on the right adds 2, while one at exactly 1.0 adds nothing. The
        // tool's own count has to match this figure exactly.
        size_t overs = 0;
        float peak = 0.0f;
        for (size_t i = 0; i < in.frames(); ++i) {
            overs += (std::fabs(want.left[i]) > 1.0f) + (std::fabs(want.right[i]) > 1.0f);
            peak = std::max({ peak, std::fabs(want.left[i]), std::fabs(want.right[i]) });
        }
        // Guards the test itself: with no samples past full scale there would be no warning, and
        // the checks on clipping would have nothing to work on.
        ASSERT_GT(overs, 10u) << "the fixture must drive the output past full scale";

        // Each row gets report and output names of its own. The run has no -y, so a name used
        // twice would be refused as an existing file.
        const std::string report = path(std::string(c.output) + ".json");
        const Result r = run("--bundle '" + kBundle + "' --preset Tuned " + c.format + " --report '" + report + "' '" +
                             path(c.input) + "' '" + path(c.output) + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        // One newline means one line: the warning is given once, with no progress output around
        // it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        const std::string json = readText(report);
        if (c.lossy) {
            // Nothing is clipped before the encoder; the figures are those
            // that went into it, the direct host's.
            EXPECT_EQ(r.err.rfind("quietan-render: warning: " + path(c.output) + " peaks at +", 0), 0u) << r.err;
            // The comma is part of the search so that the whole number must match; without it, a
            // count of 12 would also be found in 120. The other searches for this field do the
            // same.
            EXPECT_NE(json.find("\"clipped_samples\": 0,"), std::string::npos) << json;
            EXPECT_EQ(r.out.find("clipped samples"), std::string::npos) << r.out;
            // The report gives the peak in decibels, so the linear peak is converted first: 1.5,
            // for example, becomes 20 * log10(1.5), about 3.52 dBFS.
            EXPECT_NEAR(jsonValue(json, "sample_peak_dbfs", "output"), 20.0 * std::log10(peak), 0.01) << json;
            // Lossy files are not read back, since a codec does not return the samples it was
            // given and the comparisons below would mean nothing.
            continue;
        }
        const ReadBack out = readWav(path(c.output));
        ASSERT_EQ(out.samples.size(), 2 * in.frames());
        if (c.clips) {
            EXPECT_EQ(r.err, "quietan-render: warning: " + std::to_string(overs) +
                                 " samples beyond full scale were clipped in " + path(c.output) + "\n");
            EXPECT_NE(json.find("\"clipped_samples\": " + std::to_string(overs) + ","), std::string::npos) << json;
            EXPECT_NE(r.out.find("clipped samples     " + std::to_string(overs) + "\n"), std::string::npos) << r.out;
            // A product below zero means that the expected and the written sample have opposite
            // signs. An expected 1.2 that wrapped to -0.8 gives -0.96 and is counted; clipped to
            // 1.0 it gives 1.2 and is not. Expected values of 0.01 or less are ignored, as there a
            // tiny error could change the sign.
            size_t flipped = 0;
            for (size_t i = 0; i < in.frames(); ++i) {
                // Each pair holds the expected sample first and the one in the file second, for
                // the left and then the right channel of the frame.
                const float pairs[2][2] = { { want.left[i], out.samples[2 * i] }, { want.right[i], out.samples[2 * i + 1] } };
                for (const auto& p : pairs) {
                    flipped += p[0] * p[1] < 0.0f && std::fabs(p[0]) > 0.01f;
                    // A sample over full scale must end up at the limit and not merely keep its
                    // sign. The bound leaves room for integer formats whose highest value is just
                    // under 1.0: in 16 bits it is 32767 / 32768, about 0.99997.
                    if (std::fabs(p[0]) > 1.0f) {
                        EXPECT_GT(std::fabs(p[1]), 0.999f) << i;
                    }
                }
            }
            EXPECT_EQ(flipped, 0u) << "a sample beyond full scale wrapped to the other sign";
        } else {
            EXPECT_NE(r.err.find("quietan-render: warning: " + path(c.output) + " peaks at +"), std::string::npos) << r.err;
            EXPECT_NE(json.find("\"clipped_samples\": 0,"), std::string::npos) << json;
            float outPeak = 0.0f;
            for (float v : out.samples)
                outPeak = std::max(outPeak, std::fabs(v));
            // Exact equality holds for the double file too, since a float widened to double and
            // read back as float is unchanged.
            EXPECT_EQ(outPeak, peak) << "float keeps its overs";
        }
    }
}

// A read error or a short read is an error, never the end of the file.
TEST_F(Render, DamagedInputIsAnErrorNeverAShortOutput)
{
    const StereoBuffer audio = programLike(44100 * 2, 44100.0, 0.5f);
    writeWav(path("good.flac"), audio, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    writeWav(path("good.wav"), audio, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string flac = readText(path("good.flac"));
    // The first third keeps the FLAC header, which declares the full length, while most of the
    // audio behind it is gone. The tool can notice the loss only by comparing what it read with
    // what was declared.
    std::ofstream(path("cut.flac"), std::ios::binary) << flac.substr(0, flac.size() / 3);
    std::string corrupt = flac;
    // Flips bits in 400 bytes from the middle on. XOR with a nonzero value changes every byte it
    // touches, and the size stays the same, so this is damage inside the stream and not a missing
    // end.
    for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 400; ++i)
        corrupt[i] = char(corrupt[i] ^ 0x5a);
    std::ofstream(path("corrupt.flac"), std::ios::binary) << corrupt;
    writeWav(path("empty.wav"), StereoBuffer(0), 2);
    // This is the existing output. Its text must survive the failed runs below even though they
    // pass -y: permission to replace a file counts only once the render has succeeded.
    std::ofstream(path("existing.wav")) << "keep me\n";

    // message is searched for anywhere in the error line, so rows for damaged files give only the
    // path that must be named, and the empty file gives its full sentence.
    struct Case {
        const char* input;
        const char* block;
        std::string message;
    };
    // The cut file is read in both small and large blocks, because the break can fall at a
    // different place within a block and must be reported either way.
    const Case cases[] = {
        { "cut.flac", "64", path("cut.flac") },
        { "cut.flac", "4096", path("cut.flac") },
        { "corrupt.flac", "512", path("corrupt.flac") },
        { "empty.wav", "512", "input " + path("empty.wav") + " holds no audio\n" },
    };
    // The list is taken after all fixtures exist and before the first run, so any later difference
    // is something the tool left behind.
    const std::vector<std::string> before = files();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.block);
        // Each damaged input is rendered once to a new name and once over an existing file: the
        // first must not appear and the second must not change.
        for (const char* output : { "out.flac", "existing.wav" }) {
            const Result r = run("-y --bundle '" + kBundle + "' --block " + c.block + " '" + path(c.input) + "' '" +
                                 path(output) + "'");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("quietan-render: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(files(), before) << "no output, no temporary file";
            EXPECT_EQ(readText(path("existing.wav")), "keep me\n");
        }
    }
    // The good file renders whole at any block size.
    for (const char* block : { "64", "4096" }) {
        const Result r = run("-y -q --bundle '" + kBundle + "' --block " + block + " '" + path("good.flac") + "' '" +
                             path("out.wav") + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        // Neither block size divides the 88,200 frames: 64 leaves 8 over and 4096 leaves 2,184. A
        // short last block at the real end of the file must not be taken for the damage tested
        // above.
        EXPECT_EQ(readWav(path("out.wav")).info.frames, sf_count_t(audio.frames()));
    }
}

// A stream declares a placeholder length and holds what it holds: there the
// decoder's state decides.
TEST_F(Render, AStreamThatEndsEarlyIsWhole)
{
    const StereoBuffer audio = programLike(20000, 44100.0, 0.5f);
    writeWav(path("in.wav"), audio, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::string bytes = readText(path("in.wav"));
    // Finds the chunk id "data" in the WAV header. The four bytes after it are the chunk's size,
    // lowest byte first, and the samples follow.
    const size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    // 1,073,741,823 frames of 4 bytes, as a piped encoder declares
    const unsigned char placeholder[4] = { 0xfc, 0xff, 0xff, 0xff };
    // Overwrites the size at data + 4 to data + 7. Read lowest byte first, the four bytes give
    // 4,294,967,292, which divided by 4 bytes per frame is the count named above. The file still
    // holds only 20,000 frames, or 80,000 bytes.
    for (int i = 0; i < 4; ++i)
        bytes[data + 4 + i] = char(placeholder[i]);
    std::ofstream(path("placeholder.wav"), std::ios::binary) << bytes;
    // Opening a FIFO blocks until the other end is open too, so writer and tool have to run at the
    // same time. That is why cat is put in the background, and timeout ends it if the tool never
    // opens its end.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // The tool and the writer run side by side: the shell above started both.
    const Result piped = run("-q --bundle '" + kBundle + "' '" + path("fifo") + "' '" + path("piped.wav") + "'",
                             "(timeout 60 sh -c \"cat '" + path("placeholder.wav") + "' > '" + path("fifo") +
                                 "'\" >/dev/null 2>&1 &) ; ");
    ASSERT_EQ(piped.status, 0) << piped.err;
    const ReadBack out = readWav(path("piped.wav"));
    // The same shortfall in cut.flac is an error in the test before this one. Here the input is a
    // pipe with a placeholder length, and the 20,000 frames that arrived are the whole file.
    EXPECT_EQ(out.info.frames, 20000);
}

// Every path the run writes is checked before any audio is processed.
TEST_F(Render, PathsThatMustNotBeWrittenAreRefusedBeforeTheRender)
{
    const StereoBuffer audio = programLike(5000);
    writeWav(path("in.wav"), audio, 2);
    std::ofstream(path("existing.wav")) << "keep me\n";
    std::ofstream(path("existing.json")) << "{}\n";
    std::ofstream(path("existing.svg")) << "<svg/>\n";
    mkdir(path("sub").c_str(), 0755);
    symlink(path("in.wav").c_str(), path("link-to-in.wav").c_str());
    // gone.wav is never created, so this link points to nothing. Writing through it would create a
    // file at a place the user did not name.
    symlink(path("gone.wav").c_str(), path("dangling.wav").c_str());
    // A plot is .png or .svg: the input it must not overwrite is a WAV by that name.
    writeWav(path("in.svg"), audio, 2);

    // b and in end with a space so that the pieces below can be joined directly; out, which
    // usually comes last, does not.
    const std::string b = "--bundle '" + kBundle + "' ";
    const std::string in = shellWord(path("in.wav")) + " ";
    const std::string out = shellWord(path("out.wav"));
    // what appears only in the failure trace. message is the text after the "quietan-render: "
    // prefix and has to match the rest of standard error exactly.
    struct Case {
        const char* what;
        std::string arguments;
        std::string message;
    };
    // Files are compared by what they are and not by how they are spelled: "/./existing.wav" is
    // the existing output, link-to-in.wav is the input, and sub/../r.png equals r.png although
    // neither exists yet. The messages still quote each path as it was typed. Rows with -y show
    // that it does not lift the ban on using one file twice.
    const Case cases[] = {
        { "report over the input", b + "--report " + in + in + out,
          "--report " + path("in.wav") + " is the INPUT file\n" },
        { "plot over the input", b + "--plot " + shellWord(path("in.svg")) + " " + shellWord(path("in.svg")) + " " + out,
          "--plot " + path("in.svg") + " is the INPUT file\n" },
        { "report over the output", b + "--report " + out + " " + in + out,
          "OUTPUT " + path("out.wav") + " and --report " + path("out.wav") + " name the same file\n" },
        { "report over the output by another name", b + "-y --report '" + folder + "/./existing.wav' " + in +
                                                        shellWord(path("existing.wav")),
          "OUTPUT " + path("existing.wav") + " and --report " + folder + "/./existing.wav name the same file\n" },
        { "plot over the report", b + "--report " + shellWord(path("r.png")) + " --plot " + shellWord(path("r.png")) + " " +
                                      in + out,
          "--report " + path("r.png") + " and --plot " + path("r.png") + " name the same file\n" },
        { "two spellings of one new file", b + "--report sub/../r.png --plot r.png " + in + out,
          "--report sub/../r.png and --plot r.png name the same file\n" },
        { "output through a link to the input", b + "-y " + in + shellWord(path("link-to-in.wav")),
          "INPUT and OUTPUT are the same file: " + path("link-to-in.wav") + "\n" },
        { "existing output", b + in + shellWord(path("existing.wav")),
          "OUTPUT " + path("existing.wav") + " exists; use --overwrite (-y) to replace it\n" },
        { "existing report", b + "--report " + shellWord(path("existing.json")) + " " + in + out,
          "--report " + path("existing.json") + " exists; use --overwrite (-y) to replace it\n" },
        { "existing plot", b + "--plot " + shellWord(path("existing.svg")) + " " + in + out,
          "--plot " + path("existing.svg") + " exists; use --overwrite (-y) to replace it\n" },
        { "existing plot of an analysis", b + "--analyze --plot " + shellWord(path("existing.svg")) + " " + in,
          "--plot " + path("existing.svg") + " exists; use --overwrite (-y) to replace it\n" },
        { "output is a folder", b + "-y " + in + shellWord(path("sub")), "OUTPUT " + path("sub") + " is a folder\n" },
        { "plot is a folder", b + "--plot " + shellWord(path("sub")) + " " + in + out,
          "--plot " + path("sub") + " is a folder\n" },
        { "report folder missing", b + "--report " + shellWord(path("nowhere/r.json")) + " " + in + out,
          "folder for --report " + path("nowhere") + " does not exist\n" },
        { "dangling link", b + in + shellWord(path("dangling.wav")),
          "OUTPUT " + path("dangling.wav") + " is a symbolic link to nothing\n" },
        { "standard output for the report", b + "--report - " + in + out,
          "writing --report to standard output (-) is not supported; name a file\n" },
    };
    const std::vector<std::string> before = files();
    const std::string inBefore = readText(path("in.wav"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs inside the test folder, so that relative names such as r.png, and a file wrongly
        // created as "-", would land where files() can see them.
        const Result r = run(c.arguments, "cd '" + folder + "' && ");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "quietan-render: " + c.message);
        EXPECT_EQ(files(), before) << "nothing written, no temporary file, no file named -";
        EXPECT_EQ(readText(path("existing.wav")), "keep me\n");
        EXPECT_EQ(readText(path("existing.json")), "{}\n");
        EXPECT_EQ(readText(path("existing.svg")), "<svg/>\n");
        // The input is compared by content, since a list of names would not show that it had been
        // overwritten in place.
        EXPECT_EQ(readText(path("in.wav")), inBefore);
    }
}

// Files that are not new regular files: links, devices, FIFOs, replaced files.
TEST_F(Render, OutputsThatAreNotNewFilesAreWrittenWhereTheyPoint)
{
    const StereoBuffer audio = programLike(6000);
    writeWav(path("in.wav"), audio, 2);
    const std::string b = "-q --bundle '" + kBundle + "' ";

    // An existing output is replaced with -y and keeps its permission bits.
    std::ofstream(path("private.wav")) << "old\n";
    chmod(path("private.wav").c_str(), 0600);
    Result r = run(b + "-y " + shellWord(path("in.wav")) + " " + shellWord(path("private.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat info;
    ASSERT_EQ(stat(path("private.wav").c_str(), &info), 0);
    // The mask removes the file type and keeps the permission bits: a regular file's mode of
    // 0100600 becomes 0600. The output is built as a new file, so these bits do not carry over
    // unless the tool copies them from the old one.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(readWav(path("private.wav")).info.frames, 6000);

    // A link: the file it points to is replaced, and the link stays.
    mkdir(path("real").c_str(), 0755);
    std::ofstream(path("real/target.wav")) << "old\n";
    symlink(path("real/target.wav").c_str(), path("link.wav").c_str());
    r = run(b + "--overwrite " + shellWord(path("in.wav")) + " " + shellWord(path("link.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    // lstat describes the link itself. stat would follow it and report a regular file whether or
    // not the link had been replaced.
    ASSERT_EQ(lstat(path("link.wav").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(readWav(path("real/target.wav")).info.frames, 6000);

    // A character device is written to, never replaced by a file (a copy of
    // /dev/null where we may make one).
    std::string device = "/dev/null";
    // Making a device node needs root, and root is also the user for whom a wrong replacement
    // would destroy the system's /dev/null, so then a private copy is used. If mknod fails, as it
    // can in a container, the test goes on with /dev/null itself.
    if (geteuid() == 0 && mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        device = path("null");
    // The device is OUTPUT and --report at once and it already exists, yet the run needs no -y and
    // is not refused. The rules about existing files and about two names for one file do not apply
    // to a device.
    r = run(b + shellWord(path("in.wav")) + " " + shellWord(device) + " --report " + shellWord(device));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(device.c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    // Only "-" moves the summary to standard error: a device or a FIFO is a file like any other.
    const auto summaryOnStdout = [&](const Result& said) {
        EXPECT_NE(said.out.find("input   peak"), std::string::npos) << said.out;
        EXPECT_EQ(said.err, "");
    };
    // The options are written out here instead of using b, because b starts with -q and the
    // summary is what this run has to show.
    r = run(std::string("--bundle '") + kBundle + "' " + shellWord(path("in.wav")) + " " + shellWord(device));
    ASSERT_EQ(r.status, 0) << r.err;
    summaryOnStdout(r);

    // A FIFO is streamed to, in a container that streams.
    ASSERT_EQ(mkfifo(path("stream.au").c_str(), 0600), 0);
    r = run(b + shellWord(path("in.wav")) + " " + shellWord(path("stream.au")),
            "(timeout 60 cat '" + path("stream.au") + "' > '" + path("received.au") + "' 2>/dev/null &) ; ");
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool can exit before cat has written everything it received, so the file is polled for
    // up to 100 * 20 ms, or 2 seconds. The loop stops once 12,000 samples are there, which is
    // 6,000 stereo frames.
    for (int i = 0; i < 100 && readWav(path("received.au")).samples.size() < 12000; ++i)
        usleep(20000);
    const ReadBack received = readWav(path("received.au"));
    const StereoBuffer expected = direct(audio, 512, kDefaults);
    ASSERT_EQ(received.samples.size(), 12000u);
    for (size_t i = 0; i < audio.frames(); ++i)
        ASSERT_EQ(received.samples[2 * i], expected.left[i]) << i;
    // The FIFO must still be a FIFO: had the tool renamed a temporary file over it, a regular file
    // would stand here and the reader would have received nothing.
    ASSERT_EQ(stat(path("stream.au").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    ASSERT_EQ(mkfifo(path("stream2.au").c_str(), 0600), 0);
    r = run(std::string("--bundle '") + kBundle + "' " + shellWord(path("in.wav")) + " " + shellWord(path("stream2.au")),
            "(timeout 60 cat '" + path("stream2.au") + "' > /dev/null 2>&1 &) ; ");
    ASSERT_EQ(r.status, 0) << r.err;
    summaryOnStdout(r);
}

namespace {

// Starts the tool with standard output and error into files; returns its pid.
pid_t start(const std::vector<std::string>& arguments, const std::string& out, const std::string& err)
{
    // execv takes pointers to non-const char, hence the casts; the strings are not modified. The
    // array only borrows from kTool and arguments, both of which outlive the call.
    std::vector<char*> argv = { const_cast<char*>(kTool.c_str()) };
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        freopen(out.c_str(), "w", stdout);
        freopen(err.c_str(), "w", stderr);
        // On success this replaces the child and does not return, so the next line runs only if
        // the tool could not be started. _exit is used there because exit would run the test
        // program's own exit handlers and flush its copied buffers a second time. 127 is the
        // status a shell gives for a command it can't find.
        execv(kTool.c_str(), argv.data());
        _exit(127);
    }
    // Only the parent gets here with a child's pid, or with -1 if fork failed. The caller has to
    // check it and reap the child with waitpid.
    return pid;
}

} // namespace

// SIGINT, SIGTERM, SIGHUP and the other signals that end a process,
// mid-render, remove every temporary file and leave an existing output as it was.
TEST_F(Render, AnInterruptedRunLeavesNothingBehind)
{
    const StereoBuffer audio = programLike(44100 * 4, 44100.0, 0.5f);
    writeWav(path("in.wav"), audio, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string bytes = readText(path("in.wav"));
    // Both files the run would replace exist beforehand, and the command has -y. A signal must
    // leave their old contents, since they may be replaced only by a finished render.
    std::ofstream(path("out.wav")) << "old\n";
    std::ofstream(path("report.json")) << "old\n";
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const std::vector<std::string> before = files();

    // The usual three, and every other signal the manual names that ends a process.
    const std::pair<int, const char*> signals[] = {
        { SIGINT, "SIGINT" },   { SIGTERM, "SIGTERM" }, { SIGHUP, "SIGHUP" },       { SIGQUIT, "SIGQUIT" },
        { SIGUSR1, "SIGUSR1" }, { SIGUSR2, "SIGUSR2" }, { SIGALRM, "SIGALRM" },     { SIGVTALRM, "SIGVTALRM" },
        { SIGPROF, "SIGPROF" }, { SIGXCPU, "SIGXCPU" },
    };
    for (const auto& [signal, name] : signals) {
        SCOPED_TRACE(name);
        // The tool is started directly and not through a shell, so the pid is its own: the signal
        // reaches it and nothing in between, and waitpid returns its own status.
        const pid_t pid = start({ "-y", "--bundle", kBundle, "--report", path("report.json"), path("fifo"),
                                  path("out.wav") },
                                "/dev/null", path("stderr"));
        ASSERT_GT(pid, 0);
        // Half the file arrives, then the writer stalls: the render is under way.
        const int fifo = open(path("fifo").c_str(), O_WRONLY);
        ASSERT_GE(fifo, 0);
        // Half the file is about 350 kB, far more than the 64 KiB a Linux pipe holds by default.
        // The write can therefore complete only while the tool is reading, which shows that it has
        // begun to take in audio.
        ASSERT_EQ(write(fifo, bytes.data(), bytes.size() / 2), ssize_t(bytes.size() / 2));
        // Waits up to 500 * 10 ms, or 5 seconds, for a name starting with ".out.wav.", the
        // output's temporary file. A signal sent earlier would find nothing to remove, and the
        // test would prove nothing.
        bool temporary = false;
        for (int i = 0; i < 500 && !temporary; ++i) {
            for (const std::string& name : files())
                temporary = temporary || name.rfind(".out.wav.", 0) == 0;
            usleep(10000);
        }
        // EXPECT and not ASSERT, so that the function goes on to the kill and waitpid below and
        // does not leave a stalled child behind.
        EXPECT_TRUE(temporary) << "the render never started";
        usleep(50000);
        kill(pid, signal);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The write end stays open until the tool has gone. Closing it earlier would give the tool
        // an end of input, and it might finish for that reason instead of because of the signal.
        close(fifo);
        // The tool has to catch the signal, clean up and exit by itself. A process killed by the
        // signal's default action would fail here, as WIFEXITED is then false. The status follows
        // the shell's convention: 130 for SIGINT, which is 2, and 143 for SIGTERM, which is 15.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
        EXPECT_EQ(readText(path("stderr")), "quietan-render: stopped by " + std::string(name) +
                                                "; unfinished files removed\n");
        EXPECT_EQ(files(), before);
        EXPECT_EQ(readText(path("out.wav")), "old\n");
        EXPECT_EQ(readText(path("report.json")), "old\n");
    }
}

// gnuplot sees no name the user typed, and what it says reaches the user.
TEST_F(Render, ThePlotIsDrawnSafelyAndItsFailuresShow)
{
    writeWav(path("in.wav"), programLike(20000), 2);
    const std::string b = "-q --bundle '" + kBundle + "' ";
    // A quote in the name would end a gnuplot string and run the rest.
    const std::string hostile = "x';system('touch $PWNED_AT');'.png";
    // The backslash keeps the shell from expanding $PWNED_AT, so the tool gets the name with the
    // variable in it. The variable is set in the tool's environment and inherited by gnuplot, so a
    // command that did run would create the file PWNED in the test folder.
    Result r = run(b + "--plot \"x';system('touch \\$PWNED_AT');'.png\" in.wav out.wav",
                   "cd '" + folder + "' && PWNED_AT='" + path("PWNED") + "' ");
    ASSERT_EQ(r.status, 0) << r.err;
    // A PNG file starts with one non-text byte followed by the letters PNG, hence the offset of 1.
    EXPECT_EQ(readText(path(hostile)).substr(1, 3), "PNG");
    // The full list shows three things at once: the plot has exactly the name that was typed, no
    // PWNED file exists and no temporary file is left.
    EXPECT_EQ(files(), (std::vector<std::string>{ "in.wav", "out.wav", hostile }));
    // Nor does a backtick in the input's name, which the title holds, run a command.
    const std::string ticked = "q`touch $PWNED_AT`.wav";
    ASSERT_EQ(std::rename(path("in.wav").c_str(), path(ticked).c_str()), 0);
    r = run(b + "--plot ticked.svg " + shellWord(path(ticked)) + " ticked.wav",
            "cd '" + folder + "' && PWNED_AT='" + path("PWNED") + "' ");
    // The input gets its old name back before the status is checked, because the runs below read
    // in.wav.
    ASSERT_EQ(std::rename(path(ticked).c_str(), path("in.wav").c_str()), 0);
    ASSERT_EQ(r.status, 0) << r.err;
    // access returns 0 when the file exists, so any other value means that the command did not
    // run.
    EXPECT_NE(access(path("PWNED").c_str(), F_OK), 0) << "gnuplot ran the command in the name";
    // Both files are removed because the checks below compare the complete list of names in the
    // folder.
    unlink(path("ticked.svg").c_str());
    unlink(path("ticked.wav").c_str());

    // A gnuplot that fails: the audio is complete, the plot is not, the exit code says which.
    mkdir(path("bin").c_str(), 0755);
    std::ofstream(path("bin/gnuplot")) << "#!/bin/sh\necho 'line 1: unknown terminal pngcairo' >&2\nexit 1\n";
    chmod(path("bin/gnuplot").c_str(), 0755);
    // The script's folder comes first in PATH and so hides an installed gnuplot; the system
    // folders stay for the shell and its commands.
    r = run(b + "--plot plot.png in.wav out2.wav", "cd '" + folder + "' && PATH='" + path("bin") + ":/usr/bin:/bin' ");
    // Status 3 sets this case apart from 1, where no audio was written. A calling script can tell
    // that out2.wav is complete and only the plot is missing.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "quietan-render: gnuplot could not draw the plot plot.png: line 1: unknown terminal pngcairo; "
                     "the audio was written to out2.wav\n");
    EXPECT_EQ(readWav(path("out2.wav")).info.frames, 20000);
    EXPECT_EQ(files(), (std::vector<std::string>{ "bin", "in.wav", "out.wav", "out2.wav", hostile }));
    // The report is put in place with the audio: only the plot is missing.
    r = run(b + "--report r.json --plot plot.png in.wav out3.wav",
            "cd '" + folder + "' && PATH='" + path("bin") + ":/usr/bin:/bin' ");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(readWav(path("out3.wav")).info.frames, 20000);
    EXPECT_NE(readText(path("r.json")).find("\"tool\": \"quietan-render\""), std::string::npos);
    EXPECT_EQ(files(), (std::vector<std::string>{ "bin", "in.wav", "out.wav", "out2.wav", "out3.wav", "r.json", hostile }));
}

// Non-finite samples are silence to the plug-in: the report counts them and
// keeps every other figure finite and right.
TEST_F(Render, TheReportStaysTrueWithNonFiniteSamples)
{
    const StereoBuffer clean = programLike(20000, 44100.0, 0.5f);
    StereoBuffer dirty = clean;
    StereoBuffer zeroed = clean;
    // Three positions far apart, so that the three bad samples fall into different blocks: frame
    // 100 gets a NaN, 5000 a positive and 15000 a negative infinity, with the second in the right
    // channel.
    const size_t at[] = { 100, 5000, 15000 };
    dirty.left[at[0]] = std::nanf("");
    dirty.right[at[1]] = HUGE_VALF;
    dirty.left[at[2]] = -HUGE_VALF;
    // The twin file has plain zeros at the same places. If bad samples are truly treated as
    // silence, both renders and both reports have to agree.
    zeroed.left[at[0]] = zeroed.right[at[1]] = zeroed.left[at[2]] = 0.0f;
    writeWav(path("dirty.wav"), dirty, 2);
    writeWav(path("zeroed.wav"), zeroed, 2);
    const std::string b = "--bundle '" + kBundle + "' ";
    const Result r = run(b + "--report " + shellWord(path("dirty.json")) + " " + shellWord(path("dirty.wav")) + " " +
                         shellWord(path("dirty-out.wav")));
    const Result z = run(b + "--report " + shellWord(path("zeroed.json")) + " " + shellWord(path("zeroed.wav")) + " " +
                         shellWord(path("zeroed-out.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(r.err, "quietan-render: warning: 3 input samples were NaN, infinite or beyond +100 dBFS and were "
                     "taken as silence\n");
    EXPECT_NE(r.out.find("non-finite input    3 samples, taken as silence\n"), std::string::npos) << r.out;
    // An infinite level would be printed with "inf" in it, so this search covers all the figures
    // of the summary at once.
    EXPECT_EQ(r.out.find("inf"), std::string::npos) << r.out;
    // Apart from the count, its warning and the names, the report is that of the same audio with zeros there.
    const auto withoutPaths = [](std::string json) {
        // Each named field is erased from its key to the end of its line, with the newline kept.
        // This works because the report puts each of these fields on a line of its own.
        for (const char* field : { "\"input_path\"", "\"output_path\"", "\"warnings\"" }) {
            const size_t at = json.find(field);
            if (at != std::string::npos)
                json.erase(at, json.find('\n', at) - at);
        }
        return json;
    };
    std::string dirtyJson = withoutPaths(readText(path("dirty.json")));
    const std::string count = "\"non_finite_samples\": 3,";
    // Has to hold before the replace below: with the text absent, find returns npos and replace
    // would throw.
    ASSERT_NE(dirtyJson.find(count), std::string::npos) << dirtyJson;
    dirtyJson.replace(dirtyJson.find(count), count.size(), "\"non_finite_samples\": 0,");
    EXPECT_EQ(dirtyJson, withoutPaths(readText(path("zeroed.json"))));
    // Samples, not bytes: libsndfile stamps the time into a float WAV's PEAK chunk.
    EXPECT_EQ(readWav(path("dirty-out.wav")).samples, readWav(path("zeroed-out.wav")).samples);
}

// The conventions of command-line audio tools, and how the controls are
// made: the defaults, then the preset, then every --set in its order,
// wherever on the line each stands. Each output against the plug-in hosted
// directly with the controls the README's order gives.
TEST_F(Render, CommandLineConventions)
{
    // The leading dash makes the name look like an option. The runs below reach the file either
    // after "--", which ends the options, or as "./-dash.wav".
    writeWav(path("-dash.wav"), programLike(9000), 2);
    // controls holds the values the command line should lead to, in the order pregain,
    // threshold_peak, threshold_rms, listen. They go straight to direct(), so the output shows
    // which values the tool really used.
    struct Case {
        const char* what;
        std::string arguments;
        const char* output;
        float controls[kControlCount];
    };
    // The last row traced: Tuned sets pregain to 6 and threshold_peak to -4, the first --set makes
    // pregain 3, the next threshold_peak -30, and the one after the files makes pregain 1. The
    // result is 1 and -30, with threshold_rms and listen still from the preset.
    const Case cases[] = {
        { "attached values", "--bundle='" + kBundle + "' --preset=Tuned -- -dash.wav a.wav", "a.wav",
          { kTuned[0], kTuned[1], kTuned[2], kTuned[3] } },
        { "preset label in any case", "--bundle '" + kBundle + "' --preset tUNED ./-dash.wav b.wav", "b.wav",
          { kTuned[0], kTuned[1], kTuned[2], kTuned[3] } },
        { "options after the files", "./-dash.wav c.wav --preset TUNED --bundle '" + kBundle + "'", "c.wav",
          { kTuned[0], kTuned[1], kTuned[2], kTuned[3] } },
        // A --set ahead of the preset on the line still comes after it.
        { "a --set before the preset", "--bundle '" + kBundle + "' --set pregain=0 --preset Tuned ./-dash.wav d.wav",
          "d.wav", { 0.0f, kTuned[1], kTuned[2], kTuned[3] } },
        // Repeated: each control set, the last --set of one control the one kept.
        { "--set repeated", "--bundle '" + kBundle + "' --preset Tuned --set pregain=3 --set=threshold_peak=-30 " +
                                "./-dash.wav e.wav --set pregain=1",
          "e.wav", { 1.0f, -30.0f, kTuned[2], kTuned[3] } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = run("-q " + c.arguments, "cd '" + folder + "' && ");
        ASSERT_EQ(r.status, 0) << r.err;
        // The input is generated again instead of being kept, which relies on programLike giving
        // the same samples for the same arguments.
        const StereoBuffer expected = direct(programLike(9000), 512, c.controls);
        const ReadBack out = readWav(path(c.output));
        ASSERT_EQ(out.samples.size(), 18000u);
        size_t differ = 0;
        for (size_t i = 0; i < 9000; ++i)
            differ += (out.samples[2 * i] != expected.left[i]) + (out.samples[2 * i + 1] != expected.right[i]);
        EXPECT_EQ(differ, 0u) << "samples unlike the plug-in's with these controls";
    }
    const Result help = run("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* piece : { "-y, --overwrite", "Exit codes:", "  3    the audio was written", "128+N" })
        EXPECT_NE(help.out.find(piece), std::string::npos) << piece;
    // The option stands last with no value after it. Mistakes in the command line give status 2,
    // unlike files that can't be used, which give 1.
    const Result missing = run("--bundle");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "quietan-render: --bundle needs a value (see --help)\n");
}

// Title, artist and the other strings libsndfile carries survive.
TEST_F(Render, TagsAreCopied)
{
    const StereoBuffer audio = programLike(8000, 44100.0, 0.5f);
    const std::map<int, std::string> tags = { { SF_STR_TITLE, "Episode 12: Quiet rooms" },
                                              { SF_STR_ARTIST, "The Hosts" },
                                              { SF_STR_COMMENT, "recorded in one take" },
                                              { SF_STR_DATE, "2026-12-01" } };
    ASSERT_TRUE(writeTagged(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, tags, audio));

    // Every string libsndfile carries, from a FLAC file, into each container
    // that keeps strings: what the output holds is what libsndfile keeps when
    // it writes that container itself.
    const std::map<int, std::string> all = {
        { SF_STR_TITLE, "Episode 12" },     { SF_STR_COPYRIGHT, "(c) 2026 The Hosts" },
        { SF_STR_SOFTWARE, "A recorder" },  { SF_STR_ARTIST, "The Hosts" },
        { SF_STR_COMMENT, "one take" },     { SF_STR_DATE, "2026-12-01" },
        { SF_STR_ALBUM, "Season 2" },       { SF_STR_LICENSE, "CC-BY-4.0" },
        { SF_STR_TRACKNUMBER, "12" },       { SF_STR_GENRE, "Podcast" },
    };
    const auto writeAll = [&](const std::string& name, int format) {
        return writeTagged(name, format, 44100, all, audio);
    };
    // Reads whatever strings a file holds into a map by libsndfile id. Absent strings are left out
    // and a file that can't be opened gives an empty map, so two empty results would compare
    // equal; callers have to rule that out first. Values are copied into std::string because
    // sf_get_string's pointers belong to the open handle.
    const auto tagsOf = [](const std::string& name) {
        std::map<int, std::string> found;
        SF_INFO i = {};
        SNDFILE* const f = sf_open(name.c_str(), SFM_READ, &i);
        if (f == nullptr)
            return found;
        for (int id = SF_STR_FIRST; id <= SF_STR_LAST; ++id) {
            if (const char* const value = sf_get_string(f, id))
                found[id] = value;
        }
        sf_close(f);
        return found;
    };
    ASSERT_TRUE(writeAll(path("all.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_24));
    // The source has to hold all ten strings; otherwise a tag lost here would look like one lost
    // by the tool.
    ASSERT_EQ(tagsOf(path("all.flac")).size(), all.size());
    const std::pair<const char*, int> containers[] = {
        { "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24 }, { "ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS },
        { "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24 },
        { "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24 }, { "rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24 },
    };
    for (const auto& container : containers) {
        SCOPED_TRACE(container.first);
        const std::string reference = path(std::string("reference.") + container.first);
        // The reference is written by libsndfile directly, with the same strings and format.
        // Containers differ in which strings they can store, so comparing with it asks the tool
        // only for what that container keeps.
        ASSERT_TRUE(writeAll(reference, container.second));
        const std::string out = path(std::string("all-out.") + container.first);
        const Result r = run("-q --bundle '" + kBundle + "' " + shellWord(path("all.flac")) + " " + shellWord(out));
        ASSERT_EQ(r.status, 0) << r.err;
        // Without this check, two files that both lost their tags, or could not be opened, would
        // pass the comparison below.
        EXPECT_FALSE(tagsOf(reference).empty());
        EXPECT_EQ(tagsOf(out), tagsOf(reference));
    }

    for (const char* output : { "out.wav", "out.flac" }) {
        SCOPED_TRACE(output);
        const Result r = run("-q --bundle '" + kBundle + "' " + shellWord(path("in.wav")) + " " + shellWord(path(output)));
        ASSERT_EQ(r.status, 0) << r.err;
        SF_INFO back = {};
        SNDFILE* const copy = sf_open(path(output).c_str(), SFM_READ, &back);
        ASSERT_NE(copy, nullptr);
        for (const auto& tag : tags) {
            const char* const value = sf_get_string(copy, tag.first);
            // A missing string comes back as null and is turned into an empty one, so that the
            // failure message shows it beside the expected text.
            EXPECT_STREQ(value != nullptr ? value : "", tag.second.c_str());
        }
        sf_close(copy);
    }
}

// Renders a full-scale sine, whose levels can be worked out by hand, with a report and a plot, and
// checks the figures in the summary and the JSON as well as the list of files left behind.
TEST_F(Render, ReportJsonAndPlot)
{
    writeWav(path("in.wav"), sine(44100 * 2, 1000.0, 1.0, 44100.0), 2);
    const Result r = run("--bundle '" + kBundle + "' --report '" + path("report.json") + "' --plot '" +
                         path("plot.png") + "' '" + path("in.wav") + "' '" + path("out.wav") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("reduction reached   -"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("input   peak        0.00 dBFS"), std::string::npos) << r.out << "no sign on a figure that rounds to 0";
    EXPECT_EQ(r.err, "") << "no progress bar when standard error is not a terminal";

    const std::string json = readText(path("report.json"));
    // A sine with amplitude 1 peaks at 0 dBFS, and its RMS is 1 / sqrt(2), which is -3.01 dB. The
    // peak is matched as "0.000", so a value that rounds to "-0.000" fails.
    EXPECT_NE(json.find("\"input\": {\"peak_dbfs\": 0.000, \"average_dbfs\": -3.01"), std::string::npos)
        << json << "no sign on a figure that rounds to 0";
    // A full-scale sine settles at about -8.08 dB and first exceeds after about 150 ms.
    const size_t at = json.find("\"reduction_db\": ");
    ASSERT_NE(at, std::string::npos);
    // The 16 skips the key, its quotes, the colon and the space; atof then stops at the first
    // character that is no part of a number. The figure itself: a rectified sine averages 2/pi, or
    // -3.92 dB, and from there down to the -12 dB threshold is -8.08 dB.
    EXPECT_NEAR(std::atof(json.c_str() + at + 16), -8.08, 0.1) << json;
    // The key with quotes, colon and space is 25 characters long. The tolerance accepts an onset
    // from 0.11 to 0.21 seconds.
    const size_t engaged = json.find("\"first_engaged_seconds\": ");
    EXPECT_NEAR(std::atof(json.c_str() + engaged + 25), 0.16, 0.05) << json;

    const std::string png = readText(path("plot.png"));
    // Has to come before the substr below, which would throw on an empty file. The size also rules
    // out a file with little more than a header.
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(files(), (std::vector<std::string>{ "in.wav", "out.wav", "plot.png", "report.json" }));
}

// At 48 and 96 kHz and with a pre-gain: the output keeps the rate, the plug-in
// runs at it, and the report takes the pre-gain out of the leveling it shows.
TEST_F(Render, OtherRatesAndAPreGainAreHonoured)
{
    for (const int rate : { 48000, 96000 }) {
        SCOPED_TRACE(rate);
        const StereoBuffer in = sine(size_t(rate) * 3, 1000.0, 1.0, double(rate));
        writeWav(path("in.wav"), in, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate);
        // -y is needed because the second rate writes over the files of the first.
        const Result r = run("-y --bundle '" + kBundle + "' --set pregain=-6 --report " + shellWord(path("r.json")) +
                             " " + shellWord(path("in.wav")) + " " + shellWord(path("out.wav")));
        ASSERT_EQ(r.status, 0) << r.err;
        const ReadBack out = readWav(path("out.wav"));
        EXPECT_EQ(out.info.samplerate, rate);
        // Only pregain is set on the command line, so the other three values have to be the ones
        // the tool uses by default.
        const float controls[4] = { -6.0f, 0.0f, -12.0f, 1.0f };
        const StereoBuffer expected = direct(in, 512, controls, double(rate));
        ASSERT_EQ(out.samples.size(), 2 * in.frames());
        for (size_t i = 0; i < in.frames(); ++i)
            ASSERT_EQ(out.samples[2 * i], expected.left[i]) << i;
        // -6 dB in front of the sine: its envelope tends to 2/pi of 0.5
        // (-9.92 dB), which asks for about -2.08 dB against -12 dB.
        const std::string json = readText(path("r.json"));
        const size_t at = json.find("\"reduction_db\": ");
        ASSERT_NE(at, std::string::npos) << json;
        // The tolerance is far smaller than the pre-gain, so the test can tell the two readings
        // apart: with the -6 dB counted as leveling, the figure would be about -8.08 instead of
        // -2.08.
        EXPECT_NEAR(std::atof(json.c_str() + at + 16), -2.08, 0.05) << json;
    }
}

// --list needs a bundle but no audio files. The pieces start with a newline, so each name has to
// begin its own line, and the spaces are matched too, which fixes the column layout.
TEST_F(Render, ListShowsControlsAndPresets)
{
    const Result r = run("--list --bundle '" + kBundle + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    // The units, the ranges and every preset's values, as the plug-in's Turtle gives them.
    for (const char* piece : { "\n  pregain          PreGain          -60 .. 12 dB, default 0 dB\n",
                               "\n  threshold_rms    Threshold RMS    -60 .. 0 dB, default -12 dB\n",
                               "\n  listen           Listen           toggle 0 .. 1, default 1\n",
                               "\n  Tuned            urn:korvane:quietan#preset002: pregain 6 dB, threshold_peak -4 dB, "
                               "threshold_rms -18 dB, listen 1\n",
                               "\n  Init             urn:korvane:quietan#preset001: pregain 0 dB," })
        EXPECT_NE(r.out.find(piece), std::string::npos) << piece;
}

// Runs one bad command per row and checks the exit status, the message, an empty standard output
// and an untouched folder. Status 2 stands for a command line that can't be accepted, and 1 for
// files, folders or bundles that can't be used.
TEST_F(Render, BadInputGetsOneLineAndLeavesNoOutput)
{
    const StereoBuffer audio = programLike(5000);
    writeWav(path("in.wav"), audio, 2);
    writeWav(path("three.wav"), audio, 3);
    std::ofstream(path("text.wav")) << "this is not audio\n";
    std::ofstream(path("existing.wav")) << "keep me\n";
    mkdir(path("sub").c_str(), 0755);
    // A bundle of another plug-in: the user named it, no other is taken in its place.
    mkdir(path("other.lv2").c_str(), 0755);
    std::ofstream(path("other.lv2/manifest.ttl"))
        << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<urn:example:other> a lv2:Plugin .\n";

    const std::string b = "--bundle '" + kBundle + "' ";
    // message is compared as a prefix. Rows that end in a newline fix the whole line; those
    // without one leave the rest open, as where the list of presets or the reason a file can't be
    // read follows.
    struct Case {
        const char* what;
        std::string arguments;
        std::string message;
        int status;
    };
    const std::string in = "'" + path("in.wav") + "' ";
    const std::string out = "'" + path("out.wav") + "'";
    const std::string existing = "'" + path("existing.wav") + "'";
    // Several rows name existing.wav as the output, one of them with -y, so that a tool that
    // opened its output before checking the input or the values would destroy the text in it.
    const Case cases[] = {
        { "missing input", b + "'" + path("missing.wav") + "' " + out,
          "quietan-render: cannot open input " + path("missing.wav") + ": No such file or directory\n", 1 },
        { "not an audio file", b + "-y '" + path("text.wav") + "' " + existing,
          "quietan-render: input " + path("text.wav") + " is not an audio file that can be read", 1 },
        { "a folder as input", b + "'" + path("sub") + "' " + out,
          "quietan-render: input " + path("sub") + " is a folder, not an audio file\n", 1 },
        { "three channels", b + "'" + path("three.wav") + "' " + out,
          "quietan-render: input " + path("three.wav") + " has 3 channels; only mono and stereo files can be leveled\n", 1 },
        { "unknown preset", b + "--preset Loud " + in + out,
          "quietan-render: unknown preset 'Loud' (presets: ", 2 },
        { "unknown control", b + "--set ratio=4 " + in + out,
          "quietan-render: unknown control 'ratio' (controls: pregain, threshold_peak, threshold_rms, listen) (see --list)\n", 2 },
        { "not a number", b + "--set pregain=loud " + in + out,
          "quietan-render: the value 'loud' for pregain is not a number (see --list)\n", 2 },
        { "not a number either", b + "--set pregain=3dB " + in + existing,
          "quietan-render: the value '3dB' for pregain is not a number (see --list)\n", 2 },
        { "out of range", b + "--set threshold_rms=3 " + in + existing,
          "quietan-render: the value 3 for threshold_rms lies outside its range -60 .. 0 (see --list)\n", 2 },
        { "output folder missing", b + in + "'" + path("nowhere/out.wav") + "'",
          "quietan-render: output folder " + path("nowhere") + " does not exist\n", 1 },
        { "output folder is a file", b + in + "'" + path("existing.wav/out.wav") + "'",
          "quietan-render: " + path("existing.wav") + " is not a folder\n", 1 },
        { "bundle not found", "--bundle '" + path("sub") + "' " + in + out,
          "quietan-render: no Quietan plug-in in bundle folder " + path("sub") + "\n", 1 },
        { "bundle of another plug-in", "--bundle '" + path("other.lv2") + "' " + in + out,
          "quietan-render: no Quietan plug-in in bundle folder " + path("other.lv2") + "\n", 1 },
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
        // Together with the prefix check, this keeps a second line, such as a library's own
        // message, from slipping through.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(files(), before) << "no output, no temporary file";
        EXPECT_EQ(readText(path("existing.wav")), "keep me\n");
        EXPECT_EQ(readText(path("in.wav")), inBefore);
    }
}


// lv2file applies only float preset values: with every preset value written
// as a decimal literal, its -P gives the tool's samples.
TEST_F(Render, Lv2fileAppliesThePresetsAsTheToolDoes)
{
#ifdef QUIETAN_SANITIZED_BUILD
    GTEST_SKIP() << "lv2file, a program of its own, cannot load a library built with sanitizers";
#endif
    // "command -v" returns 0 only if the shell finds the program; anything else skips the test
    // instead of failing it.
    if (std::system("command -v lv2file >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "lv2file is not installed";
    // Kept below full scale by the presets: lv2file clips at 1.0, the tool keeps float overs.
    const StereoBuffer in = programLike(44100 + 321, 44100.0, 0.35f);
    writeWav(path("in.wav"), in, 2);
    // LV2_PATH takes folders that contain bundles and not a bundle itself, so the last part of the
    // path is cut off: "/x/name.lv2" becomes "/x".
    const std::string bundleFolder = kBundle.substr(0, kBundle.rfind('/'));
    for (const char* preset : { "Tuned", "Init" }) {
        SCOPED_TRACE(preset);
        const std::string host = path(std::string("lv2file-") + preset + ".wav");
        const std::string tool = path(std::string("tool-") + preset + ".wav");
        // The whole lv2file command is in the prefix, closed by "true; ", and the tool itself gets
        // no arguments. The result therefore says nothing about lv2file and is ignored; whether it
        // worked is seen from its output file below.
        const Result a = run("", "LV2_PATH='" + bundleFolder + "' lv2file -b 512 -P " + preset + " -i " +
                                     shellWord(path("in.wav")) + " -o " + shellWord(host) +
                                     " urn:korvane:quietan >/dev/null 2>&1; true; ");
        (void)a;
        // The block size is stated so that it matches the -b 512 given to lv2file. The comparison
        // below is exact, so both hosts should run the plug-in in the same steps.
        const Result b = run("-q --bundle '" + kBundle + "' --block 512 --preset " + preset + " " +
                             shellWord(path("in.wav")) + " " + shellWord(tool));
        ASSERT_EQ(b.status, 0) << b.err;
        const ReadBack fromHost = readWav(host);
        const ReadBack fromTool = readWav(tool);
        ASSERT_EQ(fromHost.samples.size(), 2 * in.frames()) << "lv2file wrote no complete file";
        ASSERT_EQ(fromTool.samples.size(), fromHost.samples.size());
        float peak = 0.0f;
        for (float v : fromTool.samples)
            peak = std::max(peak, std::fabs(v));
        // Confirms that the input level was low enough. At a peak of 1.0 or more lv2file would
        // clip, and a difference below would not be about presets.
        ASSERT_LT(peak, 1.0f);
        EXPECT_EQ(fromHost.samples, fromTool.samples);
        // The preset took effect: a host that ignored it would play the defaults.
        const StereoBuffer defaults = direct(in, 512, kDefaults);
        size_t differing = 0;
        for (size_t i = 0; i < in.frames(); ++i)
            differing += fromHost.samples[2 * i] != defaults.left[i];
        // Only Tuned is held to this: more than 22,210 of the 44,421 left samples have to differ
        // from a render with the defaults.
        if (std::string(preset) == "Tuned") {
            EXPECT_GT(differing, in.frames() / 2);
        }
    }
}

namespace {

// Resolves links and "." parts in a path. If realpath fails, the path is returned as it was given,
// so the caller always gets something to search for.
std::string realFolderOf(const std::string& path)
{
    // realpath writes into this buffer without being told its size; 4096 bytes is PATH_MAX on
    // Linux, the length it may need.
    char buffer[4096];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

} // namespace

// Durable on success: the temporary file reaches the disk before it gets the
// final name, and the folder's entry after. Shown with strace, as the kernel saw it.
TEST_F(Render, TheOutputIsDurableBeforeAndAfterItsRename)
{
#ifdef QUIETAN_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizer runtime adds system calls of its own";
#endif
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    writeWav(path("in.wav"), programLike(9000), 2);
    const Result r = run("-q --bundle '" + kBundle + "' --report " + shellWord(path("r.json")) + " " +
                             shellWord(path("in.wav")) + " " + shellWord(path("out.wav")),
                         "strace -f -qq -e trace=openat,linkat,fsync,rename,renameat2 -o " + shellWord(path("trace")) + " ");
    ASSERT_EQ(r.status, 0) << r.err;
    // The trace is read into memory and its file deleted. The checks below work on the positions
    // of calls in this text, where an earlier position means an earlier call.
    const std::string trace = readText(path("trace"));
    unlink(path("trace").c_str());
    for (const char* name : { "out.wav", "r.json" }) {
        SCOPED_TRACE(name);
        // The temporary file, made without a name and linked in by its
        // descriptor, its fsync, the rename that replaces nothing, the
        // folder's fsync, in that order.
        const std::string temporary = path(std::string(".") + name + ".");
        // Matches the middle of a call such as linkat(AT_FDCWD, "/proc/self/fd/7", AT_FDCWD,
        // "/dir/.out.wav.x", ...), starting at the quote right after the descriptor number.
        const size_t open = trace.find("\", AT_FDCWD, \"" + temporary);
        ASSERT_NE(open, std::string::npos) << trace;
        // Searches backwards from there to the start of the number, so that for the call above fd
        // becomes "7". The closing bracket in the fsync search keeps 7 from matching 70.
        const size_t fdAt = trace.rfind("/proc/self/fd/", open) + std::strlen("/proc/self/fd/");
        const std::string fd = trace.substr(fdAt, open - fdAt);
        const size_t sync = trace.find("fsync(" + fd + ")", open);
        const size_t rename = trace.find("renameat2(AT_FDCWD, \"" + temporary, open);
        const size_t target = trace.find("\"" + path(name) + "\", RENAME_NOREPLACE) = 0", rename);
        // The folder is looked for by its resolved name, since that is how it appears in the trace
        // even if the test folder is reached through a link. The search starts at the rename, so
        // an earlier opening does not count.
        const size_t folderOpen =
            trace.find("openat(AT_FDCWD, \"" + realFolderOf(folder) + "\", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = ", rename);
        // These checks have to come before the comparison of positions: npos is the largest
        // size_t, so a missing rename would make "sync < rename" true.
        ASSERT_NE(sync, std::string::npos) << trace;
        ASSERT_NE(rename, std::string::npos) << trace;
        ASSERT_NE(target, std::string::npos) << trace;
        ASSERT_NE(folderOpen, std::string::npos) << trace;
        // If the rename came first, a power cut between the two could leave the final name on a
        // file whose data never reached the disk.
        EXPECT_LT(sync, rename);
        // Takes the number openat returned: the text after ") = ", which is four characters long,
        // up to the end of the line. A line ending in ") = 9" gives "9".
        const size_t folderEquals = trace.find(") = ", folderOpen);
        const std::string folderFd = trace.substr(folderEquals + 4, trace.find('\n', folderEquals) - folderEquals - 4);
        // The search starts at the folder's opening, which itself lies after the rename, so only
        // an fsync that covers the new name is accepted.
        EXPECT_NE(trace.find("fsync(" + folderFd + ")", folderOpen), std::string::npos) << trace;
    }
}
