// SPDX-License-Identifier: ISC
// The log channels choose their stream once per process, so every case runs in
// a child process of its own.
#include "plugcore/Log.hpp"
#include "support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

// Pins down where log lines end up: on standard error without capture, appended to one of two
// fixed files with it, and back on standard error when what lies at the path cannot be used. The
// cases log through inChild, which forks, sets or clears the capture variable and returns what the
// child wrote to descriptor 2; readFile then shows what reached the capture files. The fixture's
// SetUp and TearDown bracket this, so a case can plant and remove entries at the two paths freely.
const char* const kPlainFile = "/tmp/plugcore.stderr.log";
const char* const kWarningFile = "/tmp/plugcore.stderr2.log";

// A path that cannot be opened gives an empty string, the same result as an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs body in a child with the capture variable set or unset; returns what
// the child wrote to standard error.
std::string inChild(bool capture, const std::function<void()>& body)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        // Descriptor 2 must lead into the pipe before body runs, because the first log call
        // settles the stream for the rest of the process.
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        if (capture)
            setenv("PLUGCORE_CAPTURE_CONSOLE_OUTPUT", "", 1);
        else
            unsetenv("PLUGCORE_CAPTURE_CONSOLE_OUTPUT");
        body();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the test process. It
        // does not flush stdio either, hence the fflush before it.
        _exit(0);
    }
    // The parent has to drop its own write end: read reports the end only when no writer is left,
    // so with this copy open the loop below would not finish.
    close(pipeFds[1]);
    std::string text;
    char chunk[512];
    ssize_t n;
    // The pipe is drained before waitpid. In the other order, a child that filled the pipe would
    // block in write while the parent waited for its exit.
    while ((n = read(pipeFds[0], chunk, sizeof(chunk))) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

// Removes what a case made at the capture paths (a file, a link or a folder).
void removeCaptureFiles()
{
    for (const char* path : { kPlainFile, kWarningFile }) {
        // unlink removes a file or the link itself, not the link's target, and fails on a folder,
        // which rmdir then removes if empty. With nothing at the path both calls fail without
        // effect.
        if (unlink(path) != 0)
            rmdir(path);
    }
}

// The capture paths may hold a user's real log: each case moves whatever is
// there aside first and puts it back afterwards, exactly as it was. They are
// the same for every run of these tests on the machine: two at once (two
// builds' suites) take turns, each case holding a lock on the folder.
class Log : public testing::Test
{
protected:
    void SetUp() override
    {
        fFolder = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fFolder, 0);
        ASSERT_EQ(flock(fFolder, LOCK_EX), 0);
        const char* const paths[] = { kPlainFile, kWarningFile };
        for (int i = 0; i < 2; ++i) {
            fAside[i] = std::string(paths[i]) + ".quietan-test-" + std::to_string(getpid());
            struct stat info;
            fMoved[i] = lstat(paths[i], &info) == 0 && rename(paths[i], fAside[i].c_str()) == 0;
        }
    }
    void TearDown() override
    {
        removeCaptureFiles();
        const char* const paths[] = { kPlainFile, kWarningFile };
        for (int i = 0; i < 2; ++i) {
            if (fMoved[i]) {
                EXPECT_EQ(rename(fAside[i].c_str(), paths[i]), 0) << "could not put " << paths[i] << " back";
            }
        }
        if (fFolder >= 0)
            close(fFolder);
    }

private:
    int fFolder = -1;
    std::string fAside[2];
    bool fMoved[2] = { false, false };
};

} // namespace

TEST_F(Log, WithoutCaptureBothChannelsWriteStandardError)
{
    removeCaptureFiles();
    const std::string err = inChild(false, [] {
        PlugCore::logPlain("Options feature missing, cannot continue!");
        PlugCore::reportAssertion("fPlugin != nullptr", "plugcore/PluginFacade.cpp", 42);
        PlugCore::reportAssertionWithMessage("Programs require parameters or full state", "valid",
                                             "lv2/TurtlePresets.cpp", 7);
    });
    EXPECT_EQ(err,
              "[plugcore] Options feature missing, cannot continue!\n"
              "[plugcore] assertion failure: \"fPlugin != nullptr\" in file plugcore/PluginFacade.cpp, line 42\n"
              "[plugcore] assertion failure: Programs require parameters or full state, condition \"valid\" "
              "in file lv2/TurtlePresets.cpp, line 7\n");
    EXPECT_NE(access(kPlainFile, F_OK), 0);
    EXPECT_NE(access(kWarningFile, F_OK), 0);
}

TEST_F(Log, CaptureAppendsEachChannelToItsOwnFile)
{
    removeCaptureFiles();
    const auto body = [] {
        PlugCore::logPlain("Host provides maxBlockLength but has wrong value type");
        PlugCore::reportAssertion("bufferSize != 0", "plugcore/Plugin.cpp", 3);
    };
    EXPECT_EQ(inChild(true, body), "");
    // A second process opens the files anew. Finding each line twice afterwards shows that opening
    // appends and does not truncate.
    EXPECT_EQ(inChild(true, body), "");

    const std::string plain = "[plugcore] Host provides maxBlockLength but has wrong value type\n";
    const std::string warning = "[plugcore] assertion failure: \"bufferSize != 0\" in file plugcore/Plugin.cpp, line 3\n";
    EXPECT_EQ(readFile(kPlainFile), plain + plain);
    EXPECT_EQ(readFile(kWarningFile), warning + warning);

    struct stat info;
    ASSERT_EQ(stat(kPlainFile, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    removeCaptureFiles();
}

TEST_F(Log, APlantedLinkIsNeverFollowed)
{
    removeCaptureFiles();
    char victim[] = "/tmp/quietan-log-victimXXXXXX";
    const int fd = mkstemp(victim);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep\n", 5), 5);
    close(fd);
    ASSERT_EQ(symlink(victim, kPlainFile), 0);

    const std::string err = inChild(true, [] { PlugCore::logPlain("URID Map feature missing, cannot continue!"); });
    EXPECT_EQ(err, "[plugcore] URID Map feature missing, cannot continue!\n");
    // The text in the link's target is unchanged, so the line went to standard error instead of
    // through the link.
    EXPECT_EQ(readFile(victim), "keep\n");

    unlink(kPlainFile);
    unlink(victim);
    removeCaptureFiles();
}

TEST_F(Log, AFileThatIsNotRegularFallsBackToStandardError)
{
    removeCaptureFiles();
    ASSERT_EQ(mkdir(kWarningFile, 0700), 0);
    const std::string err = inChild(true, [] { PlugCore::reportAssertion("fIsActive", "f.cpp", 1); });
    EXPECT_EQ(err, "[plugcore] assertion failure: \"fIsActive\" in file f.cpp, line 1\n");
    rmdir(kWarningFile);

    // A file of another user is not used either (only root can plant one here).
    const int fd = open(kWarningFile, O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // chown to another user succeeds only with privileges, so an ordinary run skips this block.
    if (chown(kWarningFile, 65534, 65534) == 0) {
        const std::string other = inChild(true, [] { PlugCore::reportAssertion("fIsActive", "f.cpp", 2); });
        EXPECT_EQ(other, "[plugcore] assertion failure: \"fIsActive\" in file f.cpp, line 2\n");
        EXPECT_EQ(readFile(kWarningFile), "");
    }
    removeCaptureFiles();
}
