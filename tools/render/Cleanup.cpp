// SPDX-License-Identifier: ISC
#include "Cleanup.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace Render {

namespace {

// Room for every temporary file of the most jobs -j allows, each with a spool.
constexpr int kSlots = 160;

// The path is a fixed array, so registering a file that already exists on disk needs no allocation
// that could fail. While used is false, path holds stale text and the sweep skips it.
struct Slot {
    char path[PATH_MAX];
    bool used;
};

std::mutex gLock; // creation, placement and the sweep
Slot gSlots[kSlots];
bool gStopping = false; // a signal is being handled: nothing new is made or placed
bool gSettled = false;  // every file is in place: a signal no longer stops the run
// Process id of the child to kill, 0 when there is none.
pid_t gChild = 0;
std::vector<std::string> gFolders; // made by the run, in the order made

// One table feeds the blocked mask, the sigwait set and the child's reset, so a signal added here
// is covered in all three.
constexpr int kTerminating[] = { SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1,
                                 SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU };

sigset_t terminatingSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kTerminating)
        sigaddset(&set, signal);
    return set;
}

// sigabbrev_np gives the name without its prefix ("INT" for SIGINT) and null for a number it
// doesn't know.
std::string signalName(int signal)
{
    const char* const abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? "SIG" + std::string(abbreviation) : "signal " + std::to_string(signal);
}

// Once it decides to stop, it keeps the lock until _exit, so no other thread can create, place or
// forget a file during the sweep. SIGTERM, 15, gives exit code 143.
void watch(sigset_t set)
{
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0)
            continue;
        const std::lock_guard<std::mutex> lock(gLock);
        if (gSettled)
            continue; // the run is done but for its last words
        gStopping = true;
        // The test matters: kill with 0 would signal this process's whole group.
        if (gChild > 0)
            ::kill(gChild, SIGKILL);
        for (Slot& slot : gSlots) {
            if (slot.used)
                ::unlink(slot.path);
        }
        // Newest first, so a subfolder goes before its parent. rmdir refuses a folder that isn't
        // empty, which keeps those holding finished files.
        for (auto folder = gFolders.rbegin(); folder != gFolders.rend(); ++folder)
            ::rmdir(folder->c_str());
        const std::string line = "quietan-render: stopped by " + signalName(signal) + "; unfinished files removed\n";
        const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        (void)written; // nothing more to do if standard error is gone
        ::_exit(128 + signal);
    }
}

// The mask and dispositions a child program starts with: nothing blocked,
// nothing ignored.
void resetSignalsForChild(posix_spawnattr_t* attributes)
{
    sigset_t none, reset;
    sigemptyset(&none);
    reset = terminatingSet();
    sigaddset(&reset, SIGPIPE);
    sigaddset(&reset, SIGXFSZ);
    posix_spawnattr_setsigmask(attributes, &none);
    posix_spawnattr_setsigdefault(attributes, &reset);
    // Without these flags posix_spawn ignores the mask and the default set stored above. The child
    // would then inherit blocked and ignored signals, as both survive exec.
    posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

} // namespace

void startSignalWatch()
{
    const sigset_t set = terminatingSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writes now fail with EPIPE, or EFBIG for the next one, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::thread(watch, set).detach();
}

int spawnWatchedChild(pid_t& pid, const char* path, const posix_spawn_file_actions_t* fileActions,
                      char* const argv[])
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    resetSignalsForChild(&attributes);
    int spawned = ECANCELED;
    {
        const std::lock_guard<std::mutex> lock(gLock);
        if (!gStopping) {
            spawned = posix_spawn(&pid, path, fileActions, &attributes, argv, environ);
            if (spawned == 0)
                gChild = pid;
        }
    }
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

// Pass 0 once the child has been waited for: its number may be reused, and a later sweep would
// kill an unrelated process.
void watchChild(pid_t pid)
{
    const std::lock_guard<std::mutex> lock(gLock);
    gChild = pid;
}

int createTemporary(std::string& pattern, int& slot)
{
    // Every failure below leaves -1, which forgetTemporary ignores.
    slot = -1;
    // The terminating null needs a byte too: with a PATH_MAX of 4096, 4095 characters is the
    // longest that fits.
    if (pattern.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const std::lock_guard<std::mutex> lock(gLock);
    if (gStopping) {
        errno = ECANCELED;
        return -1;
    }
    int free = 0;
    while (free < kSlots && gSlots[free].used)
        ++free;
    // Checked before the file is made, so none can exist without a slot.
    if (free == kSlots) {
        errno = EMFILE;
        return -1;
    }
    // mkostemp writes the chosen name over the X's in pattern, so the copy into the slot has to
    // come after it.
    const int fd = ::mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::memcpy(gSlots[free].path, pattern.c_str(), pattern.size() + 1);
    gSlots[free].used = true;
    slot = free;
    return fd;
}

void forgetTemporary(int slot)
{
    if (slot < 0 || slot >= kSlots)
        return;
    const std::lock_guard<std::mutex> lock(gLock);
    gSlots[slot].used = false;
}

bool makeFolder(const std::string& path)
{
    const std::lock_guard<std::mutex> lock(gLock);
    if (gStopping) {
        errno = ECANCELED;
        return false;
    }
    // Only a folder made here is recorded, so one that was there before is never removed.
    if (::mkdir(path.c_str(), 0777) == 0) {
        gFolders.push_back(path);
        return true;
    }
    struct stat info;
    // errno is tested before stat can overwrite it. A regular file at path gives false, a link to
    // a folder true.
    return errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void removeEmptyFolders()
{
    const std::lock_guard<std::mutex> lock(gLock);
    for (auto folder = gFolders.rbegin(); folder != gFolders.rend(); ++folder)
        ::rmdir(folder->c_str());
    gFolders.clear();
}

bool placeTemporaries(const std::vector<Placement>& files, bool settle, std::string& error)
{
    const std::lock_guard<std::mutex> lock(gLock);
    if (gStopping) {
        error = "stopped before the files were put in place";
        return false;
    }
    for (const Placement& file : files) {
        if (::rename(file.from.c_str(), file.to.c_str()) != 0) {
            error = "cannot put " + file.to + " in place: " + std::strerror(errno);
            return false;
        }
        if (file.slot >= 0 && file.slot < kSlots)
            gSlots[file.slot].used = false;
    }
    // Reached only when every rename succeeded. A later call with settle false doesn't undo it,
    // and an empty list can still settle the run.
    gSettled = gSettled || settle;
    return true;
}

} // namespace Render
