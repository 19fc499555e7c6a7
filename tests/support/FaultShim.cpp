// SPDX-License-Identifier: ISC
// Preloaded into quietan-render by tests: faults of the system, each set by
// an environment variable.
//   QUIETAN_EIO_AFTER=N    standard input fails with EIO after N bytes
//   QUIETAN_NO_TMPFILE=1   the file system takes no unnamed files (O_TMPFILE)
//   QUIETAN_DROP_WRITE=N   the Nth large write into an output's temporary
//                          file is lost, though reported as done
//   QUIETAN_LOSE_FROM=N    bytes written at or past offset N of an output's
//                          temporary file are lost, the offset moving on
//   QUIETAN_SPAWN_PAUSE=MS posix_spawn returns MS milliseconds after the
//                          child has started
//   QUIETAN_PLACE_PAUSE=P  the Nth file put in place by its final name
//                          (QUIETAN_PLACE_AT=N, 1 if unset) waits before its
//                          rename or link: it makes the file P.ready, then
//                          goes on once the file P.go exists
//   QUIETAN_NO_NOREPLACE=1 the file system takes no RENAME_NOREPLACE (EINVAL)
//   QUIETAN_SHORT_WRITE=S  each write to a file whose name ends with S
//                          writes at most half of what it is given
//   QUIETAN_TOUCH_AT_OPEN=N:NAME  the Nth opening of a file named NAME moves
//                          its modification time a second on (the file
//                          changed while the run reads it)
//   QUIETAN_TOUCH_WITHIN_SECOND=1  ... moves it half a second instead, within
//                          the same second (its nanoseconds alone change)
//   QUIETAN_APPEAR_AT=CALL:NAME  the first stat or lstat (CALL) of a path
//                          named NAME puts a one-byte file there first, as
//                          another run beside would between two looks
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes delivered from standard input so far, over all read calls of the process.
long long gRead = 0;
// Counts only writes of 4096 bytes or more to temporary outputs, and only while QUIETAN_DROP_WRITE
// is set.
long gLargeWrites = 0;

// An empty variable counts as unset. For QUIETAN_NO_TMPFILE only its presence matters, so even the
// value 0 switches that fault on.
const char* setting(const char* name)
{
    const char* const value = getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Whether fd is an output's temporary file (".NAME.XXXXXX" of an output
// "out.*"). One made without a name and linked in later shows as
// "FOLDER/#INODE (deleted)": it is looked for in its folder by its inode.
bool temporaryOutput(int fd)
{
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    char* const base = std::strrchr(target, '/');
    if (base == nullptr)
        return false;
    if (std::strncmp(base, "/.out.", 6) == 0)
        return true;
    struct stat info;
    if (base[1] != '#' || fstat(fd, &info) != 0 || info.st_nlink == 0)
        return false;
    static ino_t known = 0, notOutput = 0; // the last answers: one file takes many writes
    if (info.st_ino == known || info.st_ino == notOutput)
        return info.st_ino == known;
    *base = '\0';
    bool found = false;
    if (DIR* const dir = opendir(target[0] != '\0' ? target : "/")) {
        while (const dirent* entry = readdir(dir)) {
            if (std::strncmp(entry->d_name, ".out.", 5) == 0 && entry->d_ino == info.st_ino)
                found = true;
        }
        closedir(dir);
    }
    (found ? known : notOutput) = info.st_ino;
    return found;
}

// A file put in place by its final name (not a hidden temporary one): the
// Nth of them waits for the test's word.
void placementPause(const char* to)
{
    const char* const pause = setting("QUIETAN_PLACE_PAUSE");
    const char* const base = std::strrchr(to, '/');
    if (pause == nullptr || (base != nullptr ? base[1] : to[0]) == '.')
        return;
    static std::atomic<long> placements{ 0 };
    const char* const at = setting("QUIETAN_PLACE_AT");
    if (++placements != (at != nullptr ? std::atol(at) : 1))
        return;
    const std::string ready = std::string(pause) + ".ready", go = std::string(pause) + ".go";
    using Open = int (*)(const char*, int, ...);
    static const Open realOpen = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
    const int fd = realOpen(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    // The test says when: a minute at most, should it never.
    for (int i = 0; i < 60000 && access(go.c_str(), F_OK) != 0; ++i)
        usleep(1000);
}

std::atomic<long> gOpenings{ 0 };

void touchAtOpen(const char* path)
{
    const char* const touch = setting("QUIETAN_TOUCH_AT_OPEN");
    const char* const colon = touch != nullptr ? std::strchr(touch, ':') : nullptr;
    if (colon == nullptr)
        return;
    const char* const base = std::strrchr(path, '/');
    if (std::strcmp(base != nullptr ? base + 1 : path, colon + 1) != 0)
        return;
    if (++gOpenings != std::atol(touch))
        return;
    struct stat info;
    if (stat(path, &info) != 0)
        return;
    struct timespec times[2] = { info.st_atim, info.st_mtim };
    if (setting("QUIETAN_TOUCH_WITHIN_SECOND") != nullptr)
        times[1].tv_nsec = (times[1].tv_nsec + 500000000) % 1000000000;
    else
        times[1].tv_sec += 1;
    utimensat(AT_FDCWD, path, times, 0);
}

template <typename Open>
int openWith(Open real, const char* path, int flags, mode_t mode)
{
    if ((flags & O_ACCMODE) == O_RDONLY)
        touchAtOpen(path);
    if ((flags & O_TMPFILE) == O_TMPFILE && setting("QUIETAN_NO_TMPFILE") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(path, flags, mode);
}

// The file another run puts in place, made once, before the call looks.
void appearAt(const char* call, const char* path)
{
    const char* const appear = setting("QUIETAN_APPEAR_AT");
    const char* const colon = appear != nullptr ? std::strchr(appear, ':') : nullptr;
    static std::atomic<bool> made{ false };
    if (colon == nullptr || made || std::strncmp(appear, call, size_t(colon - appear)) != 0 ||
        std::strlen(call) != size_t(colon - appear))
        return;
    const char* const base = std::strrchr(path, '/');
    if (std::strcmp(base != nullptr ? base + 1 : path, colon + 1) != 0 || made.exchange(true))
        return;
    using Open = int (*)(const char*, int, ...);
    static const Open realOpen = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
    const int fd = realOpen(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        using Write = ssize_t (*)(int, const void*, size_t);
        static const Write realWrite = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
        if (realWrite(fd, "x", 1) != 1)
            std::perror("QUIETAN_APPEAR_AT");
        close(fd);
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int stat(const char* path, struct stat* info)
{
    using Stat = int (*)(const char*, struct stat*);
    static const Stat real = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, "stat"));
    appearAt("stat", path);
    return real(path, info);
}

__attribute__((visibility("default"))) int lstat(const char* path, struct stat* info)
{
    using Stat = int (*)(const char*, struct stat*);
    static const Stat real = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, "lstat"));
    appearAt("lstat", path);
    return real(path, info);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t size)
{
    using Read = ssize_t (*)(int, void*, size_t);
    // Being preloaded, this definition is found before the C library's; RTLD_NEXT looks up the one
    // behind it. Calling read by name here would recurse.
    static const Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    const char* const after = setting("QUIETAN_EIO_AFTER");
    // Tested before the read, so a read in progress is never cut short. With N = 1000 and reads of
    // 4096 bytes, the first delivers all 4096 and the second fails.
    if (fd == 0 && after != nullptr && gRead >= std::atoll(after)) {
        errno = EIO;
        return -1;
    }
    const ssize_t n = real(fd, buffer, size);
    if (fd == 0 && n > 0)
        gRead += n;
    return n;
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer, size_t size)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    if (const char* const suffix = setting("QUIETAN_SHORT_WRITE")) {
        char link[64], target[PATH_MAX];
        std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof(target) - 1);
        const size_t length = std::strlen(suffix);
        if (n >= ssize_t(length) && std::strncmp(target + n - length, suffix, length) == 0 && size > 1)
            return real(fd, buffer, (size + 1) / 2);
    }
    const char* const drop = setting("QUIETAN_DROP_WRITE");
    const char* const loseFrom = setting("QUIETAN_LOSE_FROM");
    if ((drop != nullptr || loseFrom != nullptr) && temporaryOutput(fd)) {
        if (drop != nullptr && size >= 4096 && ++gLargeWrites == std::atol(drop))
            return ssize_t(size);
        if (loseFrom != nullptr) {
            const off_t at = lseek(fd, 0, SEEK_CUR), from = off_t(std::atoll(loseFrom));
            if (at + off_t(size) > from) {
                const off_t keep = at >= from ? 0 : from - at;
                if (keep > 0 && real(fd, buffer, size_t(keep)) != keep)
                    return -1;
                lseek(fd, off_t(size) - keep, SEEK_CUR);
                return ssize_t(size);
            }
        }
    }
    return real(fd, buffer, size);
}

