// SPDX-License-Identifier: ISC
// quietan-render beside itself and on archives as they are: two runs on one
// target, a log that is another file of the run or cannot be written, the
// same command again after a kill, lists with holes in them, a batch
// stopped while it places a file. Through the built binary; each race is
// forced by a pause point in the placement (the preloaded fault shim), not
// left to timing.
#include "support/RenderTest.hpp"

#include <dirent.h>

#include <map>
#include <set>

namespace {

const std::string kB = "--bundle '" + kBundle + "' ";
const std::string kShim = "LD_PRELOAD='" + std::string(QUIETAN_FAULT_SHIM) + "' ";

// A whole shell command line, its outputs in files of the folder.
Result sh(const std::string& folder, const std::string& line)
{
    const std::string out = folder + "/.sh-out", err = folder + "/.sh-err";
    const int status = std::system(("{ " + line + "; } >'" + out + "' 2>'" + err + "' </dev/null").c_str());
    Result result{ WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(out), readText(err) };
    unlink(out.c_str());
    unlink(err.c_str());
    return result;
}

// Waits for the tool to make a file (the pause point's word): a minute at most.
bool appears(const std::string& file)
{
    for (int i = 0; i < 60000; ++i) {
        if (access(file.c_str(), F_OK) == 0)
            return true;
        usleep(1000);
    }
    return false;
}

// Every file below folder, relative to it, sorted; hidden ones too.
std::vector<std::string> tree(const std::string& folder, const std::string& below = "")
{
    std::vector<std::string> names;
    DIR* const dir = opendir((folder + below).c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == ".sh-out" || name == ".sh-err")
            continue;
        struct stat info;
        const std::string relative = below + "/" + name;
        if (lstat((folder + relative).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            const std::vector<std::string> inner = tree(folder, relative);
            names.insert(names.end(), inner.begin(), inner.end());
        } else {
            names.push_back(relative.substr(1));
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Every file below folder and its bytes.
std::map<std::string, std::string> snapshot(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : tree(folder))
        files[name] = readText(folder + "/" + name);
    return files;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A JSON string field of a log line, as written (the tests' names need no escapes).
std::string field(const std::string& line, const std::string& name)
{
    const std::string key = "\"" + name + "\": \"";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size();
    return line.substr(from, line.find('"', from) - from);
}

bool hidden(const std::string& relative)
{
    return relative[0] == '.' || relative.find("/.") != std::string::npos;
}

} // namespace

// Two single-file runs to one new OUTPUT, different presets: the first is
// held at its placement while the second runs to its end. The first must
// then fail, naming the file that appeared, and leave the second's file as
// it is: with renameat2's RENAME_NOREPLACE, with the link a file system
// without it gets, on one without unnamed files (whose temporary files get
// their names once locked: the second run's sweep must not take the first's),
// and with a report that appeared, which takes back the audio already in place.
TEST_F(Render, TwoRunsToOneOutputLeaveItToOne)
{
#if defined(QUIETAN_SANITIZED_BUILD)
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
    writeWav(path("in.wav"), programLike(44100 * 2, 44100.0, 0.5f), 2);
    // Integer samples: a float WAV's PEAK chunk holds the time it was written.
    ASSERT_EQ(run(kB + "-q --format pcm24 --preset Tuned " + shellWord(path("in.wav")) + " " + shellWord(path("ref.wav"))).status,
              0);
    const std::string second = readText(path("ref.wav"));
    struct Case {
        const char* what;
        const char* environment;
        std::string firstOptions, secondOutput, appeared;
    };
    const Case cases[] = {
        { "renameat2", "", "", "out.wav", "OUTPUT " + path("out.wav") },
        { "a link", "QUIETAN_NO_NOREPLACE=1 ", "", "out.wav", "OUTPUT " + path("out.wav") },
        { "temporary files made by name", "QUIETAN_NO_TMPFILE=1 ", "", "out.wav", "OUTPUT " + path("out.wav") },
        { "a report that appeared", "", "--report " + shellWord(path("r.json")) + " ", "other.wav",
          "--report " + path("r.json") },
        { "audio that appeared, its report with it", "", "--report " + shellWord(path("mine.json")) + " ", "out.wav",
          "OUTPUT " + path("out.wav") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : { "out.wav", "other.wav", "r.json", "mine.json", "p.ready", "p.go", "first.err" })
            unlink(path(name).c_str());
        const pid_t first = startShell(kShim + c.environment + "QUIETAN_PLACE_PAUSE='" + path("p") + "' '" + kTool +
                                       "' -q " + kB + c.firstOptions + shellWord(path("in.wav")) + " " +
                                       shellWord(path("out.wav")) + " 2>'" + path("first.err") + "'");
        ASSERT_TRUE(appears(path("p.ready")));
        const Result r = run(kB + "-q --format pcm24 --preset Tuned --report " + shellWord(path("r.json")) + " " +
                             shellWord(path("in.wav")) + " " + shellWord(path(c.secondOutput)));
        EXPECT_EQ(r.status, 0) << r.err;
        std::ofstream(path("p.go")).close();
        EXPECT_EQ(waitFor(first), 1);
        EXPECT_EQ(readText(path("first.err")),
                  "quietan-render: " + c.appeared + " appeared while it was being leveled\n");
        EXPECT_TRUE(readText(path(c.secondOutput)) == second) << "the second run's file stays as it wrote it";
        if (c.secondOutput != "out.wav") {
            EXPECT_NE(access(path("out.wav").c_str(), F_OK), 0) << "the first run's audio was taken back";
        }
        EXPECT_NE(access(path("mine.json").c_str(), F_OK), 0) << "a report of audio not placed";
        for (const std::string& name : tree(folder))
            EXPECT_FALSE(hidden(name)) << name;
    }
}

// Two batches of one tree into one folder, different presets, no -y, with
// and without -n: the first held at a placement while the second runs, and
// both let loose together. Every output is byte for byte what a batch of
// the settings its log line names gives; no output is logged ok by two
// runs, none by no run; nothing is left beside them.
TEST_F(Render, TwoBatchesOnOneFolderLeaveEachFileToOne)
{
#if defined(QUIETAN_SANITIZED_BUILD)
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
    mkdir(path("in").c_str(), 0755);
    for (int i = 0; i < 12; ++i)
        writeWav(path("in/f" + std::to_string(10 + i) + ".wav"),
                 programLike(20000 + size_t(i) * 1500, 44100.0, i % 2 ? 0.6f : 0.2f), 2);
    // Integer samples: a float WAV's PEAK chunk holds the time it was written.
    const std::string settings[2] = { "--format pcm24 --preset Init --set threshold_rms=-20 ",
                                      "--format pcm24 --preset Tuned " };
    std::map<std::string, std::string> made[2]; // each run's outputs, as a batch of it alone writes them
    for (int k = 0; k < 2; ++k) {
        const std::string ref = path("ref" + std::to_string(k));
        ASSERT_EQ(run(kB + "-q " + settings[k] + "-r -o " + shellWord(ref) + " " + shellWord(path("in"))).status, 0);
        made[k] = snapshot(ref);
        ASSERT_EQ(made[k].size(), 12u);
    }
    ASSERT_NE(made[0].begin()->second, made[1].begin()->second) << "the two settings must level differently";
    struct Case {
        const char* what;
        std::string skip;
        int pauseAt; // the first run's placement held while the second runs; 0: both at once
        int firstExit, firstOk;
    };
    const Case cases[] = {
        { "held at its first file", "", 1, 1, 0 },
        { "held at its fourth file, -n", "-n ", 4, 0, 3 },
        { "at once", "", 0, -1, -1 },
        { "at once, -n", "-n ", 0, -1, -1 },
        { "at once again, -n", "-n ", 0, -1, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::system(("rm -rf " + shellWord(path("out")) + " " + shellWord(path("p.ready")) + " " +
                     shellWord(path("p.go")) + " " + shellWord(path("log0")) + " " + shellWord(path("log1")))
                        .c_str());
        const auto command = [&](int k) {
            return "'" + kTool + "' -q -j 2 " + kB + c.skip + settings[k] + "--log '" + path("log" + std::to_string(k)) +
                   "' -r -o '" + path("out") + "' '" + path("in") + "' 2>'" + path("err" + std::to_string(k)) + "'";
        };
        int exits[2] = { 0, 0 };
        if (c.pauseAt > 0) {
            const pid_t first = startShell(kShim + "QUIETAN_PLACE_PAUSE='" + path("p") + "' QUIETAN_PLACE_AT=" +
                                           std::to_string(c.pauseAt) + " " + command(0));
            ASSERT_TRUE(appears(path("p.ready")));
            exits[1] = sh(folder, command(1)).status;
            std::ofstream(path("p.go")).close();
            exits[0] = waitFor(first);
        } else {
            const pid_t first = startShell("exec " + command(0)), second = startShell("exec " + command(1));
            exits[0] = waitFor(first);
            exits[1] = waitFor(second);
        }
        std::map<std::string, int> owner; // output, the run whose log says ok
        int ok[2] = { 0, 0 };
        for (int k = 0; k < 2; ++k) {
            for (const std::string& line : lines(readText(path("log" + std::to_string(k))))) {
                if (line.find("\"status\": \"ok\"") == std::string::npos)
                    continue;
                ++ok[k];
                const std::string output = field(line, "output");
                EXPECT_EQ(owner.count(output), 0u) << output << " logged ok by both runs";
                owner[output] = k;
            }
        }
        const std::map<std::string, std::string> out = snapshot(path("out"));
        EXPECT_EQ(out.size(), 12u);
        for (const auto& file : out) {
            SCOPED_TRACE(file.first);
            EXPECT_FALSE(hidden(file.first)) << "left behind";
            const auto logged = owner.find(path("out/" + file.first));
            ASSERT_NE(logged, owner.end()) << "in place, logged ok by no run";
            EXPECT_TRUE(file.second == made[logged->second].at(file.first))
                << "not the bytes of the run that logs it";
        }
        EXPECT_EQ(owner.size(), out.size());
        if (c.pauseAt > 0) {
            EXPECT_EQ(exits[1], 0);
            EXPECT_EQ(exits[0], c.firstExit);
            EXPECT_EQ(ok[0], c.firstOk);
            EXPECT_EQ(ok[1], 12 - c.firstOk);
            // The first run's other lines say why.
            const std::string log = readText(path("log0"));
            EXPECT_NE(log.find(c.skip.empty() ? "appeared while it was being leveled" : "\"status\": \"skipped\""),
                      std::string::npos)
                << log;
            EXPECT_EQ(lines(log).size(), 12u);
        } else if (!c.skip.empty()) {
            EXPECT_EQ(exits[0], 0) << readText(path("err0")) << readText(path("log0"));
            EXPECT_EQ(exits[1], 0) << readText(path("err1")) << readText(path("log1"));
        }
    }
}

// An output another run puts in place while this one is planned, between
// its looks (the shim makes the file at the named look): under -n it is
// that run's, skipped, the batch's other files leveled and exit 0; without
// -n the run is refused as for any output that exists, before anything is
// written, never told the file is a link to nothing.
TEST_F(Render, AnOutputPutInPlaceWhileTheRunIsPlannedIsTheOtherRuns)
{
#if defined(QUIETAN_SANITIZED_BUILD)
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
    mkdir(path("in").c_str(), 0755);
    writeWav(path("in/a.wav"), programLike(20000, 44100.0, 0.5f), 2);
    writeWav(path("in/b.wav"), programLike(30000, 44100.0, 0.2f), 2);
    struct Case {
        const char* what;
        std::string appearAt, options, files;
        int exit;
        bool leveledA; // out/a-leveled.wav made
    };
    const std::string batch = "-o '" + path("out") + "' '" + path("in/a.wav") + "' '" + path("in/b.wav") + "'";
    const std::string single = "'" + path("in/b.wav") + "' '" + path("out/b-leveled.wav") + "'";
    const Case cases[] = {
        { "a batch under -n, after its own look", "stat", "-n --log '" + path("log") + "' ", batch, 0, true },
        { "a batch under -n, at its own look", "lstat", "-n --log '" + path("log") + "' ", batch, 0, true },
        { "a batch", "stat", "", batch, 1, false },
        { "a batch, at the look for a link", "lstat", "", batch, 1, false },
        { "one file", "stat", "", single, 1, false },
        { "one file, at the look for a link", "lstat", "", single, 1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", at " + c.appearAt);
        std::system(("rm -rf '" + path("out") + "' '" + path("log") + "'").c_str());
        mkdir(path("out").c_str(), 0755);
        const Result r = sh(folder, kShim + "QUIETAN_APPEAR_AT=" + c.appearAt + ":b-leveled.wav '" + kTool + "' -q " +
                                        kB + c.options + c.files);
        EXPECT_EQ(r.status, c.exit) << r.err;
        EXPECT_EQ(readText(path("out/b-leveled.wav")), "x") << "the other run's file is left as it put it";
        EXPECT_EQ(access(path("out/a-leveled.wav").c_str(), F_OK) == 0, c.leveledA);
        if (c.exit == 0) {
            EXPECT_EQ(r.err, "");
            const std::vector<std::string> logged = lines(readText(path("log")));
            EXPECT_EQ(logged.size(), 2u);
            for (const std::string& line : logged) {
                const bool a = field(line, "input") == path("in/a.wav");
                EXPECT_NE(line.find(a ? "\"status\": \"ok\"" : "\"status\": \"skipped\""), std::string::npos)
                    << line;
            }
        } else {
            EXPECT_EQ(r.err, "quietan-render: OUTPUT " + path("out/b-leveled.wav") +
                                 " exists; use --overwrite (-y) to replace it\n");
        }
        for (const std::string& name : tree(path("out")))
            EXPECT_FALSE(hidden(name)) << name;
    }
}

// --log naming a file of the run (an input, by another spelling too; an
// output to be made or one that exists; the report; a plot) or an existing
// file that is no log (a forgotten name: an audio file): refused as a
// usage error before anything is read, every file as it was, nothing made.
TEST_F(Render, TheLogIsAPathLikeTheOthers)
{
    writeWav(path("a.wav"), programLike(9000, 44100.0, 0.4f), 2);
    writeWav(path("b.wav"), programLike(7000, 44100.0, 0.3f), 2);
    writeWav(path("c.wav"), programLike(5000, 44100.0, 0.3f), 1);
    mkdir(path("out").c_str(), 0755);
    ASSERT_EQ(run(kB + "-q -o " + shellWord(path("done")) + " " + shellWord(path("a.wav"))).status, 0);
    const std::string a = shellWord(path("a.wav")), b = shellWord(path("b.wav"));
    const std::string o = "-o " + shellWord(path("out")) + " ";
    struct Case {
        const char* what;
        std::string arguments;
    };
    const Case cases[] = {
        { "an input", o + "--log " + a + " " + a + " " + b },
        { "an input by another name", o + "--log " + shellWord(folder + "/./out/../a.wav") + " " + a + " " + b },
        { "a forgotten log name", o + "--log " + shellWord(path("c.wav")) + " " + a + " " + b },
        { "an output to be made", o + "--log " + shellWord(path("out/b-leveled.wav")) + " " + a + " " + b },
        { "an output that exists", "-n -o " + shellWord(path("done")) + " --log " +
                                       shellWord(path("done/a-leveled.wav")) + " " + a + " " + b },
        { "the report", o + "--report " + shellWord(path("r.json")) + " --log " + shellWord(path("r.json")) + " " + a },
        { "a plot", o + "--plot " + shellWord(path("out")) + " --log " + shellWord(path("out/a-leveled.png")) + " " + a },
        { "a folder that does not exist", o + "--log " + shellWord(path("none/log.jsonl")) + " " + a },
        { "a symbolic link to nothing", o + "--log " + shellWord(path("dangling.jsonl")) + " " + a + " " + b },
        { "a file of one byte that is no log", o + "--log " + shellWord(path("note.txt")) + " " + a + " " + b },
        { "a text file", o + "--log " + shellWord(path("notes.txt")) + " " + a + " " + b },
        { "a batch's report", o + "--log " + shellWord(path("old.json")) + " " + a + " " + b },
        { "the report, by a link to the log", "-y " + o + "--log " + shellWord(path("kept.jsonl")) + " --report " +
                                                  shellWord(path("link.json")) + " " + a + " " + b },
    };
    ASSERT_EQ(run(kB + "-q -o " + shellWord(path("earlier")) + " --report " + shellWord(path("old.json")) + " --log " +
                  shellWord(path("kept.jsonl")) + " " + a)
                  .status,
              0);
    ASSERT_EQ(readText(path("old.json")).substr(0, 1), "[");
    ASSERT_EQ(symlink(path("kept.jsonl").c_str(), path("link.json").c_str()), 0);
    ASSERT_EQ(symlink(path("gone.jsonl").c_str(), path("dangling.jsonl").c_str()), 0);
    std::ofstream(path("note.txt")) << "x";
    std::ofstream(path("notes.txt")) << "remember the levels\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::map<std::string, std::string> before = snapshot(folder);
        const Result r = run(kB + c.arguments);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("--log "), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(snapshot(folder) == before) << "a file changed, or one was made";
    }
    // A log of its own, and one a run before appended to, are taken.
    ASSERT_EQ(run(kB + "-q " + o + "--log " + shellWord(path("l.jsonl")) + " " + a).status, 0);
    ASSERT_EQ(run(kB + "-q -n " + o + "--log " + shellWord(path("l.jsonl")) + " " + a + " " + b).status, 0);
    EXPECT_EQ(lines(readText(path("l.jsonl"))).size(), 3u);
    // A quiet batch measures no loudness: its log says null, not a figure.
    const std::string line = lines(readText(path("l.jsonl")))[0];
    EXPECT_NE(line.find("\"integrated_lufs\": null"), std::string::npos) << line;
}

// A log that cannot take a line: on a full device the batch stops after
// the file in hand is in place, exits 3 and names the log; a line the file
// size limit cuts short stops it the same, the files placed the ones whose
// lines are whole; writes the system cuts short are completed, every line
// whole.
TEST_F(Render, ALogThatCannotBeWrittenStopsTheBatch)
{
    mkdir(path("in").c_str(), 0755);
    for (int i = 0; i < 6; ++i)
        writeWav(path("in/f" + std::to_string(i) + ".wav"), programLike(8000 + size_t(i) * 500, 44100.0, 0.4f), 2);
    const Result full = run(kB + "-q -j 1 --log /dev/full -r -o " + shellWord(path("full")) + " " + shellWord(path("in")));
    EXPECT_EQ(full.status, 3) << full.err;
    EXPECT_NE(full.err.find("cannot append to --log /dev/full: No space left on device; the batch stopped: 1 of 6 files "
                            "leveled; 5 not finished"),
              std::string::npos)
        << full.err;
    EXPECT_EQ(tree(path("full")), std::vector<std::string>{ "f0-leveled.wav" });
    // Outputs of 924 bytes, log lines longer: a file size limit of one or
    // two KiB (shells count -f in 512 or 1024 bytes) cuts a line of the log,
    // not a file.
    mkdir(path("tiny").c_str(), 0755);
    for (int i = 0; i < 3; ++i)
        writeWav(path("tiny/t" + std::to_string(i) + ".wav"), programLike(220, 44100.0, 0.4f), 2,
                 SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const Result limited = sh(folder, "ulimit -f 2 && '" + kTool + "' -q -j 1 " + kB + "--log '" + path("limited.jsonl") +
                                          "' -r -o '" + path("limited") + "' '" + path("tiny") + "'");
    EXPECT_EQ(limited.status, 3) << limited.err;
    const std::string written = readText(path("limited.jsonl"));
    const size_t whole = size_t(std::count(written.begin(), written.end(), '\n'));
    ASSERT_LT(whole, 3u) << written;
    EXPECT_NE(limited.err.find("the last line of --log " + path("limited.jsonl") + " is cut short: File too large; the "
                               "batch stopped: " + std::to_string(whole + 1) + " of 3 files leveled; " +
                               std::to_string(2 - whole) + " not finished"),
              std::string::npos)
        << limited.err;
    EXPECT_EQ(tree(path("limited")).size(), whole + 1) << "the file whose line is cut is in place, no later one";
#if !defined(QUIETAN_SANITIZED_BUILD)
    const Result cut = sh(folder, kShim + "QUIETAN_SHORT_WRITE=.jsonl '" + kTool + "' -q -j 3 " + kB + "--log '" +
                                      path("cut.jsonl") + "' -r -o '" + path("cut") + "' '" + path("in") + "'");
    EXPECT_EQ(cut.status, 0) << cut.err;
    const std::vector<std::string> logged = lines(readText(path("cut.jsonl")));
    EXPECT_EQ(logged.size(), 6u);
    const Result parsed =
        sh(folder, "python3 -c \"import json; [json.loads(l) for l in open('" + path("cut.jsonl") + "')]\"");
    EXPECT_EQ(parsed.status, 0) << parsed.err << readText(path("cut.jsonl"));
#endif
}

// The same command three times, with a report, plots and -n: killed while
// it writes, then twice to its end: the second and third exit 0, the report
// of each describes that run, and what the kill left beside the report and
// a plot is gone. A shard with no file of the list is no failure either.
TEST_F(Render, TheSameCommandAgainAlwaysResumes)
{
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    mkdir(path("in").c_str(), 0755);
    for (int i = 0; i < 10; ++i)
        writeWav(path("in/t" + std::to_string(i) + ".wav"), programLike(44100 + size_t(i) * 3000, 44100.0, 0.4f), 2);
    mkdir(path("rep").c_str(), 0755);
    const std::string command = "'" + kTool + "' " + kB + "-q -n -j 2 --report '" + path("rep/r.json") + "' --plot '" +
                                path("plots") + "' --log '" + path("l.jsonl") + "' -r -o '" + path("out") + "' '" +
                                path("in") + "'";
    const pid_t killed = startShell("exec " + command + " 2>/dev/null");
    bool writing = false;
    for (int i = 0; i < 20000 && !writing; ++i) {
        for (const std::string& name : tree(path("out")))
            writing = writing || hidden(name);
        if (!writing)
            usleep(500);
    }
    EXPECT_TRUE(writing) << "the batch never started";
    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);
    ASSERT_EQ(tree(path("rep")).size(), 1u);
    EXPECT_TRUE(hidden(tree(path("rep"))[0])) << "SIGKILL leaves the report's temporary file";

    const auto entries = [&](const char* status) {
        const std::string json = readText(path("rep/r.json"));
        size_t count = 0;
        for (size_t at = json.find(status); at != std::string::npos; at = json.find(status, at + 1))
            ++count;
        return count;
    };
    const Result second = sh(folder, command);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(tree(path("rep")), std::vector<std::string>{ "r.json" });
    EXPECT_EQ(entries("\"status\": \"ok\"") + entries("\"status\": \"skipped\""), 10u);
    EXPECT_EQ(tree(path("out")).size(), 10u);
    // A plot's temporary file a kill left, of a file whose audio is in place.
    std::ofstream(path("plots/.t3-leveled.png.Xy12Zq")) << "half a plot";
    const Result third = sh(folder, command);
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(entries("\"status\": \"skipped\""), 10u) << "the report describes the run that wrote it";
    EXPECT_EQ(tree(path("rep")), std::vector<std::string>{ "r.json" });
    for (const std::string& name : tree(path("plots")))
        EXPECT_FALSE(hidden(name)) << name;
    for (const std::string& name : tree(path("out")))
        EXPECT_FALSE(hidden(name)) << name;
    const Result parsed = sh(folder, "python3 -c \"import json; json.load(open('" + path("rep/r.json") + "'))\"");
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    // An output lost, its plot there: the file is leveled again and its plot drawn anew.
    unlink(path("out/t5-leveled.wav").c_str());
    std::ofstream(path("plots/t5-leveled.png")) << "an earlier run's plot";
    const Result fourth = sh(folder, command);
    EXPECT_EQ(fourth.status, 0) << fourth.err;
    EXPECT_EQ(entries("\"status\": \"skipped\""), 9u);
    EXPECT_EQ(readText(path("plots/t5-leveled.png")).substr(1, 3), "PNG");
    // An empty report (a shell's redirection made it) is this run's to write too.
    std::ofstream(path("rep/r.json"), std::ios::trunc).close();
    const Result fifth = sh(folder, command);
    EXPECT_EQ(fifth.status, 0) << fifth.err;
    EXPECT_EQ(entries("\"status\": \"skipped\""), 10u);
    // Without -n a report that exists is still refused.
    EXPECT_EQ(run(kB + "-q --report " + shellWord(path("rep/r.json")) + " -r -o " + shellWord(path("other")) + " " +
                  shellWord(path("in")))
                  .status,
              1);
    // Under -n a file that is no report (a take, a note) is the user's, never replaced.
    writeWav(path("rep/take.wav"), programLike(4000, 44100.0, 0.4f), 2);
    std::ofstream(path("rep/notes.txt")) << "not a report\n";
    for (const char* name : { "rep/take.wav", "rep/notes.txt" }) {
        const std::string before = readText(path(name));
        const Result kept = run(kB + "-q -n --report " + shellWord(path(name)) + " -r -o " + shellWord(path("out")) +
                                " " + shellWord(path("in")));
        EXPECT_EQ(kept.status, 1) << name;
        EXPECT_NE(kept.err.find("--report " + path(name) + " exists; use --overwrite"), std::string::npos) << kept.err;
        EXPECT_TRUE(readText(path(name)) == before) << name << " was changed";
    }

    // More shards than files: an empty one says so and exits 0, making nothing.
    const Result empty = run(kB + "-q --shard 5/5 -o " + shellWord(path("sharded")) + " " +
                             shellWord(path("in/t1.wav")) + " " + shellWord(path("in/t2.wav")));
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "shard 5/5 holds no file: the 2 inputs are the other shards'\n");
    EXPECT_NE(access(path("sharded").c_str(), F_OK), 0);
}

// What a folder's walk finds and cannot level (a link to nothing) is a
// failed file with its line and its log line; a list that is no list of
// paths (a line past the path limit, /dev/zero) is refused naming where.
TEST_F(Render, ListsAsArchivistsWriteThem)
{
    mkdir(path("in").c_str(), 0755);
    writeWav(path("in/a.wav"), programLike(8000, 44100.0, 0.4f), 2);
    ASSERT_EQ(symlink(path("nowhere.wav").c_str(), path("in/gone.wav").c_str()), 0);
    const Result walked = run(kB + "--log " + shellWord(path("l.jsonl")) + " -r -o " + shellWord(path("out")) + " " +
                              shellWord(path("in")));
    EXPECT_EQ(walked.status, 1);
    EXPECT_NE(walked.err.find("input " + path("in/gone.wav") + " is a symbolic link to nothing"), std::string::npos)
        << walked.err;
    EXPECT_NE(walked.out.find("FAILED"), std::string::npos) << walked.out;
    EXPECT_NE(walked.out.find("1 of 2 files leveled; 1 failed"), std::string::npos) << walked.out;
    const std::string log = readText(path("l.jsonl"));
    EXPECT_NE(log.find("\"status\": \"failed\", \"input\": \"" + path("in/gone.wav")), std::string::npos) << log;

    std::ofstream(path("long.txt")) << path("in/a.wav") << "\n" << std::string(5000, 'x') << ".wav\n";
    struct Case {
        std::string list, options, message;
    };
    const Case cases[] = {
        { path("long.txt"), "", "line 2 is longer than the system's path limit" },
        { "/dev/zero", "", "line 1 holds a NUL byte" },
        { "/dev/zero", "-0 ", "empty entries in a row" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list + " " + c.options);
        const Result r = run(kB + c.options + "--files-from " + shellWord(c.list) + " -o " + shellWord(path("listed")));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(access(path("listed").c_str(), F_OK), 0);
    }
}

// A signal while a batch puts a file in place: that file is in place with
// its log line, and the signal's line counts what the batch did.
TEST_F(Render, AStoppedBatchCountsWhatItPlaced)
{
#if defined(QUIETAN_SANITIZED_BUILD)
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
    mkdir(path("in").c_str(), 0755);
    for (int i = 0; i < 8; ++i)
        writeWav(path("in/f" + std::to_string(i) + ".wav"), programLike(9000, 44100.0, 0.4f), 2);
    const pid_t pid = startShell(kShim + "QUIETAN_PLACE_PAUSE='" + path("p") + "' QUIETAN_PLACE_AT=2 exec '" + kTool +
                                 "' -q -j 1 " + kB + "--log '" + path("l.jsonl") + "' -r -o '" + path("out") + "' '" +
                                 path("in") + "' 2>'" + path("err") + "'");
    ASSERT_TRUE(appears(path("p.ready")));
    kill(pid, SIGTERM);
    // The signal taken (no longer pending for the process), and a moment for
    // its sweep to wait on the placement: only then is the placement let go.
    const auto pending = [&] {
        std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("ShdPnd:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
        }
        return false;
    };
    for (int i = 0; i < 20000 && pending(); ++i)
        usleep(500);
    usleep(100000);
    std::ofstream(path("p.go")).close();
    EXPECT_EQ(waitFor(pid), 143);
    EXPECT_EQ(tree(path("out")), (std::vector<std::string>{ "f0-leveled.wav", "f1-leveled.wav" }));
    const std::vector<std::string> logged = lines(readText(path("l.jsonl")));
    ASSERT_EQ(logged.size(), 2u);
    for (const std::string& line : logged)
        EXPECT_NE(line.find("\"status\": \"ok\""), std::string::npos) << line;
    EXPECT_EQ(readText(path("err")), "quietan-render: stopped by SIGTERM; unfinished files removed; 2 of 8 files "
                                     "leveled; 6 not finished\n");
}

// A folder or a file a walk finds and cannot read is a failed file with its
// line, the rest leveled. Run as a user the permissions hold for: as root,
// the tool runs as nobody.
TEST_F(Render, WhatAWalkCannotReadFailsWithItsLine)
{
    std::string prefix;
    if (geteuid() == 0) {
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        if (sh(folder, prefix + "'" + kTool + "' --version").status != 0)
            GTEST_SKIP() << "the tool cannot run as nobody here (its build folder is not theirs to read)";
        chmod(folder.c_str(), 0777);
    }
    mkdir(path("in").c_str(), 0777);
    mkdir(path("in/locked").c_str(), 0777);
    writeWav(path("in/ok.wav"), programLike(8000, 44100.0, 0.4f), 2);
    writeWav(path("in/locked/x.wav"), programLike(8000, 44100.0, 0.4f), 2);
    writeWav(path("in/closed.wav"), programLike(8000, 44100.0, 0.4f), 2);
    chmod(path("in/locked").c_str(), 0);
    chmod(path("in/closed.wav").c_str(), 0);
    const Result r = sh(folder, prefix + "'" + kTool + "' " + kB + "--log '" + path("l.jsonl") + "' -r -o '" +
                                    path("out") + "' '" + path("in") + "'");
    chmod(path("in/locked").c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read the folder " + path("in/locked") + ": Permission denied"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(path("in/closed.wav") + ": Permission denied"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("1 of 3 files leveled; 2 failed"), std::string::npos) << r.out;
    const std::vector<std::string> logged = lines(readText(path("l.jsonl")));
    EXPECT_EQ(logged.size(), 3u);
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) { return line.find("\"status\": \"failed\"") != std::string::npos; }),
              2);
}

// The folders a batch makes for its outputs (-o and the mirrored ones below
// it) take the user's umask; one another process made meanwhile is not the
// run's: a run stopped while it writes there leaves it.
TEST_F(Render, FoldersAreTheRunsOnlyWhenItMadeThem)
{
    for (const char* sub : { "in", "in/a", "in/b" })
        mkdir(path(sub).c_str(), 0755);
    for (const char* name : { "in/a/long.wav", "in/b/long.wav" })
        writeWav(path(name), programLike(44100 * 120, 44100.0, 0.4f), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const pid_t pid = startShell("umask 002 && exec '" + kTool + "' -q -j 1 " + kB + "-r -o '" + path("out") + "' '" +
                                 path("in") + "' 2>/dev/null");
    const auto writingIn = [&](const std::string& sub) {
        for (int i = 0; i < 4000; ++i) {
            for (const std::string& name : tree(path("out/" + sub)))
                if (name[0] == '.')
                    return true;
            usleep(2000);
        }
        return false;
    };
    ASSERT_TRUE(writingIn("a")) << "the run never started its first output";
    // While the run is on the first file, another process makes the
    // folder of the second.
    ASSERT_EQ(mkdir(path("out/b").c_str(), 0700), 0);
    ASSERT_TRUE(writingIn("b")) << "the run never started its second output";
    kill(pid, SIGINT);
    EXPECT_EQ(waitFor(pid), 130);
    struct stat info;
    ASSERT_EQ(stat(path("out/b").c_str(), &info), 0) << "a folder the run did not make was removed";
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(tree(path("out")), std::vector<std::string>{ "a/long-leveled.wav" });
    for (const char* made : { "out", "out/a" }) {
        ASSERT_EQ(stat(path(made).c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_mode & 07777, 0775u) << made;
    }
}

// Outputs replaced with -y keep their whole mode, the set-group-ID,
// set-user-ID and sticky bits too, each file of a batch its own.
TEST_F(Render, ReplacedOutputsKeepTheirWholeMode)
{
    mkdir(path("in").c_str(), 0755);
    mkdir(path("out").c_str(), 0755);
    const mode_t modes[] = { 0600, 0640, 0664, 02775, 02755, 04755, 01644 };
    for (const mode_t mode : modes) {
        const std::string name = std::to_string(mode);
        writeWav(path("in/m" + name + ".wav"), programLike(4000, 44100.0, 0.4f), 2);
        const std::string output = path("out/m" + name + "-leveled.wav");
        std::ofstream(output) << "old\n";
        ASSERT_EQ(chmod(output.c_str(), mode), 0);
        struct stat info;
        ASSERT_EQ(stat(output.c_str(), &info), 0);
        if ((info.st_mode & 07777) != mode)
            GTEST_SKIP() << "the file system keeps no mode " << std::oct << mode;
    }
    const Result r = run(kB + "-q -y -r -o " + shellWord(path("out")) + " " + shellWord(path("in")));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const mode_t mode : modes) {
        const std::string output = path("out/m" + std::to_string(mode) + "-leveled.wav");
        struct stat info;
        ASSERT_EQ(stat(output.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(readWav(output).info.frames, 4000) << std::oct << mode;
    }
}
