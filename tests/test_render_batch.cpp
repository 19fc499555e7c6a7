// SPDX-License-Identifier: ISC
// quietan-render on archives: folders walked and mirrored, lists of files,
// a batch resumed after a kill, a log as it goes, shards that cover a set
// once. Through the built binary.
#include "support/RenderTest.hpp"

#include <dirent.h>

#include <climits>
#include <functional>
#include <map>
#include <set>

namespace {

const std::string kB = "--bundle '" + kBundle + "' ";

// Every file below folder, as paths relative to it, sorted; hidden ones too.
std::vector<std::string> tree(const std::string& folder, const std::string& below = "")
{
    std::vector<std::string> names;
    DIR* const dir = opendir((folder + below).c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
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

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A whole shell command line, its outputs in files of the folder.
Result sh(const std::string& folder, const std::string& line)
{
    const std::string out = folder + "/.sh-out", err = folder + "/.sh-err";
    const int status = std::system(("{ " + line + "; } >'" + out + "' 2>'" + err + "'").c_str());
    Result result{ WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(out), readText(err) };
    unlink(out.c_str());
    unlink(err.c_str());
    return result;
}

} // namespace

// A tree with subfolders, hidden entries, a file that is no audio by its
// name and a link back up: the mirrored tree of audio files, nothing else.
TEST_F(Render, AFolderTreeIsMirrored)
{
    for (const char* sub : { "in", "in/2020", "in/2020/spring", "in/.cache", "in/2021" })
        mkdir(path(sub).c_str(), 0755);
    writeWav(path("in/top.wav"), programLike(8000, 44100.0, 0.5f), 2);
    writeWav(path("in/2020/a.flac"), programLike(8000, 44100.0, 0.5f), 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    writeWav(path("in/2020/spring/b.wav"), programLike(9000, 44100.0, 0.3f), 2);
    writeWav(path("in/2020/.hidden.wav"), programLike(8000, 44100.0, 0.5f), 2);
    writeWav(path("in/.cache/c.wav"), programLike(8000, 44100.0, 0.5f), 2);
    std::ofstream(path("in/2021/notes.txt")) << "not audio\n";
    ASSERT_EQ(symlink("..", path("in/2020/spring/loop").c_str()), 0);
    const Result r = run(kB + "-q -r -o " + shellWord(path("out")) + " " + shellWord(path("in")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(path("out")), (std::vector<std::string>{ "2020/a-leveled.flac", "2020/spring/b-leveled.wav",
                                                             "top-leveled.wav" }));
    // Each the same as a single run.
    ASSERT_EQ(run(kB + "-q " + shellWord(path("in/2020/spring/b.wav")) + " " + shellWord(path("b.wav"))).status, 0);
    EXPECT_EQ(readWav(path("out/2020/spring/b-leveled.wav")).samples, readWav(path("b.wav")).samples);
    // Without -r a folder is refused, naming the flag.
    const Result folder = run(kB + "-o " + shellWord(path("out2")) + " " + shellWord(path("in")));
    EXPECT_EQ(folder.status, 1);
    EXPECT_NE(folder.err.find("is a folder; --recursive (-r) levels the files in it"), std::string::npos) << folder.err;
    EXPECT_NE(access(path("out2").c_str(), F_OK), 0) << "nothing made for a plan that failed";
    // The folders made for files that failed go again, the deepest first: a
    // tree whose one file below two new folders is damaged, as a batch and
    // as an album, leaves the good file and no empty folder.
    mkdir(path("bad").c_str(), 0755);
    mkdir(path("bad/deep").c_str(), 0755);
    mkdir(path("bad/deep/er").c_str(), 0755);
    writeWav(path("bad/good.wav"), programLike(8000, 44100.0, 0.5f), 2);
    writeWav(path("whole.flac"), programLike(40000, 44100.0, 0.5f), 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::system(("head -c 9000 " + shellWord(path("whole.flac")) + " > " + shellWord(path("bad/deep/er/cut.flac")))
                    .c_str());
    for (const char* mode : { "", "--album --hold " }) {
        SCOPED_TRACE(*mode ? mode : "a batch");
        std::system(("rm -rf " + shellWord(path("out3"))).c_str());
        const Result r = run(kB + "-q " + mode + "-r -o " + shellWord(path("out3")) + " " + shellWord(path("bad")));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(tree(path("out3")), std::vector<std::string>{ "good-leveled.wav" });
        EXPECT_NE(access(path("out3/deep").c_str(), F_OK), 0) << "a folder made for a failed file is left";
        // Nothing but the damaged file: not even -o's folder stays.
        const Result none = run(kB + "-q " + mode + "-o " + shellWord(path("out4")) + " " +
                                shellWord(path("bad/deep/er/cut.flac")));
        EXPECT_EQ(none.status, 1) << none.err;
        EXPECT_NE(access(path("out4").c_str(), F_OK), 0) << "-o's folder, made for a run that placed nothing, is left";
    }
}

// Lists as find writes them, one a line or NUL-ended, from a file or
// standard input: each output below -o keeps its folders below the list's
// common folder; --ext picks the container of them all.
TEST_F(Render, ListsOfFilesAndTheirContainer)
{
    for (const char* sub : { "arc", "arc/x", "arc/y" })
        mkdir(path(sub).c_str(), 0755);
    writeWav(path("arc/x/one.wav"), programLike(8000, 44100.0, 0.5f), 2);
    writeWav(path("arc/y/two.wav"), programLike(8000, 44100.0, 0.2f), 2);
    writeWav(path("arc/y/with space.wav"), programLike(8000, 44100.0, 0.2f), 1);
    std::ofstream(path("list.txt")) << path("arc/x/one.wav") << "\n" << path("arc/y/two.wav") << "\n\n";
    const Result r = run(kB + "-q --ext flac --files-from " + shellWord(path("list.txt")) + " -o " + shellWord(path("out")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(path("out")), (std::vector<std::string>{ "x/one-leveled.flac", "y/two-leveled.flac" }));
    EXPECT_EQ(readWav(path("out/x/one-leveled.flac")).info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);

    const Result nul = sh(folder, "cd '" + path("arc") + "' && find . -name '*.wav' -print0 | '" + kTool + "' " + kB +
                                      "-q -0 --files-from - -o '" + path("out0") + "'");
    ASSERT_EQ(nul.status, 0) << nul.err;
    EXPECT_EQ(tree(path("out0")),
              (std::vector<std::string>{ "x/one-leveled.wav", "y/two-leveled.wav", "y/with space-leveled.wav" }));

    // A last line or entry with no terminator after it is listed too.
    std::ofstream(path("bare.txt")) << path("arc/x/one.wav") << "\n" << path("arc/y/two.wav");
    std::ofstream(path("bare0")) << path("arc/x/one.wav") << '\0' << path("arc/y/two.wav");
    for (const char* list : { "bare.txt", "bare0" }) {
        const std::string o = std::string("out-") + list;
        const Result bare = run(kB + "-q " + (std::string(list) == "bare0" ? "-0 " : "") + "--files-from " + shellWord(path(list)) +
                                " -o " + shellWord(path(o)));
        ASSERT_EQ(bare.status, 0) << bare.err;
        EXPECT_EQ(tree(path(o)), (std::vector<std::string>{ "x/one-leveled.wav", "y/two-leveled.wav" })) << list;
    }

    const Result usage = run(kB + "--files-from " + shellWord(path("list.txt")) + " " + shellWord(path("x.wav")));
    EXPECT_EQ(usage.status, 2);
    const Result ext = run(kB + "--ext xyz --files-from " + shellWord(path("list.txt")) + " -o " + shellWord(path("o")));
    EXPECT_EQ(ext.status, 1);
    EXPECT_NE(ext.err.find("--ext xyz names no container"), std::string::npos) << ext.err;
}

// A batch killed at random moments and run again with --skip-existing ends
// with every output whole and the same as a single run, no temporary file,
// and a log of whole lines, one for every file of every run.
TEST_F(Render, AKilledBatchResumesWithSkipExisting)
{
    mkdir(path("in").c_str(), 0755);
    for (int i = 0; i < 16; ++i)
        writeWav(path("in/t" + std::to_string(i) + ".wav"), programLike(30000 + size_t(i) * 1000, 44100.0, 0.4f), 2);
    const std::string command = "'" + kTool + "' " + kB + "-q -n -j 4 --preset Tuned --log '" + path("log.jsonl") +
                                "' -r -o '" + path("out") + "' '" + path("in") + "'";
    uint32_t seed = 99;
    size_t runs = 0;
    for (int round = 0; round < 6; ++round) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", ("exec " + command + " 2>/dev/null").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (round == 0) {
            // The first SIGKILL comes while a temporary file is there for certain.
            bool writing = false;
            for (int i = 0; i < 2000 && !writing; ++i) {
                for (const std::string& name : tree(path("out")))
                    writing = writing || name[0] == '.';
                if (!writing)
                    usleep(1000);
            }
            EXPECT_TRUE(writing) << "the batch never started";
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            ++runs;
            continue;
        }
        seed = seed * 1664525u + 1013904223u;
        usleep(20000 + (seed >> 8) % 100000);
        kill(pid, round % 2 == 0 ? SIGKILL : SIGTERM);
        waitpid(pid, nullptr, 0);
        ++runs;
    }
    const Result last = sh(folder, command);
    ++runs;
    ASSERT_EQ(last.status, 0) << last.err;
    // Whole and as a single run gives, each one.
    std::vector<std::string> expected;
    for (int i = 0; i < 16; ++i)
        expected.push_back("t" + std::to_string(i) + "-leveled.wav");
    std::sort(expected.begin(), expected.end());
    // Nothing else: what SIGKILL left beside a target, no live writer
    // holding it, the next run removed.
    EXPECT_EQ(tree(path("out")), expected);
    for (const int i : { 0, 7, 15 }) {
        const std::string name = "t" + std::to_string(i);
        ASSERT_EQ(run(kB + "-q -y --preset Tuned " + shellWord(path("in/" + name + ".wav")) + " " +
                      shellWord(path(name + ".wav")))
                      .status,
                  0);
        EXPECT_EQ(readWav(path("out/" + name + "-leveled.wav")).samples, readWav(path(name + ".wav")).samples) << name;
    }
    // Every line of the log is one whole JSON object; the last run skipped
    // what earlier ones finished and rendered the rest.
    const std::vector<std::string> log = lines(readText(path("log.jsonl")));
    std::set<std::string> okOrSkippedLast;
    for (const std::string& line : log) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
    }
    const Result parsed = sh(folder, "python3 -c \"import json; [json.loads(l) for l in open('" + path("log.jsonl") + "')]\"");
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    const size_t tail = std::min<size_t>(16, log.size());
    size_t skipped = 0, ok = 0;
    for (size_t i = log.size() - tail; i < log.size(); ++i) {
        skipped += log[i].find("\"status\": \"skipped\"") != std::string::npos;
        ok += log[i].find("\"status\": \"ok\"") != std::string::npos;
    }
    EXPECT_EQ(skipped + ok, 16u) << "the last run logs every file once";
    EXPECT_GT(runs, 1u);
    // With -y it is a usage error.
    EXPECT_EQ(run(kB + "-n -y -r -o " + shellWord(path("out")) + " " + shellWord(path("in"))).status, 2);
}

// The closing table and the JSON count skipped files, and the report and
// the log name each file's output, the one left as well as the one made;
// N shards cover a set once, each file in exactly one of them.
TEST_F(Render, SkippedFilesAreCountedAndShardsCoverASetOnce)
{
    mkdir(path("in").c_str(), 0755);
    for (int i = 0; i < 7; ++i)
        writeWav(path("in/f" + std::to_string(i) + ".wav"), programLike(6000, 44100.0, 0.4f), 2);
    mkdir(path("out").c_str(), 0755);
    std::ofstream(path("out/f3-leveled.wav")) << "kept\n";
    // An output that is a link to nothing exists too: skipped, left as it is.
    ASSERT_EQ(symlink(path("nowhere.wav").c_str(), path("out/f5-leveled.wav").c_str()), 0);
    const Result r = run(kB + "-n --report " + shellWord(path("all.json")) + " --log " + shellWord(path("log.jsonl")) +
                         " -r -o " + shellWord(path("out")) + " " + shellWord(path("in")));
    ASSERT_EQ(r.status, 0) << r.err;
    // Each record's output is its input's name under -o, whatever its status.
    std::ofstream(path("named.py")) << "import json, os, sys\n"
                                       "out = sys.argv[1]\n"
                                       "report = json.load(open(sys.argv[2]))\n"
                                       "log = [json.loads(l) for l in open(sys.argv[3])]\n"
                                       "records = [(e['status'], e['input_path'], e['output_path']) for e in report]\n"
                                       "records += [(e['status'], e['input'], e['output']) for e in log]\n"
                                       "for status, given, made in records:\n"
                                       "    if made != os.path.join(out, os.path.basename(given)[:-4] + '-leveled.wav'):\n"
                                       "        print(status, given, made)\n"
                                       "print(len(records), [s for s, _, _ in records].count('skipped'))\n";
    const Result named = sh(folder, "python3 " + shellWord(path("named.py")) + " " + shellWord(path("out")) + " " +
                                        shellWord(path("all.json")) + " " + shellWord(path("log.jsonl")));
    EXPECT_EQ(named.out, "14 4\n") << named.err;
    EXPECT_NE(r.out.find("5 of 7 files leveled; 2 skipped (their outputs exist)"), std::string::npos) << r.out;
    // One skipped is counted as well as two.
    mkdir(path("one").c_str(), 0755);
    std::ofstream(path("one/f3-leveled.wav")) << "kept\n";
    const Result one = run(kB + "-n -r -o " + shellWord(path("one")) + " " + shellWord(path("in")));
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out.find("6 of 7 files leveled; 1 skipped (their outputs exist)"), std::string::npos) << one.out;
    char target[PATH_MAX] = "";
    EXPECT_GT(readlink(path("out/f5-leveled.wav").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), path("nowhere.wav"));
    EXPECT_NE(access(path("nowhere.wav").c_str(), F_OK), 0) << "the link's target was made";
    EXPECT_NE(r.out.find("skipped"), std::string::npos);
    EXPECT_EQ(readText(path("out/f3-leveled.wav")), "kept\n");
    const std::string json = readText(path("all.json"));
    EXPECT_NE(json.find("\"status\": \"skipped\""), std::string::npos) << json;

    std::multiset<std::string> covered;
    for (int k = 1; k <= 3; ++k) {
        const std::string out = path("shard" + std::to_string(k));
        const Result s = run(kB + "-q --shard " + std::to_string(k) + "/3 -r -o " + shellWord(out) + " " +
                             shellWord(path("in")));
        ASSERT_EQ(s.status, 0) << s.err;
        for (const std::string& name : tree(out))
            covered.insert(name);
    }
    EXPECT_EQ(covered.size(), 7u);
    EXPECT_EQ(std::set<std::string>(covered.begin(), covered.end()).size(), 7u);
    for (const char* bad : { "0/3", "4/3", "1/0", "x", "-1/2" })
        EXPECT_EQ(run(kB + "--shard " + std::string(bad) + " -r -o " + shellWord(path("o")) + " " + shellWord(path("in"))).status,
                  2)
            << bad;
}

// A temporary file whose writer still lives is locked, and no other run
// takes it for one a killed run left; one a killed run left is swept by the
// next run to that target, whether or not the target exists.
TEST_F(Render, ALiveWritersTemporaryFileIsLeftAlone)
{
    writeWav(path("in.wav"), programLike(44100 * 2, 44100.0, 0.5f), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string bytes = readText(path("in.wav"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        execl(kTool.c_str(), kTool.c_str(), "-q", "--bundle", kBundle.c_str(), path("fifo").c_str(),
              path("out.wav").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const int fifo = open(path("fifo").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(write(fifo, bytes.data(), bytes.size() / 2), ssize_t(bytes.size() / 2));
    std::string temporary;
    for (int i = 0; i < 2000 && temporary.empty(); ++i) {
        for (const std::string& name : tree(folder))
            temporary = name.rfind(".out.wav.", 0) == 0 ? name : temporary;
        usleep(1000);
    }
    ASSERT_FALSE(temporary.empty());
    // Another run writes the same target meanwhile.
    ASSERT_EQ(run(kB + "-q -y " + shellWord(path("in.wav")) + " " + shellWord(path("out.wav"))).status, 0);
    EXPECT_EQ(access(path(temporary).c_str(), F_OK), 0) << "the live writer's file was taken";
    kill(writer, SIGTERM);
    waitpid(writer, nullptr, 0);
    close(fifo);
    EXPECT_NE(access(path(temporary).c_str(), F_OK), 0);

    mkdir(path("st").c_str(), 0755);
    for (const char* target : { "new.wav", "out.wav" }) {
        SCOPED_TRACE(target);
        const std::string stale = path(std::string("st/.") + target + ".Ab12Cd");
        std::ofstream(stale) << "what a killed run left";
        std::ofstream(path("st/.other.wav.Ab12Cd")) << "another target's";
        if (std::string(target) == "out.wav")
            std::ofstream(path("st/out.wav")) << "old";
        ASSERT_EQ(run(kB + "-q -y " + shellWord(path("in.wav")) + " " + shellWord(path(std::string("st/") + target))).status, 0);
        EXPECT_NE(access(stale.c_str(), F_OK), 0) << "the stale temporary file is left";
        EXPECT_EQ(access(path("st/.other.wav.Ab12Cd").c_str(), F_OK), 0) << "another target's was taken";
    }
}

// What a killed run leaves beside a target of any name is swept by the next
// run to that target, and only that target's: names of one letter, of the
// longest a temporary name holds whole, one byte longer (the temporary's
// name shortened), 255 bytes, and 255 bytes cut inside a UTF-8 character.
// Each temporary is the one a run really left, killed while it wrote.
TEST_F(Render, WhatAKilledRunLeavesIsSweptForNamesOfEveryLength)
{
    writeWav(path("in.wav"), programLike(44100 * 2, 44100.0, 0.5f), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string bytes = readText(path("in.wav"));
    // A run into folder/name, killed once its temporary file is there: that file's name.
    const auto killedWhileWriting = [&](const std::string& folder, const std::string& name) {
        const std::string fifo = path("fifo");
        if (mkfifo(fifo.c_str(), 0600) != 0)
            return std::string();
        const std::vector<std::string> before = tree(folder);
        const pid_t pid = fork();
        if (pid == 0) {
            execl(kTool.c_str(), kTool.c_str(), "-q", "--bundle", kBundle.c_str(), fifo.c_str(),
                  (folder + "/" + name).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const int fd = open(fifo.c_str(), O_WRONLY);
        std::string left;
        if (fd >= 0 && write(fd, bytes.data(), bytes.size() / 2) == ssize_t(bytes.size() / 2)) {
            for (int i = 0; i < 4000 && left.empty(); ++i) {
                for (const std::string& file : tree(folder)) {
                    if (file[0] == '.' && std::find(before.begin(), before.end(), file) == before.end())
                        left = file;
                }
                if (left.empty())
                    usleep(1000);
            }
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (fd >= 0)
            close(fd);
        unlink(fifo.c_str());
        return left;
    };
    std::string accented;
    while (accented.size() < 250)
        accented += "\xc3\xa9"; // é
    const std::string names[] = { "o", "ab", std::string(243, 'n') + ".wav", std::string(244, 'n') + ".wav",
                                  std::string(250, 'n') + ".wav", std::string(251, 'n') + ".wav",
                                  accented.substr(0, 248) + ".wav", accented + "x.wav" };
    for (const std::string& name : names) {
        SCOPED_TRACE(std::to_string(name.size()) + "-byte name " + name.substr(0, 12));
        const std::string folder = path("k");
        mkdir(folder.c_str(), 0755);
        // Beside it, what was left for another target of the same length.
        std::string other = name;
        other[0] = other[0] == 'p' ? 'q' : 'p';
        const std::string mine = killedWhileWriting(folder, name);
        const std::string theirs = killedWhileWriting(folder, other);
        ASSERT_FALSE(mine.empty()) << "no temporary file was seen";
        ASSERT_FALSE(theirs.empty()) << "no temporary file was seen";
        ASSERT_NE(mine, theirs);
        const Result r = run(kB + "-q " + shellWord(path("in.wav")) + " " + shellWord(folder + "/" + name));
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> expected = { name, theirs };
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree(folder), expected);
        std::system(("rm -rf " + shellWord(folder)).c_str());
    }
    // What only looks like a temporary (a FIFO by that name) is neither
    // waited on nor taken: timeout stops a run that blocks opening it.
    mkdir(path("f").c_str(), 0755);
    ASSERT_EQ(mkfifo(path("f/.o.wav.Ab12Cd").c_str(), 0600), 0);
    const Result r = run(kB + "-q " + shellWord(path("in.wav")) + " " + shellWord(path("f/o.wav")), "timeout 20 ");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(path("f")), (std::vector<std::string>{ ".o.wav.Ab12Cd", "o.wav" }));
}

// What a run killed while it wrote leaves beside its report and its plot,
// each in a folder of its own, is swept by the next run to them, as what it
// leaves beside its audio is, for one file and for a batch; another
// target's stays.
TEST_F(Render, WhatAKilledRunLeavesBesideItsReportAndPlotIsSwept)
{
    writeWav(path("in.wav"), programLike(44100 * 2, 44100.0, 0.5f), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string bytes = readText(path("in.wav"));
    for (const char* sub : { "bin", "a", "r", "p" })
        mkdir(path(sub).c_str(), 0755);
    std::ofstream(path("bin/gnuplot")) << "#!/bin/sh\ncat >/dev/null\nprintf '\\211PNG\\r\\n'\n";
    chmod(path("bin/gnuplot").c_str(), 0755);
    const std::string withFake = "PATH=" + shellWord(path("bin")) + ":\"$PATH\" ";
    const char* const folders[] = { "a", "r", "p" };
    for (const char* sub : folders)
        std::ofstream(path(std::string(sub) + "/.x.png.Zz99Yy")) << "another target's";
    const std::string targets = "--report " + shellWord(path("r/o.json")) + " --plot " + shellWord(path("p/o.png")) + " ";
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const pid_t pid = startShell(withFake + "exec " + shellWord(kTool) + " -q " + kB + targets + shellWord(path("fifo")) +
                                 " " + shellWord(path("a/o.wav")));
    const int fd = open(path("fifo").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size() / 2), ssize_t(bytes.size() / 2));
    // Killed once its temporary is beside each of its three targets.
    std::vector<std::string> left;
    for (int i = 0; i < 4000 && left.size() < 3; ++i) {
        left.clear();
        for (const char* sub : folders) {
            for (const std::string& name : tree(path(sub)))
                if (name[0] == '.' && name.find(".Zz99Yy") == std::string::npos)
                    left.push_back(std::string(sub) + "/" + name);
        }
        if (left.size() < 3)
            usleep(1000);
    }
    kill(pid, SIGKILL);
    waitFor(pid);
    close(fd);
    ASSERT_EQ(left.size(), 3u) << "no temporary file beside each target";
    const Result r = run("-q " + kB + targets + shellWord(path("in.wav")) + " " + shellWord(path("a/o.wav")), withFake);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(path("a")), (std::vector<std::string>{ ".x.png.Zz99Yy", "o.wav" }));
    EXPECT_EQ(tree(path("r")), (std::vector<std::string>{ ".x.png.Zz99Yy", "o.json" }));
    EXPECT_EQ(tree(path("p")), (std::vector<std::string>{ ".x.png.Zz99Yy", "o.png" }));

    // A batch's: its report's and each file's plot's, as a killed run names them.
    for (const char* stale : { "a/.in-leveled.wav.Ab12Cd", "r/.b.json.Ab12Cd", "p/.in-leveled.png.Ab12Cd" })
        std::ofstream(path(stale)) << "what a killed run left";
    const Result batch = run("-q " + kB + "--report " + shellWord(path("r/b.json")) + " --plot " + shellWord(path("p")) +
                                 " -o " + shellWord(path("a")) + " " + shellWord(path("in.wav")),
                             withFake);
    ASSERT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(tree(path("a")), (std::vector<std::string>{ ".x.png.Zz99Yy", "in-leveled.wav", "o.wav" }));
    EXPECT_EQ(tree(path("r")), (std::vector<std::string>{ ".x.png.Zz99Yy", "b.json", "o.json" }));
    EXPECT_EQ(tree(path("p")), (std::vector<std::string>{ ".x.png.Zz99Yy", "in-leveled.png", "o.png" }));
}

// Eight jobs at once over a batch, their lines, log and JSON shared: each
// output is the one a single run gives. (Run under ThreadSanitizer too.)
TEST_F(Render, ConcurrentJobsOfABatchLevelAsOneRunDoes)
{
    mkdir(path("in").c_str(), 0755);
    for (int i = 0; i < 12; ++i)
        writeWav(path("in/c" + std::to_string(i) + ".wav"), programLike(9000 + size_t(i) * 500, 44100.0, 0.2f + 0.05f * float(i)), 2);
    const Result r = run(kB + "-j 8 --preset Tuned --log " + shellWord(path("log.jsonl")) + " --report " +
                         shellWord(path("all.json")) + " -r -o " + shellWord(path("out")) + " " + shellWord(path("in")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(readText(path("log.jsonl"))).size(), 12u);
    for (const int i : { 0, 5, 11 }) {
        const std::string name = "c" + std::to_string(i);
        ASSERT_EQ(run(kB + "-q --preset Tuned " + shellWord(path("in/" + name + ".wav")) + " " + shellWord(path(name + ".wav"))).status, 0);
        EXPECT_EQ(readWav(path("out/" + name + "-leveled.wav")).samples, readWav(path(name + ".wav")).samples) << name;
    }
}

namespace {

// A row of the closing table: its result, its input and what it names as
// its output; the input begins after the figures' columns.
struct Row {
    std::string result, input, target;
    bool operator==(const Row& other) const
    {
        return result == other.result && input == other.input && target == other.target;
    }
};

std::vector<Row> tableRows(const std::string& out)
{
    std::vector<Row> rows;
    for (const std::string& line : lines(out)) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos || line.size() < 40)
            continue;
        std::string target = line.substr(arrow + 4);
        if (line.compare(0, 7, "skipped") == 0)
            target.erase(target.size() - std::string(" exists").size());
        rows.push_back({ line.substr(0, line.find(' ')), line.substr(40, arrow - 40), target });
    }
    return rows;
}

std::ostream& operator<<(std::ostream& out, const Row& row)
{
    return out << row.result << " " << row.input << " -> " << row.target;
}

// An archive for long lists: a folder of 40 files, one with a name of 140
// bytes, one deeper, one on top and one far outside; each a link to one
// short file, so that a list of many costs no audio.
class LongList : public Render
{
protected:
    const std::string kLong = std::string(140, 'n');

    void SetUp() override
    {
        Render::SetUp();
        for (const std::string& sub : std::vector<std::string>{ "lib", "lib/a", "lib/a/b", "lib/a/b/c", "lib/" + kLong, "far", "far/" + kLong })
            mkdir(path(sub).c_str(), 0755);
        writeWav(path("one.wav"), programLike(6000, 44100.0, 0.4f), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        for (int i = 0; i < 40; ++i)
            names.push_back("a/t" + std::to_string(100 + i).substr(1) + ".wav");
        names.insert(names.begin() + 20, { kLong + "/x.wav", kLong + "/y.wav" });
        names.insert(names.end(), { "a/b/c/deep.wav", "top.wav" });
        for (const std::string& name : names)
            link(path("one.wav").c_str(), path("lib/" + name).c_str());
        link(path("one.wav").c_str(), path("far/" + kLong + "/solo.wav").c_str());
    }

    static std::string baseOf(const std::string& file) { return file.substr(file.rfind('/') + 1); }

    // The output of a file under -o out: its name, -leveled before the extension.
    std::string leveled(const std::string& relative) const
    {
        const size_t dot = relative.rfind('.');
        return path("out/") + relative.substr(0, dot) + "-leveled" + relative.substr(dot);
    }

    // Makes the outputs there beforehand, but the one of index made.
    void makeOutputs(const std::vector<std::string>& relatives, size_t made) const
    {
        for (size_t i = 0; i < relatives.size(); ++i) {
            const std::string output = leveled(relatives[i]);
            for (size_t slash = output.find('/', 1); slash != std::string::npos; slash = output.find('/', slash + 1))
                mkdir(output.substr(0, slash).c_str(), 0755);
            if (i != made)
                std::ofstream(output) << "kept\n";
        }
    }

    std::vector<std::string> names; // below lib, in the order listed
};

} // namespace

// Lists of 44 and more files, each file's path and place under -o read back
// as listed, from any row: absolute lines below a common folder, the same
// after an INPUT given, ./ lines on standard input NUL-ended, and a list
// whose lines share no folder (a line climbing out with .. and one from far
// away keep their names only).
// All outputs but one exist: each row names its input and output, and the
// one left is leveled where its row says.
TEST_F(LongList, EveryListedFileKeepsItsPathAndItsPlace)
{
    struct Case {
        const char* what;
        std::vector<std::string> lines, relatives; // listed, and their places under -o
        std::string options, prefix;
        std::string given; // an INPUT before the list, named by its name
    };
    std::vector<Case> cases(4);
    cases[0].what = "absolute, one common folder";
    cases[1] = { "./ lines on standard input, NUL-ended", {}, {}, "-0 --files-from -", "cd " + shellWord(path("lib")) + " && ", "" };
    cases[2].what = "no common folder";
    cases[3].what = "after an INPUT";
    for (const std::string& name : names) {
        cases[0].lines.push_back(path("lib/" + name));
        cases[1].lines.push_back("./" + name);
        cases[2].lines.push_back("lib/" + name);
        cases[2].relatives.push_back("lib/" + name);
    }
    cases[0].relatives = cases[1].relatives = names;
    cases[2].lines.insert(cases[2].lines.begin() + 30, { "lib/a/../top.wav", path("far/" + kLong + "/solo.wav") });
    cases[2].lines.pop_back(); // lib/top.wav, which the line with .. is named as
    cases[2].relatives.pop_back();
    cases[2].relatives.insert(cases[2].relatives.begin() + 30, { "top.wav", "solo.wav" });
    cases[2].prefix = "cd " + shellWord(folder) + " && ";
    cases[3].lines = cases[0].lines;
    cases[3].relatives = cases[0].relatives;
    cases[3].given = path("far/" + kLong + "/solo.wav");
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::system(("rm -rf " + shellWord(path("out"))).c_str());
        std::string list;
        for (const std::string& line : c.lines)
            list += line + (c.options.empty() ? '\n' : '\0');
        std::ofstream(path("list"), std::ios::binary) << list;
        if (!c.given.empty()) {
            c.lines.insert(c.lines.begin(), c.given);
            c.relatives.insert(c.relatives.begin(), baseOf(c.given));
        }
        const size_t made = 37;
        makeOutputs(c.relatives, made);
        const std::string from = (c.given.empty() ? "" : shellWord(c.given) + " ") +
                                 (c.options.empty() ? "--files-from " + shellWord(path("list"))
                                                    : c.options + " <" + shellWord(path("list")));
        const Result r = sh(folder, c.prefix + shellWord(kTool) + " " + kB + "-n -o " + shellWord(path("out")) + " " + from);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<Row> expected;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const std::string& line = c.lines[i];
            const std::string opened = line.compare(0, 2, "./") == 0 ? line.substr(2) : line;
            expected.push_back({ i == made ? "ok" : "skipped", opened, leveled(c.relatives[i]) });
        }
        EXPECT_EQ(tableRows(r.out), expected);
        EXPECT_EQ(readWav(leveled(c.relatives[made])).samples.size(), readWav(path("one.wav")).samples.size());
        EXPECT_NE(r.out.find("1 of " + std::to_string(c.lines.size()) + " files leveled; " +
                             std::to_string(c.lines.size() - 1) + " skipped"),
                  std::string::npos)
            << r.out;
    }
}

// Two inputs named into one output are refused before anything is made,
// the error naming both, and so is an output that is a listed input; one
// file listed again (by its path, or by another name of its identity),
// however far apart and whether or not --skip-existing would skip it, is
// leveled once, with a note naming both, the earlier last.
TEST_F(LongList, AnOutputNamedTwiceOrAnInputIsRefusedBeforeAnything)
{
    struct Case {
        size_t at;                   // where the line again is listed, if any
        std::string again, options;
        std::string made;            // an output there beforehand: a link to every input
        std::string note;            // leveled once with this note; empty: refused with error
        std::string error;
    };
    // Every input is a link to one.wav: t05.flac is t05.wav by its identity.
    link(path("one.wav").c_str(), path("lib/a/t05.flac").c_str());
    const auto again = [&](const char* later, const char* earlier) {
        return "INPUT " + path(later) + " is " + path(earlier) + " again: leveled once";
    };
    const std::vector<Case> cases = {
        { 43, path("lib/a/t02.wav"), "", "", again("lib/a/t02.wav", "lib/a/t02.wav"), "" },
        { 40, path("lib/a/t37.wav"), "", "", again("lib/a/t37.wav", "lib/a/t37.wav"), "" },
        { 30, path("lib/a/t05.flac"), "--ext flac ", "", again("lib/a/t05.flac", "lib/a/t05.wav"), "" },
        { 44, path("lib/a/t07.wav"), "-n ", "a/t07.wav", again("lib/a/t07.wav", "lib/a/t07.wav"), "" },
        { 0, "", "-y ", "a/t38.wav", "", "INPUT and OUTPUT are the same file: " + path("out/a/t38-leveled.wav") },
    };
    std::ofstream(path("other.wav")) << "another file";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note + c.error);
        std::system(("rm -rf " + shellWord(path("out"))).c_str());
        if (!c.made.empty()) {
            makeOutputs({ c.made }, 1);
            unlink(leveled(c.made).c_str());
            link(path("one.wav").c_str(), leveled(c.made).c_str());
        }
        const std::vector<std::string> before = tree(path("out"));
        std::vector<std::string> listed;
        for (const std::string& name : names)
            listed.push_back(path("lib/" + name));
        if (!c.again.empty())
            listed.insert(listed.begin() + long(c.at), c.again);
        std::ofstream list(path("list"));
        for (const std::string& line : listed)
            list << line << "\n";
        list.close();
        const Result r = run(kB + c.options + "--files-from " + shellWord(path("list")) + " -o " +
                             shellWord(path("out")) + " --log " + shellWord(path("log.jsonl")));
        if (c.note.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
            EXPECT_EQ(tree(path("out")), before) << "nothing made for a plan that failed";
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("note: " + c.note + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(tree(path("out")).size(), names.size());
        EXPECT_EQ(lines(readText(path("log.jsonl"))).size(), names.size()) << "one line a file, the repeat none";
        unlink(path("log.jsonl").c_str());
    }
    // A batch of one file named twice, and nothing else: leveled once.
    const Result once = run(kB + "-q -o " + shellWord(path("o1")) + " " + shellWord(path("lib/a/t05.wav")) + " " +
                            shellWord(path("lib/a/./t05.wav")));
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(tree(path("o1")), (std::vector<std::string>{ "t05-leveled.wav" }));
    // Two files, not one, into one output: refused, naming both.
    mkdir(path("lib2").c_str(), 0755);
    link(path("other.wav").c_str(), path("lib2/t05.wav").c_str());
    const Result two = run(kB + "-q -o " + shellWord(path("o2")) + " " + shellWord(path("lib/a/t05.wav")) + " " +
                           shellWord(path("lib2/t05.wav")));
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(two.err.find("INPUT " + path("lib/a/t05.wav") + " and INPUT " + path("lib2/t05.wav") +
                           " would both be leveled into " + path("o2") + "/t05-leveled.wav"),
              std::string::npos)
        << two.err;
}

// --shard K/N of a long list given out of order: the K-th of every N of it
// sorted by path, each with its place under -o.
TEST_F(LongList, AShardIsEveryNthOfTheSortedList)
{
    std::vector<std::string> relatives(names.rbegin(), names.rend());
    makeOutputs(relatives, relatives.size());
    std::ofstream list(path("list"));
    for (const std::string& name : relatives)
        list << path("lib/" + name) << "\n";
    list.close();
    std::sort(relatives.begin(), relatives.end(),
              [&](const std::string& a, const std::string& b) { return path("lib/" + a) < path("lib/" + b); });
    for (const int count : { 3, 16 }) {
        for (int index = 1; index <= count; index += count - 1) {
            SCOPED_TRACE(std::to_string(index) + "/" + std::to_string(count));
            const Result r = run(kB + "-n --shard " + std::to_string(index) + "/" + std::to_string(count) +
                                 " --files-from " + shellWord(path("list")) + " -o " + shellWord(path("out")));
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<Row> expected;
            for (size_t i = size_t(index - 1); i < relatives.size(); i += size_t(count))
                expected.push_back({ "skipped", path("lib/" + relatives[i]), leveled(relatives[i]) });
            EXPECT_EQ(tableRows(r.out), expected);
        }
    }
}

// A batch's time left on a terminal is at the pace of the files worked:
// while only skipped files are finished there is none to go by ("--:--"),
// then a clock, 0:00 at the end. The file in hand comes through a FIFO the
// test feeds with pauses, so that the bar is drawn while it is.
TEST_F(Render, ABatchsTimeLeftGoesByTheFilesWorked)
{
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script (util-linux) is not installed";
    mkdir(path("in").c_str(), 0755);
    mkdir(path("out").c_str(), 0755);
    for (const char* name : { "f0", "f1", "f3" })
        writeWav(path(std::string("in/") + name + ".wav"), programLike(2000, 44100.0, 0.4f), 2);
    for (const char* name : { "f0", "f1" }) // skipped under -n
        std::ofstream(path(std::string("out/") + name + "-leveled.wav")) << "kept\n";
    writeWav(path("fed.wav"), programLike(44100 * 4, 44100.0, 0.4f), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string bytes = readText(path("fed.wav"));
    ASSERT_EQ(mkfifo(path("in/f2.wav").c_str(), 0600), 0);
    std::string inputs;
    for (const char* name : { "f0", "f1", "f2", "f3" })
        inputs += " " + shellWord(path(std::string("in/") + name + ".wav"));
    const std::string command = shellWord(kTool) + " " + kB + "-n -j 1 -o " + shellWord(path("out")) + inputs + " >/dev/null";
    const pid_t pid = startShell("script -qc " + shellWord(command) + " " + shellWord(path("tty.txt")) + " >/dev/null 2>&1");
    int fifo = -1;
    for (int i = 0; i < 20000 && fifo < 0; ++i) {
        fifo = open(path("in/f2.wav").c_str(), O_WRONLY | O_NONBLOCK);
        if (fifo < 0)
            usleep(1000);
    }
    if (fifo < 0)
        kill(pid, SIGTERM);
    ASSERT_GE(fifo, 0) << "the batch never opened its FIFO";
    fcntl(fifo, F_SETFL, 0);
    // The bar is drawn at most every 100 ms: each pause is longer, so a
    // part fed after it is drawn, whatever the load.
    const size_t part = bytes.size() / 4;
    for (size_t from = 0; from < bytes.size(); from += part) {
        const size_t size = std::min(part, bytes.size() - from);
        ASSERT_EQ(write(fifo, bytes.data() + from, size), ssize_t(size));
        usleep(150000);
    }
    close(fifo);
    EXPECT_EQ(waitFor(pid), 0);
    const std::string tty = readText(path("tty.txt"));
    size_t readings = 0, before = 0, at = 0;
    unsigned finished = 0, total = 0, failed = 0, skipped = 0;
    char left[16] = "";
    while ((at = tty.find("] ", at)) != std::string::npos) {
        at += 2;
        if (std::sscanf(tty.c_str() + at, "%u/%u files, %u failed, %u skipped, %15s left", &finished, &total, &failed,
                        &skipped, left) != 5)
            continue;
        ++readings;
        const bool worked = finished > skipped; // a file done or failed
        before += !worked;
        if (!worked)
            EXPECT_STREQ(left, "--:--") << finished << "/" << total << ", " << skipped << " skipped";
        else
            EXPECT_STRNE(left, "--:--") << finished << "/" << total << ", " << skipped << " skipped";
    }
    EXPECT_GT(before, 0u) << "no bar drawn while only skipped files were finished\n" << tty;
    EXPECT_EQ(finished, 4u) << tty;
    EXPECT_EQ(skipped, 2u) << tty;
    EXPECT_STREQ(left, "0:00") << tty;
    EXPECT_EQ(readWav(path("out/f2-leveled.wav")).info.frames, 44100 * 4);
}
