// SPDX-License-Identifier: ISC
#include "LogFile.hpp"

#include "BatchInputs.hpp"
#include "RenderPlan.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Render {

namespace {

// Decides whether a path may serve as the log, then opens it and appends lines to it. The check
// works on paths alone and creates nothing, so it belongs before open, which makes a missing file.
// Files are compared through string keys: device and inode where the file exists, resolved folder
// plus name where it does not. Appending writes to the descriptor that open stored, under a lock,
// and the destructor closes it.
std::string identityOf(const struct stat& info)
{
    return "#" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Where a file that does not exist yet would be: its folder resolved, and its name.
std::string placeOf(const std::string& path)
{
    // Only the folder is resolved, since realpath fails on a path whose last part is missing. An
    // empty result means the folder itself could not be resolved.
    char buffer[PATH_MAX];
    if (::realpath(folderOf(path).c_str(), buffer) == nullptr)
        return std::string();
    const std::string folder = buffer;
    // The root already ends in a slash: "/" and "a.log" give "/a.log", not "//a.log".
    return (folder == "/" ? "" : folder) + "/" + baseOf(path);
}

// What names the log: its identity, or where it would be made.
struct LogPlace {
    bool exists = false;
    std::string key;
    std::string name; // its base, for a first look at a file that does not exist
};

bool samePlace(const LogPlace& log, const std::string& path)
{
    struct stat info;
    // Comparing identities also catches a hard or symbolic link that reaches the log under another
    // name.
    if (log.exists)
        return ::stat(path.c_str(), &info) == 0 && identityOf(info) == log.key;
    // A file that does not exist yet is where it would be made.
    return baseOf(path) == log.name && ::stat(path.c_str(), &info) != 0 && placeOf(path) == log.key;
}

} // namespace

LogFile::~LogFile()
{
    if (fFd >= 0)
        ::close(fFd);
}

bool LogFile::check(const RenderOptions& options, const PathList& inputs, std::string& error)
{
    const std::string& path = options.logPath;
    if (path.empty())
        return true;
    LogPlace log;
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            error = "--log " + path + " is a folder";
            return false;
        }
        // A device or FIFO keeps nothing, and may be shared.
        if (!S_ISREG(info.st_mode))
            return true;
        // An empty file passes without being read; one that cannot be opened or read is refused
        // like one with a wrong first byte.
        if (info.st_size > 0) {
            char first = 0;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const bool read = fd >= 0 && ::read(fd, &first, 1) == 1;
            if (fd >= 0)
                ::close(fd);
            if (!read || first != '{') {
                error = "--log " + path + " exists and is no log: its lines would be appended to it";
                return false;
            }
        }
        log.exists = true;
        log.key = identityOf(info);
    } else {
        // Opening with O_CREAT would follow such a link and make the file at its target, a place
        // the key built from the link's own folder would not name.
        struct stat link;
        if (::lstat(path.c_str(), &link) == 0) {
            error = "--log " + path + " is a symbolic link to nothing";
            return false;
        }
        log.key = placeOf(path);
        log.name = baseOf(path);
        if (log.key.empty()) {
            // Made by no run: an -o DIR made later must not take the log in.
            error = "--log " + path + ": the folder " + folderOf(path) + " does not exist";
            return false;
        }
    }
    const auto refused = [&](const std::string& what) {
        error = "--log " + path + " is " + what + ": name a file of its own";
        return false;
    };
    if (!options.reportPath.empty() && samePlace(log, options.reportPath))
        return refused("the --report file " + options.reportPath);
    PathList::Reader reader(inputs);
    for (BatchInput input; reader.next(input);) {
        // An input can only be the log if both exist, so a log yet to be made needs no comparison
        // here.
        if (log.exists && ::stat(input.path.c_str(), &info) == 0 && identityOf(info) == log.key)
            return refused("the INPUT file " + input.path);
        if (options.batch() && samePlace(log, batchOutputName(options, input)))
            return refused("the OUTPUT of " + input.path);
        if (options.batch() && !options.plotPath.empty() && samePlace(log, batchPlotName(options, input)))
            return refused("the --plot of " + input.path);
    }
    return true;
}

bool LogFile::open(const std::string& path, std::string& error)
{
    fPath = path;
    // O_APPEND moves to the current end of the file at each write, so no offset is kept here.
    fFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    struct stat info;
    if (fFd < 0 || ::fstat(fFd, &info) != 0 || S_ISDIR(info.st_mode)) {
        error = "cannot append to --log " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool LogFile::append(const std::string& line, std::string& error)
{
    // Held across the whole loop, so that threads sharing this object cannot put a line between
    // the pieces of another.
    const std::lock_guard<std::mutex> lock(fLock);
    size_t done = 0;
    // If a write takes 60 of 100 bytes, the next pass offers the 40 from offset 60.
    while (done < line.size()) {
        const ssize_t n = ::write(fFd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, or the loop could repeat without progress.
        if (n <= 0) {
            const std::string why = n < 0 ? std::strerror(errno) : "nothing written";
            error = done == 0 ? "cannot append to --log " + fPath + ": " + why
                              : "the last line of --log " + fPath + " is cut short: " + why;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

} // namespace Render
