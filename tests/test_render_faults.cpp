// SPDX-License-Identifier: ISC
// quietan-render when the world fails it: a full disk, a file cut short, an
// absurd sample, a signal at the worst moment, names that are long or not
// UTF-8. Through the built binary, as a user meets them.
#include "support/RenderTest.hpp"

#include <dirent.h>
#include <sys/mount.h>

#include <limits>
#include <map>
#include <set>

namespace {

// Runs a shell command line (the tool's path is kTool), its outputs in files.
Result shell(const Render& test, const std::string& folder, const std::string& line)
{
    const std::string out = folder + "/.stdout", err = folder + "/.stderr";
    const int status = std::system(("{ " + line + "; } >'" + out + "' 2>'" + err + "' </dev/null").c_str());
    Result result{ WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(out), readText(err) };
    unlink(out.c_str());
    unlink(err.c_str());
    (void)test;
    return result;
}

// The frames libsndfile decodes from a file, to its end; -1 where it reads none.
sf_count_t decodedFrames(const std::string& file)
{
    SF_INFO info = {};
    SNDFILE* const in = sf_open(file.c_str(), SFM_READ, &info);
    if (in == nullptr)
        return -1;
    std::vector<float> buffer(size_t(4096) * size_t(info.channels));
    sf_count_t frames = 0;
    for (sf_count_t got; (got = sf_readf_float(in, buffer.data(), 4096)) > 0;)
        frames += got;
    sf_close(in);
    return frames;
}

std::vector<std::string> listing(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* const dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name != ".stdout" && name != ".stderr")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::string kB = "--bundle '" + kBundle + "' ";

} // namespace

