// SPDX-License-Identifier: ISC
// The contract as tables: every exit code the README documents, each with a
// command that produces it, through the built binary.
#include "support/RenderTest.hpp"

#include <map>
#include <regex>
#include <set>

namespace {

const std::string kB = "--bundle '" + kBundle + "' ";

// The codes the README's "Exit codes:" paragraph names, as written there
// (`0`, `1`, ..., `128+N`).
std::set<std::string> documentedExitCodes()
{
    const std::string readme = readText(std::string(QUIETAN_SOURCE_DIR) + "/README.md");
    const size_t from = readme.find("Exit codes:");
    const size_t to = readme.find("\n\n", from);
    std::set<std::string> codes;
    if (from == std::string::npos || to == std::string::npos)
        return codes;
    const std::string paragraph = readme.substr(from, to - from);
    const std::regex code("`([0-9]+(\\+N)?)`");
    for (auto it = std::sregex_iterator(paragraph.begin(), paragraph.end(), code); it != std::sregex_iterator(); ++it)
        codes.insert((*it)[1]);
    return codes;
}

} // namespace

// Each documented code with a case that gives it, and no case whose code the
// README does not name: a code added, renumbered or reached another way shows here.
TEST_F(Render, EveryDocumentedExitCodeHasACaseThatGivesIt)
{
    writeWav(path("in.wav"), programLike(24000, 48000.0, 0.4f), 2);
    writeWav(path("good.wav"), programLike(24000, 48000.0, 0.3f), 2);
    std::ofstream(path("bad.wav")) << "not audio at all";
    StereoBuffer dc(48000);
    std::fill(dc.left.begin(), dc.left.end(), 0.9f);
    std::fill(dc.right.begin(), dc.right.end(), 0.5f);
    writeWav(path("dc.wav"), dc, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000);
    mkfifo(path("fifo").c_str(), 0600);
    const std::string in = shellWord(path("in.wav"));
    struct Case {
        const char* code;
        std::string line; // a shell line; the tool is kTool
        int status;
    };
    const std::string tool = shellWord(kTool) + " -q " + kB;
    const Case cases[] = {
        { "0", tool + "-y " + in + " " + shellWord(path("out.wav")), 0 },
        { "1", tool + "-y " + shellWord(path("missing.wav")) + " " + shellWord(path("out1.wav")), 1 },
        { "1", tool + "-y -o " + shellWord(path("batch")) + " " + shellWord(path("good.wav")) + " " +
                   shellWord(path("bad.wav")), 1 },
        { "2", tool + "--no-such-option " + in + " " + shellWord(path("out2.wav")), 2 },
        { "2", tool + in, 2 },
        { "3", tool + "-y --report /dev/full " + in + " " + shellWord(path("out3.wav")), 3 },
        // DC has no loudness a limited gain can raise to the target.
        { "4", tool + "-y --limit --target-lufs -16 " + shellWord(path("dc.wav")) + " " + shellWord(path("out5.wav")), 4 },
        // Of several, the first of 1, 4 and 3 is the run's: a file off its
        // target beside a report that cannot be written is 4, one that
        // failed beside those is 1.
        { "4", tool + "-y --limit --target-lufs -16 --report /dev/full -o " + shellWord(path("off")) + " " +
                   shellWord(path("dc.wav")) + " " + in, 4 },
        { "1", tool + "-y --limit --target-lufs -16 --report /dev/full -o " + shellWord(path("off")) + " " +
                   shellWord(path("dc.wav")) + " " + shellWord(path("bad.wav")), 1 },
        // Without a target nothing is missed: a file and an album through the limiter are 0.
        { "0", tool + "-y --hold --limit " + shellWord(path("dc.wav")) + " " + shellWord(path("out6.wav")), 0 },
        { "0", tool + "-y --album --hold --limit -o " + shellWord(path("album")) + " " + in + " " +
                   shellWord(path("good.wav")),
          0 },
        // Waiting on standard input that never comes, then SIGTERM: 128 + 15.
        { "128+N", "exec 3<>" + shellWord(path("fifo")) + "; " + tool + "- " + shellWord(path("out4.wav")) +
                       " <" + shellWord(path("fifo")) + " & pid=$!; sleep 0.3; kill -TERM $pid; wait $pid",
          128 + SIGTERM },
    };
    std::set<std::string> produced;
    for (const Case& c : cases) {
        const int raw = std::system(("{ " + c.line + "; } >/dev/null 2>" + shellWord(path("err"))).c_str());
        const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        EXPECT_EQ(status, c.status) << c.line << "\n" << readText(path("err"));
        if (status == c.status)
            produced.insert(c.code);
    }
    EXPECT_EQ(produced, documentedExitCodes());
    // The batch with one bad file wrote the good one whole.
    EXPECT_EQ(readWav(path("batch/good-leveled.wav")).info.frames, 24000);
    // A run stopped by a signal leaves nothing.
    struct stat none;
    EXPECT_NE(stat(path("out4.wav").c_str(), &none), 0);
}