#define QUIETAN_SHIM_OPEN(name)                                                                                    \
    __attribute__((visibility("default"))) int name(const char* path, int flags, ...)                             \
    {                                                                                                              \
        using Open = int (*)(const char*, int, ...);                                                               \
        static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, #name));                                  \
        mode_t mode = 0;                                                                                           \
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {                                          \
            va_list arguments;                                                                                     \
            va_start(arguments, flags);                                                                            \
            mode = mode_t(va_arg(arguments, int));                                                                 \
            va_end(arguments);                                                                                     \
        }                                                                                                          \
        return openWith(real, path, flags, mode);                                                                  \
    }
QUIETAN_SHIM_OPEN(open)
QUIETAN_SHIM_OPEN(open64)

__attribute__((visibility("default"))) int posix_spawn(pid_t* pid, const char* path,
                                                      const posix_spawn_file_actions_t* actions,
                                                      const posix_spawnattr_t* attributes, char* const argv[],
                                                      char* const envp[])
{
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const*, char* const*);
    static const Spawn real = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawn"));
    const int spawned = real(pid, path, actions, attributes, argv, envp);
    // The pause follows the real call, so the child can run, or even finish, before the caller
    // goes on. A value of 500 waits 500000 microseconds, and the result is returned unchanged.
    if (const char* const pause = setting("QUIETAN_SPAWN_PAUSE"))
        usleep(useconds_t(std::atol(pause)) * 1000u);
    return spawned;
}

__attribute__((visibility("default"))) int renameat2(int fromFolder, const char* from, int toFolder, const char* to,
                                                    unsigned flags)
{
    using Rename = int (*)(int, const char*, int, const char*, unsigned);
    static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat2"));
    if ((flags & RENAME_NOREPLACE) != 0 && setting("QUIETAN_NO_NOREPLACE") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    placementPause(to);
    return real(fromFolder, from, toFolder, to, flags);
}

__attribute__((visibility("default"))) int rename(const char* from, const char* to)
{
    using Rename = int (*)(const char*, const char*);
    static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    placementPause(to);
    return real(from, to);
}

__attribute__((visibility("default"))) int link(const char* from, const char* to)
{
    using Link = int (*)(const char*, const char*);
    static const Link real = reinterpret_cast<Link>(dlsym(RTLD_NEXT, "link"));
    placementPause(to);
    return real(from, to);
}

} // extern "C"
