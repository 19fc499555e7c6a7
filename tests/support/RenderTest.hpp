// SPDX-License-Identifier: ISC
// quietan-render run as a user runs it: a scratch folder per test, the
// built binary, and helpers to write and read audio and to drive it directly.
#pragma once

#include "support/ControlValues.hpp"
#include "support/LoadedPlugin.hpp"
#include "support/Signals.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>


const std::string kTool = QUIETAN_RENDER;
const std::string kBundle = QUIETAN_BUNDLE_DIR;

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Result {
    int status;
    std::string out;
    std::string err;
};

class Render : public testing::Test
{
protected:
    std::string folder;

    void SetUp() override
    {
        char pattern[] = "/tmp/quietan-render-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    std::string path(const std::string& name) const { return folder + "/" + name; }

    // prefix: shell words before the tool (a cd, an environment).
    Result run(const std::string& arguments, const std::string& prefix = "") const
    {
        const std::string command = prefix + "'" + kTool + "' " + arguments + " >'" + path("stdout") + "' 2>'" +
                                    path("stderr") + "' </dev/null";
        const int status = std::system(command.c_str());
        Result result{ WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(path("stdout")), readText(path("stderr")) };
        unlink(path("stdout").c_str());
        unlink(path("stderr").c_str());
        return result;
    }

    // The tool's standard input in one of the forms a user gives it, written
    // by feed (called with the writing end; not for a file, which is
    // `input` redirected), the tool's outputs in files as run()'s.
    enum class Stdin { pipe, socket, fifo, file };
    static const char* formName(Stdin form)
    {
        return form == Stdin::pipe ? "a pipe" : form == Stdin::socket ? "a socket" : form == Stdin::fifo ? "a FIFO" : "a file";
    }
    Result runFed(const std::string& arguments, Stdin form, const std::function<void(int)>& feed,
                  const std::string& input = "") const
    {
        int ends[2] = { -1, -1 };
        const std::string fifo = path("stdin.fifo");
        if (form == Stdin::pipe && ::pipe2(ends, O_CLOEXEC) != 0)
            return Result{ -1, "", "pipe: " + std::string(std::strerror(errno)) };
        if (form == Stdin::socket && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return Result{ -1, "", "socketpair: " + std::string(std::strerror(errno)) };
        if (form == Stdin::fifo && ::mkfifo(fifo.c_str(), 0600) != 0)
            return Result{ -1, "", "mkfifo: " + std::string(std::strerror(errno)) };
        const std::string line = "exec '" + kTool + "' " + arguments + " >'" + path("stdout") + "' 2>'" +
                                 path("stderr") + "'";
        const pid_t pid = fork();
        if (pid == 0) {
            // The reading end (a FIFO's opened here, which waits for its writer) as descriptor 0.
            const int in = form == Stdin::fifo   ? ::open(fifo.c_str(), O_RDONLY)
                           : form == Stdin::file ? ::open(input.c_str(), O_RDONLY)
                           : form == Stdin::pipe ? ends[0]
                                                 : ends[1];
            if (in < 0 || ::dup2(in, 0) != 0)
                _exit(126);
            ::signal(SIGPIPE, SIG_DFL);
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // A tool that stops reading (a refused input) fails the write, not the test.
        void (*const before)(int) = ::signal(SIGPIPE, SIG_IGN);
        int out = -1;
        if (form == Stdin::pipe || form == Stdin::socket) {
            ::close(form == Stdin::pipe ? ends[0] : ends[1]);
            out = form == Stdin::pipe ? ends[1] : ends[0];
        } else if (form == Stdin::fifo) {
            out = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        }
        if (out >= 0) {
            feed(out);
            ::close(out);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::signal(SIGPIPE, before);
        if (form == Stdin::fifo)
            ::unlink(fifo.c_str());
        Result result{ WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(path("stdout")), readText(path("stderr")) };
        unlink(path("stdout").c_str());
        unlink(path("stderr").c_str());
        return result;
    }
    // The file's bytes as the tool's standard input in the given form.
    Result runFed(const std::string& arguments, Stdin form, const std::string& input) const
    {
        return runFed(
            arguments, form,
            [&](int fd) {
                const std::string bytes = readText(input);
                for (size_t done = 0; done < bytes.size();) {
                    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                    if (n <= 0)
                        break;
                    done += size_t(n);
                }
            },
            input);
    }

    // Files in the folder, without the test's own.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        const std::string listing = path("listing");
        std::system(("ls -A '" + folder + "' > '" + listing + "'").c_str());
        std::istringstream in(readText(listing));
        std::string name;
        while (std::getline(in, name)) {
            if (name != "listing" && name != "stdout" && name != "stderr")
                names.push_back(name);
        }
        unlink(listing.c_str());
        return names;
    }
};

// Writes audio through libsndfile; samples beyond full scale are clipped,
// as any careful writer of an integer file does.
inline void writeWav(const std::string& path, const StereoBuffer& audio, int channels, int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT,
              int rate = 44100)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* const file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    std::vector<float> interleaved;
    for (size_t i = 0; i < audio.frames(); ++i) {
        interleaved.push_back(audio.left[i]);
        if (channels >= 2)
            interleaved.push_back(audio.right[i]);
        for (int c = 2; c < channels; ++c)
            interleaved.push_back(0.0f);
    }
    ASSERT_EQ(sf_writef_float(file, interleaved.data(), sf_count_t(audio.frames())), sf_count_t(audio.frames()))
        << sf_strerror(file);
    sf_close(file);
}

struct ReadBack {
    SF_INFO info = {};
    std::vector<float> samples;
};

inline ReadBack readWav(const std::string& path)
{
    ReadBack back;
    SNDFILE* const file = sf_open(path.c_str(), SFM_READ, &back.info);
    if (file == nullptr)
        return back;
    back.samples.resize(size_t(back.info.frames) * back.info.channels);
    back.samples.resize(size_t(sf_readf_float(file, back.samples.data(), back.info.frames)) * back.info.channels);
    sf_close(file);
    return back;
}

// The program material of these tests: loud and quiet, not a multiple of any
// block size, and different in the two channels.
inline StereoBuffer programLike(size_t frames, double rate = 44100.0, float level = 1.0f)
{
    StereoBuffer audio = sine(frames, 440.0, 0.9, rate);
    uint32_t noise = 7;
    for (size_t i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const float white = float(noise >> 8) / float(1u << 24) - 0.5f;
        const float gain = level * ((i / size_t(rate / 4)) % 2 ? 1.0f : 0.1f);
        audio.left[i] = gain * (audio.left[i] + 0.3f * white);
        audio.right[i] = gain * (0.5f * audio.right[i] - 0.2f * white);
    }
    return audio;
}

// The same audio through the plug-in's own ABI, as a host with this block size would run it.
inline StereoBuffer direct(const StereoBuffer& in, uint32_t block, const float controls[4], double rate = 44100.0)
{
    LoadedLibrary library;
    HostedInstance host(library.descriptor(0), rate, int32_t(block));
    for (int i = 0; i < 4; ++i)
        host.controls[i] = controls[i];
    return processInBlocks(in, block, [&](const float** i, float** o, uint32_t n) { host.run(i[0], i[1], o[0], o[1], n); });
}


// A shell command line started in the background, and its end: its exit
// code, or 128 + the signal that ended it.
inline pid_t startShell(const std::string& line)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

inline int waitFor(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string shellWord(const std::string& text)
{
    return "'" + text + "'";
}

// The number after "name": in a JSON text (the first one after `after`); NaN for null or none.
inline double jsonValue(const std::string& json, const std::string& name, const std::string& after = "")
{
    const size_t from = after.empty() ? 0 : json.find("\"" + after + "\"");
    const size_t at = json.find("\"" + name + "\": ", from == std::string::npos ? 0 : from);
    if (at == std::string::npos)
        return NAN;
    const char* const text = json.c_str() + at + name.size() + 4;
    return std::strncmp(text, "null", 4) == 0 ? NAN : std::atof(text);
}

// Square waves at 440 Hz left and 330 Hz right, the right lower, 12 dB louder from `loudFrom` on.
inline StereoBuffer steppedSquares(size_t frames, double rate, size_t loudFrom)
{
    StereoBuffer square(frames);
    for (size_t i = 0; i < frames; ++i) {
        const float level = i < loudFrom ? 0.25f : 1.0f;
        square.left[i] = level * (std::fmod(double(i) * 440.0 / rate, 1.0) < 0.5 ? 0.2f : -0.2f);
        square.right[i] = level * (std::fmod(double(i) * 330.0 / rate, 1.0) < 0.5 ? 0.12f : -0.12f);
    }
    return square;
}

// A stereo file of audio in format, carrying libsndfile's strings; false if
// libsndfile cannot write it.
inline bool writeTagged(const std::string& path, int format, int rate, const std::map<int, std::string>& tags,
                        const StereoBuffer& audio)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 2;
    info.format = format;
    SNDFILE* const file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return false;
    for (const auto& tag : tags)
        sf_set_string(file, tag.first, tag.second.c_str());
    std::vector<float> interleaved;
    for (size_t i = 0; i < audio.frames(); ++i) {
        interleaved.push_back(audio.left[i]);
        interleaved.push_back(audio.right[i]);
    }
    const bool whole = sf_writef_float(file, interleaved.data(), sf_count_t(audio.frames())) == sf_count_t(audio.frames());
    sf_close(file);
    return whole;
}

// A short 16-bit stereo WAV of a constant level with a title tag.
inline void writeTitled(const std::string& path, const char* title, int rate, size_t frames)
{
    StereoBuffer level(frames);
    std::fill(level.left.begin(), level.left.end(), 0.25f);
    std::fill(level.right.begin(), level.right.end(), 0.25f);
    ASSERT_TRUE(writeTagged(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, { { SF_STR_TITLE, title } }, level))
        << sf_strerror(nullptr);
}

