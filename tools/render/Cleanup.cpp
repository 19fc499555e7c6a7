// SPDX-License-Identifier: ISC
#include "Cleanup.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <thread>
#include <sys/file.h>
#include <sys/random.h>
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
pid_t gChild = 0;
std::vector<std::string> gFolders; // made by the run, in the order made
std::function<std::string()> gStopNote;
// A signal taken, its sweep not yet begun: from then on nothing more is
// made or placed, so that the run stops at the file in hand.
std::atomic<bool> gSignalled{ false };
std::condition_variable gSignalPassed;

// gLock, to make or place a file: once a signal is taken, the thread waits
// here for the watcher, which ends the run (or, every file in place, lets it go on).
std::unique_lock<std::mutex> lockToMake()
{
    std::unique_lock<std::mutex> lock(gLock);
    gSignalPassed.wait(lock, [] { return !gSignalled.load(); });
    return lock;
}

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

void watch(sigset_t set)
{
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0)
            continue;
        gSignalled = true;
        std::unique_lock<std::mutex> lock(gLock);
        if (gSettled) {
            // The run is done but for its last words.
            gSignalled = false;
            lock.unlock();
            gSignalPassed.notify_all();
            continue;
        }
        gStopping = true;
        if (gChild > 0)
            ::kill(gChild, SIGKILL);
        for (Slot& slot : gSlots) {
            if (slot.used)
                ::unlink(slot.path);
        }
        for (auto folder = gFolders.rbegin(); folder != gFolders.rend(); ++folder)
            ::rmdir(folder->c_str());
        const std::string line = "quietan-render: stopped by " + signalName(signal) + "; unfinished files removed" +
                                 (gStopNote ? "; " + gStopNote() : std::string()) + "\n";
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

// The pattern's last six characters made random; false where the system gives no random bytes.
bool randomName(std::string& pattern)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof(bytes), 0) != ssize_t(sizeof(bytes)))
        return false;
    for (size_t i = 0; i < sizeof(bytes); ++i)
        pattern[pattern.size() - 6 + i] = kLetters[bytes[i] % (sizeof(kLetters) - 1)];
    return true;
}

// A file without a name in the pattern's folder, locked, then linked in
// under a random name from the pattern. -1 where the file system (or a
// missing /proc) does not allow it: the caller makes one by name.
int unnamedLocked(std::string& pattern)
{
    const size_t slash = pattern.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : pattern.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    ::flock(fd, LOCK_EX | LOCK_NB); // nobody else can reach it yet
    char self[64];
    std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100 && randomName(pattern); ++attempt) {
        if (::linkat(AT_FDCWD, self, AT_FDCWD, pattern.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    ::close(fd);
    return -1;
}

// Puts from at to without replacing anything there: 0, or why not (EEXIST:
// a file is there).
int placeWithoutReplacing(const char* from, const char* to)
{
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
    // No RENAME_NOREPLACE on this file system: a second name, which a file
    // there refuses, then the first removed.
    if (::link(from, to) == 0) {
        ::unlink(from);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    // No links either: checked, then renamed; a run beside may slip between the two.
    struct stat info;
    if (::lstat(to, &info) == 0)
        return EEXIST;
    return ::rename(from, to) == 0 ? 0 : errno;
}

// Where unnamed files cannot be: made by name under another name that no
// sweep takes for a temporary file (".BASE#XXXXXX"), locked, then given the
// pattern's.
int namedLocked(std::string& pattern)
{
    std::string made = pattern;
    made[made.size() - 7] = '#';
    const int fd = ::mkostemp(&made[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    ::flock(fd, LOCK_EX | LOCK_NB);
    pattern.replace(pattern.size() - 6, 6, made, made.size() - 6, 6);
    int why = EEXIST;
    for (int attempt = 0; attempt < 100 && why == EEXIST; ++attempt) {
        why = placeWithoutReplacing(made.c_str(), pattern.c_str());
        if (why == 0)
            return fd;
        if (why == EEXIST && !randomName(pattern))
            break;
    }
    ::unlink(made.c_str());
    ::close(fd);
    errno = why;
    return -1;
}

} // namespace

void settleRun()
{
    const std::lock_guard<std::mutex> lock(gLock);
    gSettled = true;
}

void setStopNote(std::function<std::string()> note)
{
    const std::lock_guard<std::mutex> lock(gLock);
    gStopNote = std::move(note);
}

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
        const std::unique_lock<std::mutex> lock = lockToMake();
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
    slot = -1;
    if (pattern.size() >= PATH_MAX || pattern.size() < 6) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const std::unique_lock<std::mutex> lock = lockToMake();
    if (gStopping) {
        errno = ECANCELED;
        return -1;
    }
    int free = 0;
    while (free < kSlots && gSlots[free].used)
        ++free;
    if (free == kSlots) {
        errno = EMFILE;
        return -1;
    }
    int fd = unnamedLocked(pattern);
    if (fd < 0)
        fd = namedLocked(pattern);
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
    const std::unique_lock<std::mutex> lock = lockToMake();
    if (gStopping) {
        errno = ECANCELED;
        return false;
    }
    if (::mkdir(path.c_str(), 0777) == 0) {
        gFolders.push_back(path);
        return true;
    }
    struct stat info;
    return errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void removeEmptyFolders()
{
    const std::lock_guard<std::mutex> lock(gLock);
    for (auto folder = gFolders.rbegin(); folder != gFolders.rend(); ++folder)
        ::rmdir(folder->c_str());
    gFolders.clear();
}

bool placeTemporaries(const std::vector<Placement>& files, bool settle, std::string& error, size_t& failed,
                      const std::function<void()>& then)
{
    const std::unique_lock<std::mutex> lock = lockToMake();
    if (gStopping) {
        error = "stopped before the files were put in place";
        failed = 0;
        errno = ECANCELED;
        return false;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const Placement& file = files[i];
        const int why = file.replace ? (::rename(file.from.c_str(), file.to.c_str()) == 0 ? 0 : errno)
                                     : placeWithoutReplacing(file.from.c_str(), file.to.c_str());
        if (why != 0) {
            error = "cannot put " + file.to + " in place: " + std::strerror(why);
            failed = i;
            // Taken back, so that nothing of the run stays in place: only
            // what replaced nothing can be.
            for (size_t k = 0; k < i; ++k) {
                if (!files[k].replace && ::rename(files[k].to.c_str(), files[k].from.c_str()) == 0 &&
                    files[k].slot >= 0 && files[k].slot < kSlots)
                    gSlots[files[k].slot].used = true;
            }
            errno = why;
            return false;
        }
        if (file.slot >= 0 && file.slot < kSlots)
            gSlots[file.slot].used = false;
    }
    gSettled = gSettled || settle;
    if (then)
        then();
    return true;
}

} // namespace Render
