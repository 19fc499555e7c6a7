// SPDX-License-Identifier: ISC
// Batches as archives make them: more files than the process may hold open,
// lists written on other systems, names at the lengths where buffers and
// file systems end. Through the built binary.
#include "support/RenderTest.hpp"

namespace {

const std::string kB = "--bundle '" + kBundle + "' ";

} // namespace

// Two hundred files with 24 descriptors allowed: every job closes what it
// opened and gives back its place among the run's temporary files (160 at a
// time, the most -j allows each with a spool).
TEST_F(Render, ABatchOfMoreFilesThanDescriptorsLevelsThemAll)
{
    constexpr int kFiles = 200;
    mkdir(path("in").c_str(), 0755);
    const StereoBuffer audio = steppedProgram(3000, 44100.0, 9);
    for (int i = 0; i < kFiles; ++i)
        writeWav(path("in/f" + std::to_string(i) + ".wav"), audio, 2);
    const Result r = run("-q -j 4 " + kB + "-o " + shellWord(path("out")) + " " + shellWord(path("in")) + "/*.wav",
                         "ulimit -n 24; ");
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(readWav(path("out/f" + std::to_string(i) + "-leveled.wav")).info.frames, 3000) << i;
    // At the most jobs -j takes, every one holding its files at once.
    const Result most = run("-q -j 64 " + kB + "-o " + shellWord(path("most")) + " " + shellWord(path("in")) + "/*.wav");
    ASSERT_EQ(most.status, 0) << most.err;
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(readWav(path("most/f" + std::to_string(i) + "-leveled.wav")).info.frames, 3000) << i;
}

// List entries at their edges: a line as long as the system's path limit
// (4095 bytes) is a path, one byte more is refused naming the line and the
// limit; -0 keeps a carriage return, which only a line end loses.
TEST_F(Render, ListEntriesAtTheirEdges)
{
    mkdir(path("in").c_str(), 0755);
    const StereoBuffer audio = steppedProgram(2000, 44100.0, 3);
    for (const char* name : { "a.wav", "ab.wav", "b.wav", "end.wav\r" })
        writeWav(path(std::string("in/") + name), audio, 2);
    // ./ repeated before a name, to a line of the given length.
    const auto padded = [](const std::string& name, size_t length) {
        std::string line;
        while (line.size() + name.size() < length)
            line += "./";
        EXPECT_EQ(line.size() + name.size(), length) << name;
        return line + name;
    };
    struct Case {
        const char* what;
        std::string list, options;
        std::vector<std::string> outputs; // below out; none: refused
        std::string error;
    };
    const Case cases[] = {
        { "a line of 4095 bytes", padded("in/ab.wav", 4095) + "\nin/b.wav\n", "", { "ab-leveled.wav", "b-leveled.wav" }, "" },
        { "a line of 4096 bytes", "in/b.wav\n" + padded("in/a.wav", 4096) + "\n", "", {},
          "line 2 is longer than the system's path limit of 4095 bytes" },
        { "an entry of 4095 bytes", padded("in/ab.wav", 4095) + '\0', "-0 ", { "ab-leveled.wav" }, "" },
        { "an entry of 4096 bytes", padded("in/a.wav", 4096) + '\0', "-0 ", {},
          "entry 1 is longer than the system's path limit of 4095 bytes" },
        { "a carriage return kept under -0", std::string("in/end.wav\r") + '\0' + "in/a.wav" + '\0', "-0 ",
          { "a-leveled.wav", "end-leveled.wav\r" }, "" },
        { "a line end's carriage return dropped", "in/a.wav\r\nin/b.wav\r\n", "", { "a-leveled.wav", "b-leveled.wav" }, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::system(("rm -rf " + shellWord(path("out"))).c_str());
        std::ofstream(path("list"), std::ios::binary) << c.list;
        const Result r = run("-q " + kB + c.options + "-o out --files-from list", "cd " + shellWord(folder) + " && ");
        if (c.outputs.empty()) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("--files-from list: " + c.error), std::string::npos) << r.err;
            EXPECT_NE(access(path("out").c_str(), F_OK), 0) << "made something for a list refused";
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& output : c.outputs)
            EXPECT_EQ(readWav(path("out/" + output)).info.frames, 2000) << output;
    }
}

// Lists: CRLF line ends, ./ and ././ before a name, a trailing slash on -o;
// a folder given as the list is refused with its reason.
TEST_F(Render, ListsFromOtherSystemsNameTheFilesTheyMean)
{
    mkdir(path("in").c_str(), 0755);
    const StereoBuffer audio = steppedProgram(3000, 44100.0, 2);
    for (const char* name : { "a", "b", "c" })
        writeWav(path(std::string("in/") + name + ".wav"), audio, 2);
    std::ofstream(path("list.txt"), std::ios::binary) << "in/a.wav\r\n./in/b.wav\r\n././in/c.wav\r\n";
    const Result r = run("-q " + kB + "-o out/ --files-from list.txt", "cd " + shellWord(folder) + " && ");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : { "a", "b", "c" })
        EXPECT_EQ(readWav(path(std::string("out/") + name + "-leveled.wav")).info.frames, 3000) << name;

    const Result listFolder = run("-q " + kB + "-o " + shellWord(path("out2")) + " --files-from " + shellWord(path("in")));
    EXPECT_NE(listFolder.status, 0);
    EXPECT_NE(listFolder.err.find(path("in")), std::string::npos) << listFolder.err;
    struct stat none;
    EXPECT_NE(stat(path("out2").c_str(), &none), 0);
}

// Names of 127, 128 and 255 bytes through a list and through the arguments:
// each output keeps its name whole; an output name longer than the file
// system takes is refused before any audio is rendered, naming it.
TEST_F(Render, NamesAtTheirLimitsKeepEveryByte)
{
    mkdir(path("in").c_str(), 0755);
    const StereoBuffer audio = steppedProgram(2000, 44100.0, 4);
    std::string list;
    for (size_t length : { 127u, 128u, 247u }) {
        const std::string stem = std::string(length - 4, char('a' + length % 26));
        writeWav(path("in/" + stem + ".wav"), audio, 2);
        list += "in/" + stem + ".wav\n";
    }
    std::ofstream(path("list.txt")) << list;
    const Result r = run("-q " + kB + "-o out --files-from list.txt", "cd " + shellWord(folder) + " && ");
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t length : { 127u, 128u, 247u }) {
        const std::string stem = std::string(length - 4, char('a' + length % 26));
        EXPECT_EQ(readWav(path("out/" + stem + "-leveled.wav")).info.frames, 2000) << length;
    }

    // 255 bytes in, 263 out: refused at once, before the render, nothing left.
    const std::string longest = std::string(251, 'z') + ".wav";
    writeWav(path("in/" + longest), audio, 2);
    const Result tooLong = run(kB + "-o " + shellWord(path("out255")) + " " + shellWord(path("in/" + longest)));
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.err.find("is a longer name than the file system takes"), std::string::npos) << tooLong.err;
    EXPECT_EQ(tooLong.err.find("in place"), std::string::npos) << tooLong.err;
    struct stat none;
    EXPECT_NE(stat(path("out255").c_str(), &none), 0);
    const Result single = run(kB + shellWord(path("in/" + longest)) + " " + shellWord(path(std::string(252, 'y') + ".wav")));
    EXPECT_EQ(single.status, 1);
    EXPECT_EQ(std::count(single.err.begin(), single.err.end(), '\n'), 1) << single.err;
}
