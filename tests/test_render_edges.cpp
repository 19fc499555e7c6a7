// SPDX-License-Identifier: ISC
// What users meet at the edges of a run: the limiter's figures against the
// audio they describe, an input with nothing in it from a file or a pipe, the
// permissions of what is written, folders a stopped run made, a plot's time
// axis. Through the built binary.
#include "support/RenderTest.hpp"

#include <dirent.h>
#include <sys/mount.h>

namespace {

const std::string kB = "--bundle '" + kBundle + "' ";

bool hasTemporary(const std::string& folder)
{
    bool found = false;
    if (DIR* const dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            found = found || (entry->d_name[0] == '.' && std::strcmp(entry->d_name, ".") != 0 &&
                              std::strcmp(entry->d_name, "..") != 0);
        closedir(dir);
    }
    return found;
}

mode_t modeOf(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

} // namespace

// Held to a target through the limiter, the signal that reaches it is the
// input times the reported net gain: the limiter's reduction, window by window
// of 512 frames (output peak against input peak), gives the report's deepest
// reduction and its seconds limited, in the JSON and in the text, those of
// the render kept: on material that reaches its target, and on material the
// search drives deep and then brings back down under the ceiling, where the
// kept render is limited far less than the deepest one.
TEST_F(Render, TheLimitersFiguresAreThoseOfTheAudio)
{
    const int rate = 48000;
    // Loud bursts over a quiet bed, the right channel apart, falling in level.
    StereoBuffer bursts = steppedProgram(size_t(rate) * 8, double(rate), 11);
    for (size_t i = 0; i < bursts.frames(); ++i) {
        const double burst = (i / (rate / 5)) % 4 == 0 ? 4.0 * (1.0 - double(i) / double(bursts.frames())) + 1.0 : 1.0;
        bursts.left[i] = float(bursts.left[i] * burst * 0.3);
        bursts.right[i] = float(bursts.right[i] * burst * 0.2);
    }
    // Dense pink-like noise near full scale, the left a fifth of the right
    // and of other noise, fading out over its last four seconds: too loud
    // already for a target of -9 LUFS under the ceiling.
    StereoBuffer dense(size_t(rate) * 10);
    uint32_t noise = 5;
    double pink[2][3] = {};
    for (size_t i = 0; i < dense.frames(); ++i) {
        double side[2];
        for (int c = 0; c < 2; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double white = double(noise >> 8) / double(1u << 24) * 2.0 - 1.0;
            pink[c][0] = 0.99765 * pink[c][0] + white * 0.0990460;
            pink[c][1] = 0.96300 * pink[c][1] + white * 0.2965164;
            pink[c][2] = 0.57000 * pink[c][2] + white * 1.0526913;
            side[c] = (pink[c][0] + pink[c][1] + pink[c][2] + white * 0.1848) * 0.25;
        }
        const double fade = i < size_t(rate) * 6 ? 1.0 : double(dense.frames() - i) / double(rate * 4);
        dense.left[i] = float(0.2 * side[0] * fade);
        dense.right[i] = float(side[1] * fade);
    }
    const struct Case {
        const char* what;
        const StereoBuffer& audio;
        const char* target;
        int status;
        bool reached;
    } cases[] = { { "bursts, reached", bursts, "-12", 0, true }, { "dense, held back", dense, "-9", 4, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeWav(path("in.wav"), c.audio, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate);
        const Result r = run("-y " + kB + "--hold --target-lufs " + c.target + " --limit --format float --report " +
                             shellWord(path("r.json")) + " " + shellWord(path("in.wav")) + " " + shellWord(path("out.wav")));
        ASSERT_EQ(r.status, c.status) << r.err;
        const std::string json = readText(path("r.json"));
        EXPECT_NE(json.find(std::string("\"held_back_by_ceiling\": ") + (c.reached ? "false" : "true")), std::string::npos)
            << json;
        EXPECT_NE(json.find(std::string("\"target_reached\": ") + (c.reached ? "true" : "false")), std::string::npos) << json;
        const double gain = std::pow(10.0, jsonValue(json, "net_gain_db") / 20.0);
        ASSERT_TRUE(std::isfinite(gain)) << json;
        const ReadBack in = readWav(path("in.wav")), out = readWav(path("out.wav"));
        ASSERT_EQ(in.samples.size(), out.samples.size());
        const size_t frames = size_t(in.info.frames), window = 512;
        double deepest = 0.0;
        size_t limited = 0, near = 0;
        for (size_t start = 0; start < frames; start += window) {
            const size_t end = std::min(frames, start + window);
            double peakIn = 0.0, peakOut = 0.0;
            for (size_t i = 2 * start; i < 2 * end; ++i) {
                peakIn = std::max(peakIn, std::fabs(double(in.samples[i]) * gain));
                peakOut = std::max(peakOut, std::fabs(double(out.samples[i])));
            }
            if (peakIn <= 1e-4)
                continue;
            const double db = std::min(0.0, 20.0 * std::log10(std::max(peakOut, 1e-12) / peakIn));
            deepest = std::min(deepest, db);
            limited += db < -0.1 ? end - start : 0;
            near += std::fabs(db + 0.1) < 0.01; // a window this close may fall either way
        }
        if (c.reached)
            EXPECT_LT(deepest, -1.0) << "the fixture should make the limiter work";
        else
            EXPECT_GT(jsonValue(json, "renders", "limiter"), 2.0) << "the fixture should make the search come back\n" << json;
        EXPECT_NEAR(jsonValue(json, "largest_reduction_db", "limiter"), deepest, 0.02) << json;
        EXPECT_NEAR(jsonValue(json, "seconds_limited", "limiter"), double(limited) / rate,
                    double((near + 1) * window) / rate)
            << json;
        const size_t said = r.out.find("largest reduction ");
        ASSERT_NE(said, std::string::npos) << r.out;
        EXPECT_NEAR(std::atof(r.out.c_str() + said + 18), deepest, 0.011) << r.out;
    }
}

// An input with no audio in it is refused, from a file and from a pipe,
// whatever its container: exit 1, "holds no audio", nothing written.
TEST_F(Render, AnInputWithNoAudioIsRefusedFromAFileAndAPipe)
{
    const std::pair<const char*, int> containers[] = {
        { "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16 }, { "au", SF_FORMAT_AU | SF_FORMAT_FLOAT },
        { "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 },
        { "caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16 },
    };
    for (const auto& container : containers) {
        SCOPED_TRACE(container.first);
        const std::string name = path(std::string("empty.") + container.first);
        writeWav(name, StereoBuffer(0), 2, container.second);
        for (const bool piped : { false, true }) {
            SCOPED_TRACE(piped ? "pipe" : "file");
            const std::string line = (piped ? "cat " + shellWord(name) + " | " : std::string()) + shellWord(kTool) +
                                     " -q " + kB + (piped ? "-" : shellWord(name)) + " " + shellWord(path("out.wav")) +
                                     " 2>" + shellWord(path("err"));
            const int raw = std::system(line.c_str());
            EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
            EXPECT_NE(readText(path("err")).find("holds no audio"), std::string::npos) << readText(path("err"));
            EXPECT_EQ(modeOf(path("out.wav")), 0u) << "an output was written";
        }
    }
    // Fewer bytes than any header from a pipe whose writer is gone: refused
    // at once, not waited on (timeout stops a tool that waits).
    for (const char* bytes : { "", "R", "RI", "RIF", "fLa" }) {
        SCOPED_TRACE(std::string("'") + bytes + "'");
        const std::string line = "printf '" + std::string(bytes) + "' | timeout 20 " + shellWord(kTool) + " -q " + kB +
                                 "- " + shellWord(path("out.wav")) + " 2>" + shellWord(path("err"));
        const int raw = std::system(line.c_str());
        const std::string err = readText(path("err"));
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(modeOf(path("out.wav")), 0u) << "an output was written";
    }
}

// New files take the permissions the user's umask leaves of 0666, as every
// tool's do: the audio, the report, the plot and a batch's log alike.
TEST_F(Render, NewFilesTakeTheUmask)
{
    writeWav(path("in.wav"), steppedProgram(20000, 44100.0, 3), 2);
    for (const mode_t mask : { mode_t(022), mode_t(077), mode_t(002) }) {
        SCOPED_TRACE(mask);
        const std::string tag = std::to_string(mask);
        char umaskWord[8];
        std::snprintf(umaskWord, sizeof(umaskWord), "%03o", unsigned(mask));
        const Result single = run("-q " + kB + "--report " + shellWord(path("r" + tag + ".json")) + " --plot " +
                                      shellWord(path("p" + tag + ".svg")) + " " + shellWord(path("in.wav")) + " " +
                                      shellWord(path("o" + tag + ".wav")),
                                  std::string("umask ") + umaskWord + "; ");
        ASSERT_EQ(single.status, 0) << single.err;
        const Result batch = run("-q " + kB + "--log " + shellWord(path("l" + tag + ".jsonl")) + " -o " +
                                     shellWord(path("b" + tag)) + " " + shellWord(path("in.wav")),
                                 std::string("umask ") + umaskWord + "; ");
        ASSERT_EQ(batch.status, 0) << batch.err;
        for (const std::string& name : { "o" + tag + ".wav", "r" + tag + ".json", "p" + tag + ".svg",
                                        "l" + tag + ".jsonl", "b" + tag + "/in-leveled.wav" })
            EXPECT_EQ(modeOf(path(name)), 0666 & ~mask) << name;
    }
}

// A run stopped by a signal removes the folders it made for its outputs,
// the mirrored ones below -o too, and leaves the folders that were there.
TEST_F(Render, AStoppedRunRemovesTheFoldersItMade)
{
    mkdir(path("in").c_str(), 0755);
    mkdir(path("in/sub").c_str(), 0755);
    writeWav(path("in/sub/long.wav"), steppedProgram(44100 * 240, 44100.0, 5), 2);
    mkdir(path("there").c_str(), 0755);
    const pid_t pid = startShell("exec " + shellWord(kTool) + " -q -j 1 " + kB + "-r -o " +
                                 shellWord(path("there/out")) + " " + shellWord(path("in")) + " 2>/dev/null");
    bool writing = false;
    for (int i = 0; i < 2000 && !writing; ++i) {
        writing = hasTemporary(path("there/out/sub"));
        if (!writing)
            usleep(5000);
    }
    ASSERT_TRUE(writing) << "the run never started its output";
    kill(pid, SIGINT);
    EXPECT_EQ(waitFor(pid), 130);
    EXPECT_EQ(modeOf(path("there/out")), 0u) << "a folder the run made is left";
    EXPECT_NE(modeOf(path("there")), 0u);
}

// The plot's time axis: seconds up to ten minutes, minutes past them.
TEST_F(Render, APlotsTimeAxisIsInSecondsUpToTenMinutes)
{
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    const int rate = 8000;
    for (const std::pair<int, const char*>& length : { std::pair<int, const char*>{ 90, "time (s)" },
                                                      { 599, "time (s)" }, { 600, "time (s)" },
                                                      { 601, "time (min)" } }) {
        SCOPED_TRACE(length.first);
        writeWav(path("in.wav"), steppedProgram(size_t(rate) * size_t(length.first), double(rate), 2), 1,
                 SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate);
        const Result r = run("-q -y " + kB + "--plot " + shellWord(path("p.svg")) + " " + shellWord(path("in.wav")) +
                             " " + shellWord(path("o.wav")));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string svg = readText(path("p.svg"));
        EXPECT_NE(svg.find(length.second), std::string::npos);
        EXPECT_EQ(svg.find(length.second == std::string("time (s)") ? "time (min)" : "time (s)"), std::string::npos);
    }
}

// Standard input read twice is kept in TMPDIR and only there: a TMPDIR too
// small for it fails the run with the disk's own reason in one line, and
// nothing is written; a file read twice keeps nothing there.
TEST_F(Render, StandardInputIsKeptInTmpdir)
{
    mkdir(path("small").c_str(), 0755);
    if (geteuid() != 0 || mount("tmpfs", path("small").c_str(), "tmpfs", 0, "size=128k") != 0)
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (not root, or no mount allowed)";
    writeWav(path("in.wav"), programLike(48000 * 4, 48000.0, 0.4f), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000);
    writeWav(path("in.flac"), programLike(48000 * 4, 48000.0, 0.4f), 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000);
    const std::string tmpdir = "TMPDIR=" + shellWord(path("small")) + " ";
    struct Case {
        const char* what;
        std::string line;
        int status;
    };
    const Case cases[] = {
        { "held, from a pipe", "cat " + shellWord(path("in.wav")) + " | " + tmpdir + shellWord(kTool) + " -q " + kB +
                                   "--hold - " + shellWord(path("out1.wav")),
          1 },
        { "FLAC, from a pipe", "cat " + shellWord(path("in.flac")) + " | " + tmpdir + shellWord(kTool) + " -q " + kB +
                                   "- " + shellWord(path("out2.wav")),
          1 },
        { "held, from a file", tmpdir + shellWord(kTool) + " -q " + kB + "--hold " + shellWord(path("in.wav")) + " " +
                                   shellWord(path("out3.wav")),
          0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int raw = std::system((c.line + " 2>" + shellWord(path("err"))).c_str());
        const std::string err = readText(path("err"));
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, c.status) << err;
        if (c.status != 0) {
            EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
    EXPECT_EQ(modeOf(path("out1.wav")), 0u) << "an output was written";
    EXPECT_EQ(modeOf(path("out2.wav")), 0u) << "an output was written";
    EXPECT_NE(modeOf(path("out3.wav")), 0u);
    umount(path("small").c_str());
}