// A batch whose plots cannot be drawn: its audio in place, exit 3, each file
// whose plot is missing named, and no plot folder left empty.
TEST_F(Render, ABatchsPlotThatIsNotDrawnIsExitThree)
{
    mkdir(path("in").c_str(), 0755);
    mkdir(path("bin").c_str(), 0755);
    for (const char* name : { "a", "b" })
        writeWav(path(std::string("in/") + name + ".wav"), steppedProgram(30000, 44100.0, 6), 2);
    std::ofstream(path("bin/gnuplot")) << "#!/bin/sh\ncat > /dev/null\nexit 0\n";
    chmod(path("bin/gnuplot").c_str(), 0755);
    const Result r = run(kB + "-q -j 1 -o " + shellWord(path("out")) + " --plot " + shellWord(path("plots")) + " " +
                             shellWord(path("in/a.wav")) + " " + shellWord(path("in/b.wav")),
                         "PATH='" + path("bin") + "':$PATH ");
    EXPECT_EQ(r.status, 3) << r.err;
    for (const char* name : { "a", "b" })
        EXPECT_NE(r.err.find("gnuplot drew nothing for " + path("plots/") + name + "-leveled.png"), std::string::npos)
            << r.err;
    for (const char* name : { "a", "b" })
        EXPECT_EQ(readWav(path(std::string("out/") + name + "-leveled.wav")).info.frames, 30000) << name;
}

// A batch's bar on a terminal counts every file once, as it ends: done,
// failed and skipped, never going back, all of them at the end.
TEST_F(Render, ABatchsProgressCountsEveryFileOnce)
{
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script (util-linux) is not installed";
    mkdir(path("in").c_str(), 0755);
    mkdir(path("out").c_str(), 0755);
    std::string inputs;
    for (int i = 0; i < 7; ++i) {
        const std::string name = path("in/f" + std::to_string(i) + ".wav");
        writeWav(name, steppedProgram(44100 * 6, 44100.0, uint32_t(i + 1)), 2);
        inputs += " " + shellWord(name);
    }
    std::ofstream(path("in/bad.wav")) << "not audio";
    inputs += " " + shellWord(path("in/bad.wav"));
    writeWav(path("out/f3-leveled.wav"), steppedProgram(100, 44100.0), 2); // skipped under -n
    const std::string command = shellWord(kTool) + " " + kB + "-n -j 1 -o " + shellWord(path("out")) + inputs +
                                " >/dev/null";
    run("", "script -qc " + shellWord(command) + " " + shellWord(path("tty.txt")) + " >/dev/null; true; ");
    const std::string tty = readText(path("tty.txt"));
    size_t last = 0, readings = 0, at = 0;
    unsigned finished = 0, total = 0, failed = 0, skipped = 0;
    while ((at = tty.find("] ", at)) != std::string::npos) {
        at += 2;
        if (std::sscanf(tty.c_str() + at, "%u/%u files, %u failed, %u skipped", &finished, &total, &failed, &skipped) != 4)
            continue;
        ++readings;
        EXPECT_EQ(total, 8u);
        EXPECT_GE(finished, last) << tty;
        EXPECT_LE(failed + skipped, finished);
        last = finished;
    }
    ASSERT_GT(readings, 0u) << tty;
    EXPECT_EQ(finished, 8u) << tty;
    EXPECT_EQ(failed, 1u) << tty;
    EXPECT_EQ(skipped, 1u) << tty;
}

// Every extension the tool takes for a container libsndfile writes, aliases
// too: the file written is that container, and reads back whole.
TEST_F(Render, EveryExtensionWritesItsContainer)
{
    writeWav(path("in.wav"), steppedProgram(24000, 48000.0, 5), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
    const std::pair<const char*, int> extensions[] = {
        { "wav", SF_FORMAT_WAV },   { "flac", SF_FORMAT_FLAC }, { "ogg", SF_FORMAT_OGG },   { "oga", SF_FORMAT_OGG },
        { "opus", SF_FORMAT_OGG },  { "mp3", SF_FORMAT_MPEG },  { "aiff", SF_FORMAT_AIFF }, { "aif", SF_FORMAT_AIFF },
        { "aifc", SF_FORMAT_AIFF }, { "caf", SF_FORMAT_CAF },   { "w64", SF_FORMAT_W64 },   { "rf64", SF_FORMAT_RF64 },
        { "au", SF_FORMAT_AU },     { "WAV", SF_FORMAT_WAV },   { "Flac", SF_FORMAT_FLAC },
        // The aliases in capitals, as some systems name files.
        { "OGG", SF_FORMAT_OGG },   { "Oga", SF_FORMAT_OGG },   { "OPUS", SF_FORMAT_OGG },  { "MP3", SF_FORMAT_MPEG },
        { "AIF", SF_FORMAT_AIFF },  { "AIFC", SF_FORMAT_AIFF },
    };
    for (const auto& extension : extensions) {
        SCOPED_TRACE(extension.first);
        const std::string out = path(std::string("out.") + extension.first);
        const Result r = run("-q " + kB + shellWord(path("in.wav")) + " " + shellWord(out));
        ASSERT_EQ(r.status, 0) << r.err;
        const ReadBack back = readWav(out);
        EXPECT_EQ(back.info.format & SF_FORMAT_TYPEMASK, extension.second);
        EXPECT_GE(back.info.frames, 24000);
    }
}