// Every container, written where the writes fail part way (a file size limit,
// with SIGXFSZ ignored as the tool does, so the write itself fails; and, as
// root, a full tmpfs): exit 1 with the write's own reason, an existing output
// unchanged, nothing left beside it. Lossy encoders ignore a failed write, so
// only a check of the writes themselves or a decode to the end shows it.
TEST_F(Render, AFullDiskFailsEveryContainerAndLeavesTheOldOutput)
{
    writeWav(path("in.wav"), programLike(48000 * 20, 48000.0, 0.5f), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    mkdir(path("full").c_str(), 0755);
    const bool tmpfs = geteuid() == 0 && mount("tmpfs", path("full").c_str(), "tmpfs", 0, "size=96k") == 0;
    struct Where {
        const char* what;
        std::string folder;
        std::string prefix;
        const char* reason;
    };
    std::vector<Where> wheres = { { "file size limit", folder, "ulimit -f 64 && ", "File too large" } };
    if (tmpfs)
        wheres.push_back({ "full tmpfs", path("full"), "", "No space left on device" });
    for (const Where& where : wheres) {
        for (const char* extension : { "wav", "flac", "ogg", "opus", "mp3", "aiff", "caf", "w64", "au", "rf64" }) {
            for (const bool replace : { false, true }) {
                SCOPED_TRACE(std::string(where.what) + " " + extension + (replace ? " over an old file" : ""));
                const std::string out = where.folder + "/out." + extension;
                if (replace)
                    std::ofstream(out) << "old\n";
                const std::vector<std::string> before = listing(where.folder);
                const Result r = shell(*this, folder, where.prefix + "'" + kTool + "' -q -y " + kB + "'" +
                                                          path("in.wav") + "' '" + out + "'");
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_NE(r.err.find(where.reason), std::string::npos) << r.err;
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
                EXPECT_EQ(listing(where.folder), before) << "nothing left beside the target";
                if (replace) {
                    EXPECT_EQ(readText(out), "old\n");
                }
                unlink(out.c_str());
            }
        }
    }
    if (tmpfs)
        umount(path("full").c_str());
}

// One block of an absurd but finite sample (a flipped exponent bit) no longer
// silences the rest: it is counted with the non-finite samples and taken as
// silence. A reduction past -60 dB is said to leave the output near silence.
TEST_F(Render, AbsurdSamplesAreCountedAndTheNearSilenceIsSaid)
{
    StereoBuffer audio = programLike(44100 * 3, 44100.0, 0.3f);
    for (size_t i = 20000; i < 20512; ++i)
        audio.left[i] = i % 2 == 0 ? 1e38f : -1e30f;
    audio.right[30000] = 1e10f;
    writeWav(path("flipped.wav"), audio, 2);
    const Result r = run(kB + "--report " + shellWord(path("r.json")) + " " + shellWord(path("flipped.wav")) + " " +
                         shellWord(path("out.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("513 input samples were NaN, infinite or beyond +100 dBFS"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("near silence"), std::string::npos) << r.err;
    EXPECT_NE(readText(path("r.json")).find("\"non_finite_samples\": 513"), std::string::npos);
    const ReadBack back = readWav(path("out.wav"));
    float lastPeak = 0.0f;
    for (size_t i = back.samples.size() - 44100; i < back.samples.size(); ++i)
        lastPeak = std::max(lastPeak, std::fabs(back.samples[i]));
    EXPECT_GT(lastPeak, 0.1f) << "the end keeps its level";

    // A real reduction deeper than 60 dB: +12 dB into a -60 dB threshold.
    writeWav(path("loud.wav"), programLike(44100, 44100.0, 1.0f), 2);
    const Result deep = run(kB + "--set pregain=12 --set threshold_peak=-60 " + shellWord(path("loud.wav")) + " " +
                            shellWord(path("deep.wav")));
    ASSERT_EQ(deep.status, 0) << deep.err;
    EXPECT_NE(deep.err.find("dB: the output is near silence"), std::string::npos) << deep.err;

    // At the edge: half a dB either side of -60, only the deeper one is said.
    bool above = false, below = false;
    for (const char* pregain : { "-0.5", "0", "0.5", "1", "1.5" }) {
        SCOPED_TRACE(std::string("pregain ") + pregain);
        const Result edge = run(kB + "-y --set pregain=" + pregain + " --set threshold_rms=-60 --set threshold_peak=-60 " +
                                "--report " + shellWord(path("e.json")) + " " + shellWord(path("loud.wav")) + " " +
                                shellWord(path("edge.wav")));
        ASSERT_EQ(edge.status, 0) << edge.err;
        const double reduction = jsonValue(readText(path("e.json")), "reduction_db");
        above = above || (reduction > -60.0 && reduction < -59.3);
        below = below || (reduction < -60.0 && reduction > -60.7);
        EXPECT_EQ(edge.err.find("near silence") != std::string::npos, reduction < -60.0) << reduction << edge.err;
    }
    EXPECT_TRUE(above && below) << "the material missed the edge";
}

// A batch stopped at random moments: one thread takes the signal, stops the
// workers from making or placing files and sweeps; every output is then
// either whole or gone, and no temporary file is left.
TEST_F(Render, AnInterruptedBatchLeavesNoTemporaryFile)
{
    mkdir(path("in").c_str(), 0755);
    std::string inputs;
    for (int i = 0; i < 24; ++i) {
        const std::string name = path("in/take" + std::to_string(i) + ".wav");
        writeWav(name, programLike(44100 / 2 + size_t(i) * 300, 44100.0, 0.4f), 2);
        inputs += " " + shellWord(name);
    }
    const ReadBack whole = readWav(path("in/take0.wav"));
    uint32_t seed = 12345;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const std::string out = path("out" + std::to_string(round));
        mkdir(out.c_str(), 0755);
        const pid_t pid = startShell("exec '" + kTool + "' -q -j 8 " + kB + "-o '" + out + "'" + inputs +
                                     " 2>/dev/null");
        seed = seed * 1664525u + 1013904223u;
        usleep(10000 + (seed >> 8) % 80000);
        kill(pid, SIGTERM);
        const int status = waitFor(pid);
        EXPECT_TRUE(status == 143 || status == 0) << status;
        for (const std::string& name : listing(out)) {
            EXPECT_NE(name[0], '.') << "a temporary file is left: " << name;
            const ReadBack back = readWav(out + "/" + name);
            EXPECT_GT(back.info.frames, 0) << name << " is not whole";
        }
    }
    (void)whole;
}

// Standard input kept for a second pass has no name: a reader that goes away
// (SIGPIPE is ignored, so the write fails and the run cleans up) and SIGKILL
// alike leave nothing in TMPDIR. A missing TMPDIR is found before the render.
TEST_F(Render, TheSpoolOfStandardInputNeverOutlivesTheRun)
{
    writeWav(path("long.wav"), programLike(44100 * 30, 44100.0, 0.4f), 2);
    mkdir(path("tmp").c_str(), 0755);
    const std::string env = "TMPDIR='" + path("tmp") + "' ";
    const Result cut = shell(*this, folder, env + "'" + kTool + "' " + kB + "-q --hold - - < '" + path("long.wav") +
                                                "' | head -c 100000 > /dev/null");
    EXPECT_EQ(listing(path("tmp")), std::vector<std::string>{}) << cut.err;

    const pid_t pid = startShell("exec env " + env + "'" + kTool + "' " + kB + "-q --hold - '" + path("out.wav") +
                                 "' < '" + path("long.wav") + "'");
    usleep(150000);
    kill(pid, SIGKILL);
    waitFor(pid);
    EXPECT_EQ(listing(path("tmp")), std::vector<std::string>{}) << "SIGKILL leaves no spool";

    const Result missing = shell(*this, folder, "TMPDIR='" + path("gone") + "' '" + kTool + "' " + kB +
                                                    "--hold - '" + path("x.wav") + "' < '" + path("long.wav") + "'");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "quietan-render: TMPDIR " + path("gone") +
                               ", where standard input is kept for a second pass, is not a folder\n");
    EXPECT_NE(access(path("x.wav").c_str(), F_OK), 0);

    // TMPDIR set but empty names no folder: a pipe's spool goes where it
    // would without it, and the output is the named file's, sample for sample.
    writeWav(path("short.wav"), programLike(44100 * 2, 44100.0, 0.4f), 2);
    const Result named = run(kB + "-q --hold " + shellWord(path("short.wav")) + " " + shellWord(path("named.wav")));
    ASSERT_EQ(named.status, 0) << named.err;
    const Result empty = shell(*this, folder, "cat '" + path("short.wav") + "' | TMPDIR= '" + kTool + "' " + kB +
                                                  "-q --hold - '" + path("empty.wav") + "'");
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(readWav(path("empty.wav")).samples, readWav(path("named.wav")).samples);
}

// A signal while the plot is drawn (gnuplot here a stand-in that waits)
// replaces nothing: the audio, the report and the plot go in place together,
// only when all three are complete, so 128+N means the old files are as
// they were. The plot's data never touch TMPDIR.
TEST_F(Render, ASignalWhileThePlotIsDrawnReplacesNothing)
{
    writeWav(path("in.wav"), programLike(44100 * 2, 44100.0, 0.5f), 2);
    mkdir(path("bin").c_str(), 0755);
    mkdir(path("tmp").c_str(), 0755);
    std::ofstream(path("bin/gnuplot")) << "#!/bin/sh\ntouch '" << path("drawing") << "'\nexec sleep 30\n";
    chmod(path("bin/gnuplot").c_str(), 0755);
    for (const char* name : { "out.wav", "r.json", "p.png" })
        std::ofstream(path(name)) << "old\n";
    const std::vector<std::string> before = files();
    const pid_t pid = startShell("PATH='" + path("bin") + "':$PATH TMPDIR='" + path("tmp") + "' exec '" + kTool +
                                 "' -q -y " + kB + "--report '" + path("r.json") + "' --plot '" + path("p.png") +
                                 "' '" + path("in.wav") + "' '" + path("out.wav") + "' 2>'" + path("err") + "'");
    for (int i = 0; i < 500 && access(path("drawing").c_str(), F_OK) != 0; ++i)
        usleep(10000);
    ASSERT_EQ(access(path("drawing").c_str(), F_OK), 0) << "the plot was never drawn";
    kill(pid, SIGINT);
    EXPECT_EQ(waitFor(pid), 130);
    EXPECT_EQ(readText(path("err")), "quietan-render: stopped by SIGINT; unfinished files removed\n");
    for (const char* name : { "out.wav", "r.json", "p.png" })
        EXPECT_EQ(readText(path(name)), "old\n") << name;
    unlink(path("err").c_str());
    unlink(path("drawing").c_str());
    EXPECT_EQ(files(), before);
    EXPECT_EQ(listing(path("tmp")), std::vector<std::string>{});
}

// A file whose header declares more audio than it holds is refused with the
// numbers, in every container that declares a length; --accept-short levels
// what is there and says so, but a file that holds none of it (cut right after
// its header) is refused even so. A stream's "length unknown" is no claim.
TEST_F(Render, InputsThatDeclareMoreThanTheyHoldAreRefused)
{
    const StereoBuffer audio = programLike(72000, 44100.0, 0.4f);
    struct Case {
        const char* name;
        int format;
        size_t sampleBytes; // 0: FLAC, whose header is its metadata blocks
    };
    const Case cases[] = {
        { "s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2 },   { "f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 4 },
        { "s24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 3 }, { "s16.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 2 },
        { "s16.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 2 },   { "s16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0 },
        { "s16.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = path(std::string("whole-") + c.name), cut = path(std::string("cut-") + c.name);
        writeWav(whole, audio, 2, c.format);
        // The header alone: all but the samples, or FLAC's "fLaC" and metadata blocks.
        const std::string bytes = readText(whole);
        size_t header = bytes.size() - 72000 * 2 * c.sampleBytes;
        if (c.sampleBytes == 0) {
            header = 4;
            for (bool last = false; !last && header + 4 <= bytes.size();) {
                last = (uint8_t(bytes[header]) & 0x80) != 0;
                header += 4 + (size_t(uint8_t(bytes[header + 1])) << 16 | size_t(uint8_t(bytes[header + 2])) << 8 |
                               size_t(uint8_t(bytes[header + 3])));
            }
        }
        ASSERT_LT(header, bytes.size());
        std::ofstream(path("header"), std::ios::binary) << bytes.substr(0, header);
        for (const char* accept : { "", "--accept-short " }) {
            SCOPED_TRACE(accept);
            const Result none = run(kB + accept + shellWord(path("header")) + " " + shellWord(path("out.wav")));
            EXPECT_EQ(none.status, 1);
            EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 1) << none.err;
            // Where libsndfile itself counts what the file holds, it holds no audio.
            EXPECT_TRUE(none.err.find("ends after 0 of the 72000 frames it declares") != std::string::npos ||
                        (*accept != '\0' && none.err.find(" holds no audio") != std::string::npos))
                << none.err;
            EXPECT_NE(access(path("out.wav").c_str(), F_OK), 0);
        }
        std::system(("head -c 100000 '" + whole + "' > '" + cut + "'").c_str());
        const Result refused = run(kB + shellWord(cut) + " " + shellWord(path("out.wav")));
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("of the 72000 frames it declares"), std::string::npos) << refused.err;
        EXPECT_NE(access(path("out.wav").c_str(), F_OK), 0);
        const Result accepted = run(kB + "--accept-short --report " + shellWord(path("r.json")) + " " + shellWord(cut) +
                                    " " + shellWord(path("out.wav")));
        ASSERT_EQ(accepted.status, 0) << accepted.err;
        EXPECT_NE(accepted.err.find("frames it declares: what it holds was leveled"), std::string::npos);
        const std::string json = readText(path("r.json"));
        EXPECT_NE(json.find("\"declared_frames\": 72000"), std::string::npos) << json;
        // What the file holds, as libsndfile decodes it (a FLAC file's header still says 72000).
        const ReadBack held = readWav(cut);
        EXPECT_EQ(readWav(path("out.wav")).info.frames, sf_count_t(held.samples.size() / 2));
        EXPECT_LT(held.samples.size() / 2, 72000u);
        unlink(path("out.wav").c_str());
        unlink(path("r.json").c_str());
    }
    // AIFF declares its frames twice: its COMM chunk's count counts too.
    writeWav(path("comm.aiff"), audio, 2, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    std::string aiff = readText(path("comm.aiff"));
    const size_t comm = aiff.find("COMM");
    ASSERT_NE(comm, std::string::npos);
    const uint32_t raised = 73000;
    for (int k = 0; k < 4; ++k)
        aiff[comm + 10 + size_t(k)] = char((raised >> (24 - 8 * k)) & 0xFF);
    std::ofstream(path("comm.aiff"), std::ios::binary) << aiff;
    const Result comm73 = run(kB + shellWord(path("comm.aiff")) + " " + shellWord(path("out.wav")));
    EXPECT_EQ(comm73.status, 1);
    EXPECT_NE(comm73.err.find("ends after 72000 of the 73000 frames it declares"), std::string::npos) << comm73.err;

    // A long header (a cue chunk of 20 points ahead of the data) still declares its length.
    {
        std::string wav = readText(path("whole-s16.wav"));
        const size_t data = wav.find("data");
        ASSERT_NE(data, std::string::npos);
        const auto le32 = [](uint32_t v) {
            return std::string{ char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24) };
        };
        const uint32_t points = 20;
        std::string cue = "cue " + le32(4 + 24 * points) + le32(points);
        for (uint32_t k = 0; k < points; ++k)
            cue += le32(k + 1) + le32(k * 3000) + "data" + le32(0) + le32(0) + le32(k * 3000);
        wav.insert(data, cue);
        const std::string riff = le32(uint32_t(wav.size() - 8));
        wav.replace(4, 4, riff);
        std::ofstream(path("cue.wav"), std::ios::binary) << wav;
        ASSERT_EQ(readWav(path("cue.wav")).info.frames, 72000) << "the cue chunk should leave the file readable";
        std::ofstream(path("cut-cue.wav"), std::ios::binary) << wav.substr(0, wav.size() * 2 / 3);
        const Result cueCut = run(kB + shellWord(path("cut-cue.wav")) + " " + shellWord(path("out.wav")));
        EXPECT_EQ(cueCut.status, 1);
        EXPECT_NE(cueCut.err.find("of the 72000 frames it declares"), std::string::npos) << cueCut.err;
        EXPECT_NE(access(path("out.wav").c_str(), F_OK), 0);
    }

    // An Ogg stream with pages that cannot be read is damaged, not shorter.
    writeWav(path("whole.ogg"), programLike(44100 * 3, 44100.0, 0.4f), 2, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    std::string ogg = readText(path("whole.ogg"));
    for (size_t i = ogg.size() / 2; i < ogg.size() / 2 + 400; ++i)
        ogg[i] = char(i * 37);
    std::ofstream(path("damaged.ogg"), std::ios::binary) << ogg;
    const Result damaged = run(kB + shellWord(path("damaged.ogg")) + " " + shellWord(path("out.wav")));
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find("damaged"), std::string::npos) << damaged.err;
    EXPECT_NE(access(path("out.wav").c_str(), F_OK), 0);

    // An Ogg file cut at a page's end reads as a shorter stream: only the
    // missing last page tells, and gets a warning.
    std::string whole = readText(path("whole.ogg"));
    const size_t page = whole.rfind("OggS", whole.size() / 2);
    ASSERT_NE(page, std::string::npos);
    std::ofstream(path("cut.ogg"), std::ios::binary) << whole.substr(0, page);
    const Result cutOgg = run(kB + shellWord(path("cut.ogg")) + " " + shellWord(path("out.wav")));
    EXPECT_EQ(cutOgg.status, 0) << cutOgg.err;
    EXPECT_NE(cutOgg.err.find("ends without the last page of its stream: it may be cut short"), std::string::npos)
        << cutOgg.err;
    unlink(path("out.wav").c_str());

    // A WAV written to a pipe says 0xFFFFFFFF: it holds what it holds.
    const Result piped = shell(*this, folder, "ffmpeg -v error -i '" + path("whole-s16.wav") + "' -f wav - > '" +
                                                  path("piped.wav") + "' && '" + kTool + "' -q " + kB + "'" +
                                                  path("piped.wav") + "' '" + path("out.wav") + "'");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(readWav(path("out.wav")).info.frames, 72000);
}

// Files as other programs write them, and as the tool writes them, read as
// inputs: none is refused. A length counts as declared only where a header
// really declares it; where it is an estimate from the file's size (an MP3
// without a Xing or Info frame, MP2) it is unknown, as a stream's is, and a
// copy cut short levels what it holds. Where the header declares it, a copy
// cut short is still refused.
TEST_F(Render, FilesOfOtherWritersAndOfTheToolItselfAreNotRefused)
{
    for (const char* program : { "ffmpeg", "lame", "sox" }) {
        if (std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << program << " is not installed";
    }
    writeWav(path("src.wav"), programLike(48000 * 4, 48000.0, 0.5f), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
    writeWav(path("mono8k.wav"), programLike(8000 * 4, 8000.0, 0.5f), 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000);
    const std::string ffmpeg = "ffmpeg -v error -i src.wav ", tool = "'" + kTool + "' -q " + kB;
    struct Case {
        std::string name;
        std::string command; // writes name, run in the test's folder
        bool declares;       // its header declares its length: a cut copy is refused
    };
    const std::vector<Case> cases = {
        { "ffmpeg-xing.mp3", ffmpeg + "-b:a 128k", true },
        { "ffmpeg-cbr.mp3", ffmpeg + "-b:a 128k -write_xing 0", false },
        { "ffmpeg-vbr.mp3", ffmpeg + "-q:a 5", true },
        { "ffmpeg-vbr-noxing.mp3", ffmpeg + "-q:a 5 -write_xing 0", false },
        { "lame.mp3", "lame --quiet src.wav", true },
        { "lame-t.mp3", "lame --quiet -t src.wav", false },
        // An ID3v2 tag of hundreds of bytes ahead of the Xing or Info frame.
        { "lame-titled.mp3", "lame --quiet --tt " + std::string(150, 't') + " src.wav", true },
        { "ffmpeg-titled.mp3", ffmpeg + "-b:a 128k -metadata title=" + std::string(600, 't'), true },
        // MPEG-2 and one channel: a side information of another size.
        { "lame-mono.mp3", "lame --quiet -m m --resample 22.05 -b 64 src.wav", true },
        { "lame-t-mono.mp3", "lame --quiet -t -m m --resample 22.05 src.wav", false },
        { "ffmpeg.mp2", ffmpeg + "-c:a mp2 -b:a 192k", false },
        { "ffmpeg-s16.caf", ffmpeg + "-c:a pcm_s16be", true },
        { "ffmpeg-s24.caf", ffmpeg + "-c:a pcm_s24le", true },
        { "ffmpeg-s32.caf", ffmpeg + "-c:a pcm_s32be", true },
        { "ffmpeg.flac", ffmpeg, true },
        { "ffmpeg-rf64.wav", ffmpeg + "-rf64 always", true },
        { "sox.wav", "sox src.wav", true },
        { "sox-s24.aiff", "sox src.wav -b 24", true },
        { "sox.flac", "sox src.wav", true },
        { "sox-s24.caf", "sox src.wav -b 24", true },
        { "ffmpeg.ogg", ffmpeg + "-c:a libvorbis", false },
        { "ffmpeg.opus", ffmpeg + "-c:a libopus", false },
        { "sox.ogg", "sox src.wav", false },
        // Compressed WAVs: their blocks padded at the end, written by the tool in other samples.
        { "sox-ima.wav", "sox src.wav -e ima-adpcm", true },
        { "sox-ms.wav", "sox src.wav -e ms-adpcm", true },
        { "sox-gsm.wav", "sox src.wav -c 1 -r 8000 -e gsm-full-rate", true },
        { "sox-ulaw.wav", "sox src.wav -e u-law", true },
        { "sox-alaw.wav", "sox src.wav -e a-law", true },
        // Every container the tool writes, read back as an input.
        { "tool.wav", tool + "src.wav", true },
        { "tool.flac", tool + "src.wav", true },
        { "tool.ogg", tool + "src.wav", false },
        { "tool.opus", tool + "src.wav", false },
        { "tool.mp3", tool + "src.wav", true },
        { "tool.aiff", tool + "src.wav", true },
        { "tool.au", tool + "src.wav", true },
        { "tool.w64", tool + "src.wav", true },
        { "tool.rf64", tool + "src.wav", true },
        { "tool-s16.caf", tool + "--format pcm16 src.wav", true },
        { "tool-s24.caf", tool + "--format pcm24 src.wav", true },
        { "tool-s32.caf", tool + "--format pcm32 src.wav", true },
        { "tool-float.caf", tool + "--format float src.wav", true },
        { "tool.avr", tool + "src.wav", false },
        { "tool.mat", tool + "src.wav", false },
        { "tool.mpc", tool + "src.wav", false },
        { "tool.paf", tool + "src.wav", false },
        { "tool.pvf", tool + "src.wav", false },
        { "tool.sf", tool + "src.wav", false },
        { "tool.voc", tool + "src.wav", false },
        { "tool.htk", tool + "mono8k.wav", false },
        { "tool.iff", tool + "mono8k.wav", false },
        { "tool.sds", tool + "mono8k.wav", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result written = shell(*this, folder, "cd '" + folder + "' && " + c.command + " " + c.name);
        ASSERT_EQ(written.status, 0) << written.err;
        const Result r = run(kB + shellWord(path(c.name)) + " " + shellWord(path("out.wav")));
        EXPECT_EQ(r.status, 0) << r.err;
        // A whole file gets no warning: nothing on standard error but the summary.
        EXPECT_EQ(r.err.find("quietan-render:"), std::string::npos) << r.err;
        EXPECT_EQ(readWav(path("out.wav")).info.frames, decodedFrames(path(c.name)));
        // Samples coded one by one keep their coding; compressed ones decode to float.
        if (c.name == "sox-ulaw.wav" || c.name == "sox-alaw.wav") {
            EXPECT_EQ(readWav(path("out.wav")).info.format & SF_FORMAT_SUBMASK,
                      c.name == "sox-ulaw.wav" ? SF_FORMAT_ULAW : SF_FORMAT_ALAW);
        }
        unlink(path("out.wav").c_str());

        // The first three fifths, cut at a byte.
        struct stat info;
        ASSERT_EQ(stat(path(c.name).c_str(), &info), 0);
        std::system(("head -c " + std::to_string(info.st_size * 3 / 5) + " " + shellWord(path(c.name)) + " > " +
                     shellWord(path("cut-" + c.name)))
                        .c_str());
        const Result cut = run(kB + shellWord(path("cut-" + c.name)) + " " + shellWord(path("out.wav")));
        if (c.declares) {
            // Refused, by the length check or, for CAF, by libsndfile itself.
            EXPECT_EQ(cut.status, 1) << cut.err;
            EXPECT_NE(cut.err.find("cut-" + c.name), std::string::npos) << cut.err;
            EXPECT_NE(access(path("out.wav").c_str(), F_OK), 0);
        } else if (c.name.rfind(".mp", c.name.size() - 4) != std::string::npos) {
            // An MPEG stream that declares nothing is as long as it is.
            EXPECT_EQ(cut.status, 0) << cut.err;
            EXPECT_EQ(readWav(path("out.wav")).info.frames, decodedFrames(path("cut-" + c.name)));
        }
        unlink(path("out.wav").c_str());
    }
}

// FLAC's decoder seeks back over what the format check read: from a pipe it
// is kept in a spool first, and levels exactly as the file does.
TEST_F(Render, FlacFromAPipeLevelsAsTheFileDoes)
{
    writeWav(path("in.flac"), programLike(50000, 44100.0, 0.5f), 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    ASSERT_EQ(run("-q " + kB + "--preset Tuned " + shellWord(path("in.flac")) + " " + shellWord(path("file.wav"))).status, 0);
    for (const char* options : { "", "--hold " }) {
        SCOPED_TRACE(options);
        const Result r = shell(*this, folder, "cat '" + path("in.flac") + "' | '" + kTool + "' -q -y " + kB +
                                                  "--preset Tuned " + options + "- '" + path("pipe.wav") + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        if (std::string(options).empty()) {
            EXPECT_EQ(readWav(path("pipe.wav")).samples, readWav(path("file.wav")).samples);
        }
        EXPECT_EQ(readWav(path("pipe.wav")).info.frames, 50000);
    }
}

// Standard input in every form a user gives it (a pipe, a socket, a FIFO, a
// file redirected), in every container the tool looks at before it reads
// (FLAC, RF64, CAF and MP3, which libsndfile does not read right from a
// pipe, are spooled; the others streamed), levels as the same file given by
// name, in one pass and in the two of a target: the same samples, as many
// frames as libsndfile reads from the file itself.
TEST_F(Render, StandardInputInEveryFormLevelsAsTheNamedFile)
{
    StereoBuffer audio = steppedProgram(36000, 48000.0, 5);
    for (size_t i = 0; i < audio.frames(); ++i) {
        audio.left[i] *= 0.6f;
        audio.right[i] *= 0.45f;
    }
    const struct {
        const char* name;
        int format;
        bool id3; // an ID3v2 tag before it, as taggers put one before MP3 and FLAC
    } containers[] = {
        { "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, false },   { "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, false },
        { "in.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, false }, { "in.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24, false },
        { "in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, false }, { "in.au", SF_FORMAT_AU | SF_FORMAT_FLOAT, false },
        { "in.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_24, false },   { "in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false },
        { "in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, false },
        { "id3.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true },
        { "id3.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true },
    };
    for (const auto& container : containers) {
        ASSERT_TRUE(writeTagged(path(container.name), container.format, 48000, {}, audio)) << container.name;
        if (container.id3) {
            // ID3v2.3 with one title frame; its size in 7-bit bytes.
            const std::string title = std::string("TIT2") + '\0' + '\0' + '\0' + '\x08' + '\0' + '\0' + '\0' + "A title";
            const std::string tag = std::string("ID3\x03") + '\0' + '\0' + '\0' + '\0' + '\0' + char(title.size()) + title;
            const std::string bytes = tag + readText(path(container.name));
            std::ofstream(path(container.name), std::ios::binary | std::ios::trunc) << bytes;
        }
        const sf_count_t frames = readWav(path(container.name)).info.frames;
        ASSERT_GT(frames, 0) << container.name;
        for (const char* mode : { "", "--target-lufs -20 " }) {
            const std::string options = "-q -y " + kB + "--preset Tuned " + mode + "--format float ";
            const Result named = run(options + shellWord(path(container.name)) + " " + shellWord(path("named.wav")));
            ASSERT_EQ(named.status, 0) << container.name << " " << mode << named.err;
            const ReadBack expected = readWav(path("named.wav"));
            EXPECT_EQ(expected.info.frames, frames) << container.name << " " << mode;
            for (const Stdin form : { Stdin::pipe, Stdin::socket, Stdin::fifo, Stdin::file }) {
                SCOPED_TRACE(std::string(container.name) + " through " + formName(form) + " " + mode);
                const Result r = runFed(options + "- " + shellWord(path("fed.wav")), form, path(container.name));
                EXPECT_EQ(r.status, 0) << r.err;
                if (r.status != 0)
                    continue;
                const ReadBack fed = readWav(path("fed.wav"));
                EXPECT_EQ(fed.info.frames, frames);
                EXPECT_TRUE(fed.samples == expected.samples);
                unlink(path("fed.wav").c_str());
            }
        }
    }
}

// A WAV output whose length is not known before the render (standard input
// in any form, streamed or spooled; a FLAC file without its total; an MP3
// without a Xing frame; a container FFmpeg reads that records no length)
// is written to grow into RF64 should it pass 4 GiB: room for RF64's 64-bit
// sizes is kept before the format (a JUNK chunk), and while it stays under
// it is the WAV it fits. An input of a declared length gets the plain WAV
// (the size it will reach is known: RF64 from the start where it passes).
// What growing past 4 GiB writes is held by test_render_growth.
TEST_F(Render, AWavOutputOfUnknownLengthIsWrittenToGrow)
{
    const StereoBuffer audio = steppedProgram(24000, 48000.0, 3);
    writeWav(path("in.wav"), audio, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
    writeWav(path("in.flac"), audio, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000);
    // The same FLAC without its total, as a writer to a pipe leaves it: the
    // last 36 bits of the STREAMINFO block's rate, channels and bits.
    std::string flac = readText(path("in.flac"));
    ASSERT_EQ(flac.substr(0, 4), "fLaC");
    flac[21] = char(flac[21] & 0xF0);
    std::fill(flac.begin() + 22, flac.begin() + 26, '\0');
    std::ofstream(path("nolength.flac"), std::ios::binary) << flac;
    ASSERT_EQ(std::system(("cd " + shellWord(folder) + " && ffmpeg -nostdin -loglevel error -i in.wav -write_xing 0 " +
                           "nolength.mp3 && ffmpeg -nostdin -loglevel error -i in.wav xing.mp3 && " +
                           "ffmpeg -nostdin -loglevel error -i in.wav -c:a flac in.mka && " +
                           "ffmpeg -nostdin -loglevel error -i in.wav -c:a aac in.m4a")
                              .c_str()),
              0);
    const std::string options = "-q -y " + kB + "--preset Tuned ";
    struct Case {
        const char* what;
        const char* input; // - for standard input, from the file fed
        const char* fed;
        Stdin form;
        const char* mode;
        bool grows;
    };
    const Case cases[] = {
        { "a WAV file", "in.wav", "", Stdin::file, "", false },
        { "a WAV file, two passes", "in.wav", "", Stdin::file, "--target-lufs -20 ", false },
        { "a FLAC file", "in.flac", "", Stdin::file, "", false },
        { "an MP3 file with a Xing frame", "xing.mp3", "", Stdin::file, "", false },
        { "an MP4 file", "in.m4a", "", Stdin::file, "", false },
        { "WAV through a pipe", "-", "in.wav", Stdin::pipe, "", true },
        { "WAV through a socket", "-", "in.wav", Stdin::socket, "", true },
        { "WAV from a file redirected", "-", "in.wav", Stdin::file, "", true },
        { "WAV through a pipe, spooled for two passes", "-", "in.wav", Stdin::pipe, "--target-lufs -20 ", true },
        { "FLAC through a pipe, spooled", "-", "in.flac", Stdin::pipe, "", true },
        { "a FLAC file without its total", "nolength.flac", "", Stdin::file, "", true },
        { "an MP3 file without a Xing frame", "nolength.mp3", "", Stdin::file, "", true },
        { "a Matroska file", "in.mka", "", Stdin::file, "", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string arguments = options + c.mode + shellWord(std::string(c.input) == "-" ? "-" : path(c.input)) +
                                      " " + shellWord(path("out.wav"));
        const Result r = std::string(c.input) == "-" ? runFed(arguments, c.form, path(c.fed)) : run(arguments);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string head = readText(path("out.wav")).substr(0, 16);
        ASSERT_EQ(head.size(), 16u);
        EXPECT_EQ(head.substr(0, 4), "RIFF");
        EXPECT_EQ(head.substr(8, 4), "WAVE");
        EXPECT_EQ(head.substr(12, 4), c.grows ? "JUNK" : "fmt ");
        // Either way a WAV file (not RF64), of every frame decoded (the
        // audio's, from what libsndfile does not read).
        const ReadBack back = readWav(path("out.wav"));
        EXPECT_NE(back.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
        const sf_count_t held = decodedFrames(path(std::string(c.input) == "-" ? c.fed : c.input));
        EXPECT_EQ(back.info.frames, held >= 0 ? held : sf_count_t(audio.frames()));
        unlink(path("out.wav").c_str());
    }
}

// Names at the limits: an output name of 255 bytes (its temporary name is
// shortened, never the target), and input and output paths longer than the
// 1,024 bytes libsndfile opens by name.
TEST_F(Render, LongNamesAreWritten)
{
    writeWav(path("in.wav"), programLike(20000, 44100.0, 0.5f), 2);
    const std::string longest = path(std::string(251, 'n') + ".wav");
    const Result r = run("-q " + kB + shellWord(path("in.wav")) + " " + shellWord(longest));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWav(longest).info.frames, 20000);

    std::string deep = folder;
    while (deep.size() < 1100) {
        deep += "/" + std::string(60, 'd');
        mkdir(deep.c_str(), 0755);
    }
    const std::string deepIn = deep + "/in.wav", deepOut = deep + "/out.flac";
    ASSERT_EQ(rename(path("in.wav").c_str(), deepIn.c_str()), 0);
    const Result d = run("-q " + kB + "--report " + shellWord(deep + "/r.json") + " " + shellWord(deepIn) + " " +
                         shellWord(deepOut));
    EXPECT_EQ(d.status, 0) << d.err;
    // Read back by descriptor: libsndfile opens no such name either.
    const int fd = open(deepOut.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    SF_INFO info = {};
    SNDFILE* const back = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(info.frames, 20000);
    sf_close(back);
    EXPECT_NE(readText(deep + "/r.json").find("\"frames\": 20000"), std::string::npos);
}

// An input name that is not UTF-8 still gives a report that parses, with the
// name's bytes recoverable (Python's surrogateescape convention).
TEST_F(Render, ANameThatIsNotUtf8KeepsTheReportValid)
{
    const std::string name = path("take\xff\xfe-\xc3\xa9.wav");
    writeWav(name, programLike(20000, 44100.0, 0.5f), 2);
    ASSERT_EQ(run("-q " + kB + "--report " + shellWord(path("r.json")) + " " + shellWord(name) + " " +
                  shellWord(path("out.wav")))
                  .status,
              0);
    const Result parsed = shell(*this, folder, "python3 -c \"import json, os, sys; r = json.load(open('" +
                                                   path("r.json") + "')); sys.stdout.buffer.write(os.fsencode(r['input_path']))\"");
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out, name);
}

// Names neither libsndfile nor FFmpeg writes audio into (an image's, none
// at all) are refused before any audio, naming what can be written.
TEST_F(Render, ContainersThatCannotBeWrittenAreRefusedBeforeTheRender)
{
    writeWav(path("in.wav"), programLike(20000, 44100.0, 0.5f), 2);
    for (const char* name : { "out.png", "out.xyz" }) {
        SCOPED_TRACE(name);
        const Result r = run(kB + shellWord(path("in.wav")) + " " + shellWord(path(name)));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("names no container quietan-render writes (.wav .flac .ogg .opus .mp3"),
                  std::string::npos) << r.err;
        EXPECT_NE(r.err.find("through FFmpeg .m4a .mp4"), std::string::npos) << r.err;
        EXPECT_NE(access(path(name).c_str(), F_OK), 0);
    }
    // Containers libsndfile names but the tool cannot put in place whole: one
    // line, nothing written, nothing left in the folder or the current one.
    mkdir(path("cwd").c_str(), 0755);
    for (const char* name : { "out.sd2", "out.raw" }) {
        SCOPED_TRACE(name);
        const Result r = run(kB + shellWord(path("in.wav")) + " " + shellWord(path(name)), "cd " + shellWord(path("cwd")) + " && ");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("container cannot be written whole and in place"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(access(path(name).c_str(), F_OK), 0);
        EXPECT_EQ(std::system(("test -z \"$(ls -A " + shellWord(path("cwd")) + ")\"").c_str()), 0) << "a file was left";
    }
    // A name FFmpeg would read proves nothing: what the file holds decides.
    std::ofstream(path("in.m4a")) << "not for libsndfile\n";
    const Result m4a = run(kB + shellWord(path("in.m4a")) + " " + shellWord(path("out.wav")));
    EXPECT_EQ(m4a.status, 1);
    EXPECT_NE(m4a.err.find("input " + path("in.m4a") + " is not an audio file that can be read"), std::string::npos)
        << m4a.err;
    EXPECT_EQ(std::count(m4a.err.begin(), m4a.err.end(), '\n'), 1) << m4a.err;
}

// --analyze takes every INPUT, each with a line, a table and a JSON entry;
// one that fails does not stop the others. --ceiling belongs to --target-lufs.
TEST_F(Render, AnalyzeTakesEveryInput)
{
    writeWav(path("a.wav"), programLike(30000, 44100.0, 0.5f), 2);
    writeWav(path("b.wav"), programLike(30000, 44100.0, 0.05f), 1);
    const Result r = run(kB + "--analyze --report " + shellWord(path("all.json")) + " " + shellWord(path("a.wav")) +
                         " " + shellWord(path("b.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 of 2 files analyzed"), std::string::npos) << r.out;
    const std::string json = readText(path("all.json"));
    EXPECT_NE(json.find(path("a.wav")), std::string::npos);
    EXPECT_NE(json.find(path("b.wav")), std::string::npos);

    const Result missing = run(kB + "--analyze " + shellWord(path("a.wav")) + " " + shellWord(path("missing.wav")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot open input " + path("missing.wav")), std::string::npos) << missing.err;
    EXPECT_NE(missing.out.find("1 of 2 files analyzed; 1 failed"), std::string::npos) << missing.out;

    const Result ceiling = run(kB + "--ceiling -2 " + shellWord(path("a.wav")) + " " + shellWord(path("o.wav")));
    EXPECT_EQ(ceiling.status, 2);
    EXPECT_NE(ceiling.err.find("--ceiling is the true-peak ceiling of --target-lufs"), std::string::npos);
}

// Messages that say what happened, once.
TEST_F(Render, MessagesSayWhatHappened)
{
    mkdir(path("x").c_str(), 0755);
    mkdir(path("y").c_str(), 0755);
    mkdir(path("out").c_str(), 0755);
    writeWav(path("x/a.wav"), programLike(20000, 44100.0, 0.5f), 2);
    writeWav(path("y/a.wav"), programLike(20000, 44100.0, 0.5f), 2);
    const Result clash = run(kB + "-o " + shellWord(path("out")) + " " + shellWord(path("x/a.wav")) + " " +
                             shellWord(path("y/a.wav")));
    EXPECT_EQ(clash.status, 1);
    EXPECT_EQ(clash.err, "quietan-render: INPUT " + path("x/a.wav") + " and INPUT " + path("y/a.wav") +
                             " would both be leveled into " + path("out/a-leveled.wav") + "\n");

    // Held: the gain is in place from the first sample.
    writeWav(path("loud.wav"), programLike(44100, 44100.0, 1.0f), 2);
    const Result held = run(kB + "--preset Tuned --hold --report " + shellWord(path("h.json")) + " " +
                            shellWord(path("loud.wav")) + " " + shellWord(path("held.wav")));
    ASSERT_EQ(held.status, 0) << held.err;
    EXPECT_NE(held.out.find("leveling engaged    from the first sample (held)"), std::string::npos) << held.out;
    EXPECT_NE(readText(path("h.json")).find("\"first_engaged_seconds\": 0.000"), std::string::npos);
    // Held, but a file too quiet for the leveler ever to act: never engaged, not at 0.
    writeWav(path("quiet.wav"), sine(88200, 1000.0, 0.01, 44100.0), 2);
    const Result quiet = run(kB + "--preset Tuned --hold --report " + shellWord(path("q.json")) + " " +
                             shellWord(path("quiet.wav")) + " " + shellWord(path("quiet-out.wav")));
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_NE(quiet.out.find("leveling engaged    never\n"), std::string::npos) << quiet.out;
    EXPECT_NE(readText(path("q.json")).find("\"first_engaged_seconds\": null"), std::string::npos);

    // A tag the AU stream of a pipe can't keep is not worth a warning there.
    writeTitled(path("tagged.wav"), "Episode 1", 44100, 1000);
    const Result pipe = shell(*this, folder, "'" + kTool + "' " + kB + "- - < '" + path("tagged.wav") + "' > /dev/null");
    EXPECT_EQ(pipe.status, 0) << pipe.err;
    EXPECT_EQ(pipe.err.find("warning"), std::string::npos) << pipe.err;
    EXPECT_EQ(pipe.err.find("-0.00"), std::string::npos) << pipe.err;
}

// Clipping counts what passes full scale, all of it, and nothing at it: with
// Listen off and Init the plug-in passes every sample as it is.
TEST_F(Render, ClippingCountsEveryOverAndNothingAtFullScale)
{
    const std::string passThrough = kB + "-q --preset Init --set listen=0 --format pcm16 ";
    StereoBuffer atScale = sine(30000, 441.0, 1.0, 44100.0);
    for (size_t i = 0; i < atScale.frames(); ++i) {
        atScale.left[i] = atScale.left[i] >= 0.0f ? std::min(atScale.left[i] * 2.0f, 1.0f) : std::max(atScale.left[i] * 2.0f, -1.0f);
        atScale.right[i] = -atScale.left[i];
    }
    writeWav(path("at.wav"), atScale, 2);
    ASSERT_EQ(run(passThrough + "--report " + shellWord(path("at.json")) + " " + shellWord(path("at.wav")) + " " +
                  shellWord(path("at-out.wav")))
                  .status,
              0);
    EXPECT_NE(readText(path("at.json")).find("\"clipped_samples\": 0,"), std::string::npos);

    // One over in the second half of each of five 64 k-frame chunks, the channels taking turns.
    StereoBuffer overs(65536 * 5);
    for (size_t chunk = 0; chunk < 5; ++chunk)
        (chunk % 2 == 0 ? overs.left : overs.right)[chunk * 65536 + 40000 + chunk] = chunk % 3 == 0 ? 1.5f : -1.25f;
    writeWav(path("overs.wav"), overs, 2);
    const Result r = run(passThrough + "--report " + shellWord(path("overs.json")) + " " + shellWord(path("overs.wav")) +
                         " " + shellWord(path("overs-out.flac")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readText(path("overs.json")).find("\"clipped_samples\": 5,"), std::string::npos) << readText(path("overs.json"));
}

// Held, the gain is one constant even when the loudest passage is the file's
// last tenth of a second, while the learning pass's ramp still runs.
TEST_F(Render, HoldIsOneGainWhenTheLoudestPassageEndsTheFile)
{
    StereoBuffer audio = programLike(44100 * 3, 44100.0, 0.1f);
    for (size_t i = audio.frames() - 4410; i < audio.frames(); ++i) {
        audio.left[i] *= 9.0f;
        audio.right[i] *= 7.0f;
    }
    writeWav(path("in.wav"), audio, 2);
    ASSERT_EQ(run(kB + "-q --preset Tuned --hold " + shellWord(path("in.wav")) + " " + shellWord(path("out.wav"))).status, 0);
    const ReadBack in = readWav(path("in.wav")), out = readWav(path("out.wav"));
    ASSERT_EQ(in.samples.size(), out.samples.size());
    double low = 1e9, high = 0.0;
    for (size_t i = 0; i < in.samples.size(); ++i) {
        if (std::fabs(in.samples[i]) < 1e-3f)
            continue;
        const double ratio = double(out.samples[i]) / double(in.samples[i]);
        low = std::min(low, ratio);
        high = std::max(high, ratio);
    }
    EXPECT_LT(high / low, 1.0001) << "from " << low << " to " << high;
    EXPECT_LT(high, 1.0) << "the loud end lowered the whole file";
}

// A target for silence leaves silence (no 0 x inf), with a warning; a live
// render whose leveling engages late still lands on its target.
TEST_F(Render, TargetsOfSilenceAndOfALateLeveling)
{
    writeWav(path("silent.wav"), StereoBuffer(44100), 2);
    const Result silent = run(kB + "--target-lufs -16 " + shellWord(path("silent.wav")) + " " + shellWord(path("s.wav")));
    ASSERT_EQ(silent.status, 0) << silent.err;
    EXPECT_NE(silent.err.find("is silent: no gain brings it to a loudness target"), std::string::npos) << silent.err;
    for (const float sample : readWav(path("s.wav")).samples)
        ASSERT_EQ(sample, 0.0f);

    StereoBuffer late = programLike(44100 * 8, 44100.0, 0.05f);
    for (size_t i = 44100 * 6; i < late.frames(); ++i) {
        late.left[i] *= 12.0f;
        late.right[i] *= 10.0f;
    }
    writeWav(path("late.wav"), late, 2);
    const Result r = run(kB + "-q --preset Tuned --target-lufs -30 --ceiling 0 --report " + shellWord(path("late.json")) +
                         " " + shellWord(path("late.wav")) + " " + shellWord(path("late-out.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = readText(path("late.json"));
    EXPECT_NEAR(jsonValue(json, "integrated_lufs", "output"), -30.0, 0.1) << json;
    EXPECT_NE(json.find("\"held_back_by_ceiling\": false"), std::string::npos) << json;
}

// A batch on one job goes on past a bad first file; names keep their inner
// dots; the batch's JSON holds every file it names, failed ones with their error.
TEST_F(Render, ABatchNamesEveryFileItWasGiven)
{
    mkdir(path("out").c_str(), 0755);
    std::ofstream(path("bad.wav")) << "not audio\n";
    writeWav(path("take.1.wav"), programLike(20000, 44100.0, 0.5f), 2);
    writeWav(path("b.wav"), programLike(20000, 44100.0, 0.5f), 1);
    const Result r = run(kB + "-j 1 --report " + shellWord(path("all.json")) + " -o " + shellWord(path("out")) + " " +
                         shellWord(path("bad.wav")) + " " + shellWord(path("take.1.wav")) + " " + shellWord(path("b.wav")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(listing(path("out")), (std::vector<std::string>{ "b-leveled.wav", "take.1-leveled.wav" }));
    const Result parsed =
        shell(*this, folder, "python3 -c \"import json; r = json.load(open('" + path("all.json") +
                                 "')); print(' '.join(e['status'] + ':' + e['input_path'].split('/')[-1] for e in r))\"");
    EXPECT_EQ(parsed.out, "failed:bad.wav ok:take.1.wav ok:b.wav\n") << parsed.err;
    EXPECT_NE(readText(path("all.json")).find("\"error\": \"input " + path("bad.wav") + " is not an audio file"),
              std::string::npos);
}

// A pipe without -q: standard output carries the audio and nothing else
// (the report goes to standard error), exactly the input's frames.
TEST_F(Render, APipeWithoutQuietCarriesOnlyAudio)
{
    writeWav(path("in.wav"), programLike(33333, 44100.0, 0.5f), 2);
    const Result r = shell(*this, folder, "'" + kTool + "' " + kB + "--preset Tuned - - < '" + path("in.wav") + "' > '" +
                                              path("out.au") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("- -> -\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("reduction reached"), std::string::npos) << r.err;
    const ReadBack back = readWav(path("out.au"));
    EXPECT_EQ(back.info.frames, 33333);
    EXPECT_EQ(back.samples.size(), 33333u * 2);
}

// Standard input that fails part way (EIO, as a broken device gives) is an
// error, whether streamed or kept for a second pass, and leaves no output.
TEST_F(Render, AReadErrorOnStandardInputFailsTheRun)
{
#if defined(QUIETAN_SANITIZED_BUILD)
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
    writeWav(path("in.wav"), programLike(44100 * 4, 44100.0, 0.5f), 2);
    for (const char* options : { "", "--hold " }) {
        SCOPED_TRACE(options);
        const Result r = shell(*this, folder, "cat '" + path("in.wav") + "' | LD_PRELOAD='" + QUIETAN_FAULT_SHIM +
                                                  "' QUIETAN_EIO_AFTER=200000 '" + kTool + "' -q " + kB + options +
                                                  "- '" + path("out.wav") + "'");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
        EXPECT_NE(access(path("out.wav").c_str(), F_OK), 0);
    }
}

// A report that cannot be written: exit 3, and the audio, which is whole, in place.
TEST_F(Render, AReportThatCannotBeWrittenLeavesTheAudioInPlace)
{
    writeWav(path("in.wav"), programLike(20000, 44100.0, 0.5f), 2);
    const Result r = run(kB + "-q --report /dev/full " + shellWord(path("in.wav")) + " " + shellWord(path("out.wav")));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "quietan-render: cannot write /dev/full: No space left on device; the audio was written to " +
                         path("out.wav") + "\n");
    EXPECT_EQ(readWav(path("out.wav")).info.frames, 20000);
}

// Writes lost on their way, though the system said they were done: the
// read-back and the file's extent show it, and nothing is put in place.
// An unnamed spool refused by the file system falls back to a name that is
// gone at once.
TEST_F(Render, LostWritesAndAFileSystemWithoutUnnamedFiles)
{
#if defined(QUIETAN_SANITIZED_BUILD)
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
    // Long enough for several chunks, each one write; mono and odd for the pad byte.
    writeWav(path("in.wav"), programLike(48000 * 6, 48000.0, 0.4f), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    writeWav(path("mono.wav"), programLike(48025, 48000.0, 0.4f), 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    const std::string shim = "LD_PRELOAD='" + std::string(QUIETAN_FAULT_SHIM) + "' ";
    struct Case {
        const char* what;
        const char* environment;
        const char* input;
        const char* options;
        const char* message;
    };
    // A 24-bit mono file of an odd number of frames ends with a pad byte: losing it shows in the extent alone.
    const std::string padAt = std::to_string(44 + 48025 * 3);
    const Case cases[] = {
        { "a large write lost", "QUIETAN_DROP_WRITE=3 ", "in.wav", "", "reads back as" },
        { "the pad byte lost", nullptr, "mono.wav", "--format pcm24 ", "bytes written" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string environment = c.environment != nullptr ? c.environment : "QUIETAN_LOSE_FROM=" + padAt + " ";
        const Result r = shell(*this, folder, shim + environment + "'" + kTool + "' -q " + kB + c.options + "'" +
                                                  path(c.input) + "' '" + path("out.wav") + "'");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(access(path("out.wav").c_str(), F_OK), 0);
    }
    mkdir(path("tmp").c_str(), 0755);
    const Result spooled = shell(*this, folder, "cat '" + path("in.wav") + "' | " + shim + "QUIETAN_NO_TMPFILE=1 TMPDIR='" +
                                                    path("tmp") + "' '" + kTool + "' -q " + kB + "--hold - '" +
                                                    path("held.wav") + "'");
    EXPECT_EQ(spooled.status, 0) << spooled.err;
    EXPECT_EQ(listing(path("tmp")), std::vector<std::string>{});
}

// The figures and words of a report, where a slip would go unseen: a true
// peak under --analyze, a positive gain's sign, a 24-bit file cut short, a
// mono file's counts and loudness, a name with control characters.
TEST_F(Render, ReportsSayWhatTheySay)
{
    const StereoBuffer loud = programLike(48000 * 2, 48000.0, 0.9f);
    writeWav(path("loud.wav"), loud, 2);
    const Result analyzed = run(kB + "--analyze " + shellWord(path("loud.wav")));
    ASSERT_EQ(analyzed.status, 0) << analyzed.err;
    EXPECT_NE(analyzed.out.find(", true peak "), std::string::npos) << analyzed.out;

    writeWav(path("quiet.wav"), programLike(48000 * 2, 48000.0, 0.05f), 2);
    const Result raised = run(kB + "--target-lufs -16 " + shellWord(path("quiet.wav")) + " " + shellWord(path("q.wav")));
    ASSERT_EQ(raised.status, 0) << raised.err;
    EXPECT_NE(raised.out.find("LUFS: gain +"), std::string::npos) << raised.out;

    // 24-bit: a file cut short is refused in every sample width.
    writeWav(path("s24.wav"), programLike(24000, 48000.0, 0.4f), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    std::system(("head -c 130000 '" + path("s24.wav") + "' > '" + path("cut24.wav") + "'").c_str());
    const Result cut = run(kB + shellWord(path("cut24.wav")) + " " + shellWord(path("c.wav")));
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("of the 24000 frames it declares"), std::string::npos) << cut.err;

    // Mono: each NaN counted once; its loudness that of the same signal in both channels.
    StereoBuffer mono = sine(48000 * 2, 1000.0, 0.5, 48000.0);
    mono.right = mono.left;
    writeWav(path("both.wav"), mono, 2);
    for (const size_t at : { 100u, 2000u, 3000u, 4000u, 5000u })
        mono.left[at] = std::numeric_limits<float>::quiet_NaN();
    writeWav(path("mono.wav"), mono, 1);
    const Result m = run(kB + "--report " + shellWord(path("m.json")) + " " + shellWord(path("mono.wav")) + " " +
                         shellWord(path("m.wav")));
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_NE(readText(path("m.json")).find("\"non_finite_samples\": 5,"), std::string::npos);
    const Result b = run(kB + "--analyze --report " + shellWord(path("b.json")) + " " + shellWord(path("both.wav")));
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NEAR(jsonValue(readText(path("m.json")), "integrated_lufs"),
                jsonValue(readText(path("b.json")), "integrated_lufs"), 0.05);

    // Control characters in a name are escaped, whichever they are.
    const std::string name = path(std::string("take\x01\x1b\x1f.wav"));
    writeWav(name, programLike(8000, 48000.0, 0.4f), 2);
    ASSERT_EQ(run(kB + "--analyze --report " + shellWord(path("n.json")) + " " + shellWord(name)).status, 0);
    const Result parsed = shell(*this, folder, "python3 -c \"import json; json.load(open('" + path("n.json") + "'))\"");
    EXPECT_EQ(parsed.status, 0) << parsed.err;
}

// The options' edges: each limit taken, one past it refused.
TEST_F(Render, OptionLimitsHoldAtTheirEdges)
{
    writeWav(path("a.wav"), programLike(8000, 48000.0, 0.4f), 2);
    writeWav(path("b.wav"), programLike(8000, 48000.0, 0.4f), 2);
    std::ofstream(path("two.txt")) << path("a.wav") << "\n" << path("b.wav") << "\n";
    const std::string in = shellWord(path("a.wav")) + " " + shellWord(path("o.wav"));
    struct Case {
        std::string arguments;
        int status;
        std::string made = ""; // a file it must make, when taken
        std::string said = ""; // what its refusal says
    };
    const Case cases[] = {
        { "-y --block 65536 " + in, 0 },          { "-y --block 65537 " + in, 2 },
        // Whole numbers are whole: a fraction, a unit, a space or a sign after the digits is refused.
        { "-y --block 1.5 " + in, 2 },            { "-y --block 512k " + in, 2 },
        { "-y --block '512 ' " + in, 2 },         { "-y --block 512- " + in, 2 },
        { "-y --block '' " + in, 2 },             { "-y --block 0x200 " + in, 2 },
        { "-y -j 4k -o " + shellWord(path("j0")) + " " + shellWord(path("a.wav")), 2 },
        { "-y -j 2.0 -o " + shellWord(path("j0")) + " " + shellWord(path("a.wav")), 2 },
        { "-y --shard 1/2x -o " + shellWord(path("j0")) + " " + shellWord(path("a.wav")), 2 },
        { "-y --shard 1.0/2 -o " + shellWord(path("j0")) + " " + shellWord(path("a.wav")), 2 },
        // --ext with or without its dot names one container.
        { "-y --ext flac -o " + shellWord(path("e")) + " " + shellWord(path("a.wav")), 0, "e/a-leveled.flac" },
        { "-y --ext .flac -o " + shellWord(path("d")) + " " + shellWord(path("a.wav")), 0, "d/a-leveled.flac" },
        { "-y --ext . -o " + shellWord(path("j0")) + " " + shellWord(path("a.wav")), 2 },
        // --suffix: any text but '/', none at all; with the input's folder as -o, none names the input.
        { "-y --suffix .v2 -o " + shellWord(path("s")) + " " + shellWord(path("a.wav")), 0, "s/a.v2.wav" },
        { "-y --suffix '' -o " + shellWord(path("n")) + " " + shellWord(path("a.wav")), 0, "n/a.wav" },
        { "-y --suffix '' -o " + shellWord(folder) + " " + shellWord(path("a.wav")), 1, "", "are the same file" },
        { "-y --suffix a/b -o " + shellWord(path("j0")) + " " + shellWord(path("a.wav")), 2, "", "takes no '/'" },
        { "-y --suffix -v2 " + in, 2, "", "-o DIR is needed" },
        { "-y --block 1 " + in, 0 },              { "-y --block 0 " + in, 2 },
        { "-y --target-lufs 0 " + in, 0 },        { "-y --target-lufs 0.1 " + in, 2 },
        { "-y --target-lufs -70 " + in, 0 },      { "-y --target-lufs -70.1 " + in, 2 },
        { "--analyze --plot " + shellWord(path("p.svg")) + " " + shellWord(path("a.wav")) + " " + shellWord(path("b.wav")), 2 },
        { "--analyze --plot " + shellWord(path("p.svg")) + " --files-from " + shellWord(path("two.txt")), 1, "",
          "--plot draws one INPUT, not 2" },
        { "-y --target-lufs nan " + in, 2 },      { "-y --target-lufs -inf " + in, 2 },
        // The true-peak ceiling: -30 to 0 with a target, -9 to 0 through the limiter.
        { "-y --target-lufs -16 --ceiling -30 " + in, 0 }, { "-y --target-lufs -16 --ceiling -30.1 " + in, 2 },
        { "-y --target-lufs -16 --ceiling 0 " + in, 0 },   { "-y --target-lufs -16 --ceiling 0.01 " + in, 2 },
        { "-y --limit --ceiling -9 " + in, 0 },            { "-y --limit --ceiling -9.01 " + in, 2 },
        { "-y --limit --ceiling 0 " + in, 0 },             { "-y --ceiling -1 " + in, 2 },
        { "-y --quality 0 " + in, 0 },            { "-y --quality 1 " + in, 0 },
        { "-y --quality -0.01 " + in, 2 },        { "-y --quality 1.01 " + in, 2 },
        { "-y --mono single " + in, 0 },          { "-y --mono both " + in, 2 },
        { "-y --mono dual " + in, 0 },            { "-y --mono=dual " + in, 0 },
        // A log is a batch's: one file's record is its report; a folder is no log.
        { "-y --log " + shellWord(path("l.jsonl")) + " " + in, 2 },
        { "-y --log " + shellWord(folder) + " -o " + shellWord(path("j0")) + " " + shellWord(path("a.wav")), 2, "",
          "is a folder" },
        { "-y --format pcm24 " + in, 0 },         { "-y --format pcm8 " + in, 2 },
        // Each control's documented range, its ends taken and a step beyond refused.
        { "-y --set pregain=-60 " + in, 0 },      { "-y --set pregain=-60.01 " + in, 2 },
        { "-y --set pregain=12 " + in, 0 },       { "-y --set pregain=12.01 " + in, 2 },
        { "-y --set threshold_peak=-60 " + in, 0 }, { "-y --set threshold_peak=-60.01 " + in, 2 },
        { "-y --set threshold_peak=0 " + in, 0 }, { "-y --set threshold_peak=0.01 " + in, 2 },
        { "-y --set threshold_rms=-60 " + in, 0 }, { "-y --set threshold_rms=-60.01 " + in, 2 },
        { "-y --set threshold_rms=0 " + in, 0 },  { "-y --set threshold_rms=0.01 " + in, 2 },
        { "-y --set listen=0 " + in, 0 },         { "-y --set listen=1 " + in, 0 },
        { "-y --set listen=1.01 " + in, 2 },      { "-y --set listen=-0.01 " + in, 2 },
        { "-y --set pregain=nan " + in, 2 },      { "-y --set pregain=inf " + in, 2 },
        { "-y --set threshold_rms= " + in, 2 },   { "-y --set nosuch=0 " + in, 2 },
        { "-y --set =0 " + in, 2 },               { "-y --preset NoSuch " + in, 2 },
        // A preset by its whole label (any case) or URI: no shortening, nothing else starting like it.
        { "-y --preset tuned " + in, 0 },         { "-y --preset T " + in, 2, "", "unknown preset 'T'" },
        { "-y --preset Tune " + in, 2 },          { "-y --preset Tuned2 " + in, 2 },
        // What applies to another kind of output is refused, not dropped: --bitrate is FFmpeg's.
        { "-y --bitrate 32 " + shellWord(path("a.wav")) + " " + shellWord(path("o.mp3")), 1, "",
          "--bitrate is for an output through FFmpeg" },
        { "-y --codec libvorbis " + shellWord(path("a.wav")) + " " + shellWord(path("o.ogg")), 1, "",
          "--codec is for an output through FFmpeg" },
        // An analysis writes no audio: a folder for it is refused.
        { "--analyze -o " + shellWord(path("j0")) + " " + shellWord(path("a.wav")) + " " + shellWord(path("b.wav")), 2,
          "", "takes no -o" },
        // A batch: 1 to 64 jobs, shards K/N with 1 <= K <= N.
        { "-y -j 1 -o " + shellWord(path("j")) + " " + shellWord(path("a.wav")), 0 },
        { "-y -j 64 -o " + shellWord(path("j")) + " " + shellWord(path("a.wav")), 0 },
        { "-y -j 0 -o " + shellWord(path("j0")) + " " + shellWord(path("a.wav")), 2 },
        { "-y -j 65 -o " + shellWord(path("j0")) + " " + shellWord(path("a.wav")), 2 },
        { "-y --shard 1/1 -o " + shellWord(path("j")) + " " + shellWord(path("a.wav")), 0 },
        { "-y --shard 0/1 -o " + shellWord(path("j0")) + " " + shellWord(path("a.wav")), 2 },
        { "-y --shard 2/1 -o " + shellWord(path("j0")) + " " + shellWord(path("a.wav")), 2 },
        { "-y --shard 1/0 -o " + shellWord(path("j0")) + " " + shellWord(path("a.wav")), 2 },
        // A shard is of a list leveled into a folder: without -o its second input would be an output.
        { "-y --shard 1/2 " + in, 2, "", "-o DIR is needed" },
    };
    for (const Case& c : cases) {
        unlink(path("o.wav").c_str());
        const Result r = run("-q " + kB + c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.arguments << "\n" << r.err;
        if (!c.made.empty()) {
            EXPECT_EQ(readWav(path(c.made)).info.frames, 8000) << c.arguments;
            EXPECT_EQ(std::system(("ls -A " + shellWord(path(c.made.substr(0, c.made.find('/')))) +
                                   " | grep -qvx " + shellWord(c.made.substr(c.made.find('/') + 1))).c_str()),
                      256)
                << c.arguments << ": made another file";
        }
        // A refused command line writes nothing and says why in one line.
        if (c.status != 0 && c.made.empty()) {
            struct stat written;
            EXPECT_NE(stat(path("o.mp3").c_str(), &written), 0) << c.arguments;
            EXPECT_NE(stat(path("o.ogg").c_str(), &written), 0) << c.arguments;
        }
        if (c.status == 2) {
            struct stat written;
            EXPECT_NE(stat(path("o.wav").c_str(), &written), 0) << c.arguments;
            EXPECT_NE(stat(path("j0").c_str(), &written), 0) << c.arguments;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.arguments << "\n" << r.err;
        }
    }
}

// Tags: a container that keeps none is said to drop them, one that keeps them is not.
TEST_F(Render, DroppedTagsAreNamedAndOnlyThen)
{
    writeTitled(path("tagged.wav"), "Hello", 48000, 2000);
    const Result au = run(kB + shellWord(path("tagged.wav")) + " " + shellWord(path("t.au")));
    ASSERT_EQ(au.status, 0) << au.err;
    EXPECT_NE(au.err.find("container keeps no title"), std::string::npos) << au.err;
    const Result flac = run(kB + shellWord(path("tagged.wav")) + " " + shellWord(path("t.flac")));
    ASSERT_EQ(flac.status, 0) << flac.err;
    EXPECT_EQ(flac.err.find("keeps no"), std::string::npos) << flac.err;
}

// A plot's title with a quote is drawn; a gnuplot that draws nothing, or
// one still drawing when a signal comes, fails the plot and leaves no
// gnuplot running.
TEST_F(Render, PlotsThatFailAndTitlesThatQuote)
{
    writeWav(path("q\"uote.wav"), programLike(48000, 48000.0, 0.5f), 2);
    const Result quoted = run(kB + "-q --plot " + shellWord(path("p.svg")) + " " + shellWord(path("q\"uote.wav")) + " " +
                              shellWord(path("o.wav")));
    EXPECT_EQ(quoted.status, 0) << quoted.err;

    mkdir(path("bin").c_str(), 0755);
    std::ofstream(path("bin/gnuplot")) << "#!/bin/sh\ncat > /dev/null\nexit 0\n";
    chmod(path("bin/gnuplot").c_str(), 0755);
    const Result empty = run(kB + "-q --plot " + shellWord(path("e.png")) + " " + shellWord(path("q\"uote.wav")) + " " +
                                 shellWord(path("e.wav")),
                             "PATH='" + path("bin") + "':$PATH ");
    EXPECT_EQ(empty.status, 3) << empty.err;
    EXPECT_NE(empty.err.find("gnuplot drew nothing"), std::string::npos) << empty.err;
    EXPECT_NE(access(path("e.png").c_str(), F_OK), 0);

    std::ofstream(path("bin/gnuplot")) << "#!/bin/sh\necho $$ > '" << path("gnuplot.pid") << "'\nexec sleep 30\n";
    // The signal while gnuplot draws; and while the tool is still starting
    // it (a preloaded posix_spawn that returns late), where a child started
    // but not yet known would be left running.
    for (const bool late : { false, true }) {
        SCOPED_TRACE(late ? "signal as gnuplot starts" : "signal while gnuplot draws");
#if defined(QUIETAN_SANITIZED_BUILD)
        if (late)
            continue; // a preloaded library cannot come before the sanitizer's runtime
#endif
        unlink(path("gnuplot.pid").c_str());
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("PATH", (path("bin") + ":" + getenv("PATH")).c_str(), 1);
            if (late) {
                setenv("LD_PRELOAD", QUIETAN_FAULT_SHIM, 1);
                setenv("QUIETAN_SPAWN_PAUSE", "1500", 1);
            }
            execl(kTool.c_str(), kTool.c_str(), "-q", "--bundle", kBundle.c_str(), "--plot", path("s.png").c_str(),
                  path("q\"uote.wav").c_str(), path("s.wav").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && readText(path("gnuplot.pid")).empty(); ++i)
            usleep(10000);
        const pid_t gnuplot = pid_t(std::atoi(readText(path("gnuplot.pid")).c_str()));
        ASSERT_GT(gnuplot, 0);
        kill(pid, SIGTERM);
        EXPECT_EQ(waitFor(pid), 143);
        // Gone, or dead and not yet reaped by whoever inherited it.
        const auto running = [&] {
            const std::string stat = readText("/proc/" + std::to_string(gnuplot) + "/stat");
            const size_t state = stat.rfind(") ");
            return state != std::string::npos && stat[state + 2] != 'Z';
        };
        for (int i = 0; i < 200 && running(); ++i)
            usleep(10000);
        EXPECT_FALSE(running()) << "gnuplot still runs";
        kill(gnuplot, SIGKILL);
    }
}

// Batches: a signal after the first file keeps that file and stops the rest;
// a hidden input keeps its name whole; -q keeps the warnings back.
TEST_F(Render, BatchesStopWhenToldAndNameDotFiles)
{
    mkdir(path("in").c_str(), 0755);
    for (int i = 0; i < 20; ++i)
        writeWav(path("in/f" + std::to_string(100 + i) + ".wav"), programLike(48000 * 2, 48000.0, 0.4f), 2);
    const pid_t pid = startShell("exec '" + kTool + "' -q -j 1 " + kB + "-r -o '" + path("out") + "' '" + path("in") + "'");
    bool placed = false;
    for (int i = 0; i < 3000 && !placed; ++i) {
        for (const std::string& name : listing(path("out")))
            placed = placed || name[0] != '.';
        if (!placed)
            usleep(1000);
    }
    ASSERT_TRUE(placed);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitFor(pid), 143);
    size_t outputs = 0;
    for (const std::string& name : listing(path("out"))) {
        EXPECT_NE(name[0], '.') << name;
        ++outputs;
    }
    EXPECT_GE(outputs, 1u);
    EXPECT_LT(outputs, 20u) << "the signal stopped nothing";

    mkdir(path("dots").c_str(), 0755);
    writeWav(path(".take"), programLike(8000, 48000.0, 0.4f), 2);
    StereoBuffer nan = programLike(8000, 48000.0, 0.4f);
    nan.left[10] = std::numeric_limits<float>::quiet_NaN();
    writeWav(path("nan.wav"), nan, 2);
    const Result r = run(kB + "-q -o " + shellWord(path("dots")) + " " + shellWord(path(".take")) + " " + shellWord(path("nan.wav")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(path("dots")), (std::vector<std::string>{ ".take-leveled", "nan-leveled.wav" }));
    EXPECT_EQ(r.err, "") << "-q prints nothing but errors";
}

// Opus is lossy too: with a target, what it decodes to keeps the ceiling.
// And a leveling that starts at a known moment is said to start then, to
// the window of 10 ms the level meter keeps.
TEST_F(Render, OpusKeepsTheCeilingAndLevelingStartsWhenItDoes)
{
    const double rate = 48000.0;
    const StereoBuffer square = steppedSquares(size_t(rate) * 4, rate, size_t(rate) * 2);
    writeWav(path("square.wav"), square, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, int(rate));
    const Result r = run("-q " + kB + "--set threshold_rms=0 --set threshold_peak=0 --target-lufs 0 " +
                         shellWord(path("square.wav")) + " " + shellWord(path("out.opus")));
    ASSERT_EQ(r.status, 0) << r.err;
    const Result check = run(kB + "--analyze -q --report " + shellWord(path("check.json")) + " " + shellWord(path("out.opus")));
    ASSERT_EQ(check.status, 0) << check.err;
    const std::string decoded = readText(path("check.json"));
    EXPECT_LE(jsonValue(decoded, "true_peak_dbtp"), -1.0 + 0.005) << decoded;

    // Quiet, then at 1.537 s a step over Threshold Peak.
    StereoBuffer step = sine(size_t(rate) * 3, 500.0, 0.1, rate);
    for (size_t i = size_t(rate * 1.537); i < step.frames(); ++i) {
        step.left[i] *= 9.0f;
        step.right[i] *= 6.0f;
    }
    writeWav(path("step.wav"), step, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, int(rate));
    ASSERT_EQ(run("-q " + kB + "--set threshold_peak=-6 --report " + shellWord(path("step.json")) + " " +
                  shellWord(path("step.wav")) + " " + shellWord(path("step-out.wav")))
                  .status,
              0);
    const std::string json = readText(path("step.json"));
    // After the block that holds the step (512 frames), to the meter's window of 10 ms.
    const double seconds = jsonValue(json, "first_engaged_seconds");
    EXPECT_GE(seconds, 1.536) << json;
    EXPECT_LE(seconds, 1.537 + 512.0 / rate + 0.0101) << json;
}

// An album's input that changes between the album's passes (here its
// modification time moves when the render opens it: a second on, or within
// the same second, as a file rewritten at once does) fails the album before
// anything is placed: no track is written, one line names the file. With
// --limit too, whose rounds render the album more than once.
TEST_F(Render, AnAlbumsInputChangedBetweenItsPassesFailsTheAlbum)
{
#if defined(QUIETAN_SANITIZED_BUILD)
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
    writeWav(path("a.wav"), steppedProgram(44100 * 2, 44100.0, 3), 2);
    writeWav(path("b.wav"), steppedProgram(44100 * 3, 44100.0, 4), 2);
    // A file system that keeps whole seconds alone cannot show a change within one.
    struct timespec probe[2] = { { 0, UTIME_OMIT }, { 1000000000, 500000000 } };
    struct stat kept;
    const bool keepsNanoseconds = ::utimensat(AT_FDCWD, path("a.wav").c_str(), probe, 0) == 0 &&
                                  ::stat(path("a.wav").c_str(), &kept) == 0 && kept.st_mtim.tv_nsec == 500000000;
    const std::string command = "--bundle " + shellWord(kBundle) + " -q -j 1 --album --hold --target-lufs -16 -o " +
                                shellWord(path("out")) + " " + shellWord(path("a.wav")) + " " + shellWord(path("b.wav"));
    const std::string shim = "LD_PRELOAD=" + shellWord(QUIETAN_FAULT_SHIM) + " ";
    struct Case {
        const char* what;
        std::string prefix;
        std::string options;
    };
    const Case cases[] = {
        { "a second on", "", "" },
        { "within the same second", "QUIETAN_TOUCH_WITHIN_SECOND=1 ", "" },
        { "within the same second, limited", "QUIETAN_TOUCH_WITHIN_SECOND=1 ", "--limit " },
    };
    struct stat info;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.prefix.empty() && !keepsNanoseconds)
            continue;
        const Result changed = run(c.options + command, shim + c.prefix + "QUIETAN_TOUCH_AT_OPEN=3:b.wav ");
        EXPECT_EQ(changed.status, 1) << changed.err;
        EXPECT_NE(changed.err.find("input " + path("b.wav") + " changed while the album was made"), std::string::npos)
            << changed.err;
        EXPECT_EQ(std::count(changed.err.begin(), changed.err.end(), '\n'), 1) << changed.err;
        EXPECT_NE(::stat(path("out/a-leveled.wav").c_str(), &info), 0) << "nothing placed, not even the unchanged track";
    }
    // Unchanged, the same album is written whole.
    const Result same = run(command, shim + "QUIETAN_TOUCH_AT_OPEN=99:b.wav ");
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(::stat(path("out/a-leveled.wav").c_str(), &info), 0);
    EXPECT_EQ(::stat(path("out/b-leveled.wav").c_str(), &info), 0);
    // An input named through a symbolic link is its file, unchanged as long as the file is.
    ASSERT_EQ(::symlink(path("b.wav").c_str(), path("linked.wav").c_str()), 0);
    const Result linked = run("--bundle " + shellWord(kBundle) + " -q -y --album --hold --target-lufs -16 -o " +
                              shellWord(path("out")) + " " + shellWord(path("a.wav")) + " " + shellWord(path("linked.wav")));
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(::stat(path("out/linked-leveled.wav").c_str(), &info), 0);
    if (!keepsNanoseconds)
        GTEST_SKIP() << "this file system keeps no part of a second in a file's time: a change within one is not shown";
}
