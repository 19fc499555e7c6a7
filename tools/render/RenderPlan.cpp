// SPDX-License-Identifier: ISC
#include "RenderPlan.hpp"

#include "Cleanup.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace Render {

// Turns the files a run is asked to write into resolved destinations, or refuses the plan with a
// one-line message before anything is written. planDestinations first collects the planned files
// that are also inputs, then takes the files in order: input check, resolve, duplicate check.
// resolve hands an existing file to resolveExisting and a new one to resolveNew, which both fill
// the same Destination. Planning only looks at the disk; makeFoldersFor creates folders, working
// from the path and madeFrom that planning left behind.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/out.wav" gives "/", since cutting at position 0 would leave an empty name; "a/b.wav" gives
    // "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// Empty means failure, with errno still as realpath set it, which the callers put into their
// messages.
std::string resolved(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

std::string folderLabel(const std::string& label)
{
    return label == "OUTPUT" ? "output folder" : "folder for " + label;
}

// A file that exists: replaced only with overwrite; a device or FIFO is a stream.
bool resolveExisting(const PlannedFile& file, const struct stat& info, bool overwrite, Destination& d,
                     std::string& error)
{
    const std::string& given = file.given;
    // Device and inode become the key of the duplicate check, so two spellings, links or hard
    // links of one file are seen as one.
    d.exists = true;
    d.mode = info.st_mode;
    d.device = info.st_dev;
    d.inode = info.st_ino;
    if (S_ISDIR(info.st_mode)) {
        error = file.label + " " + given + " is a folder";
        return false;
    }
    // A stream is written to, not replaced, so it returns ahead of the overwrite check and keeps
    // its path as given.
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
        d.stream = true;
        d.path = given;
        return true;
    }
    if (!S_ISREG(info.st_mode)) {
        error = file.label + " " + given + " is neither a regular file nor a device or FIFO";
        return false;
    }
    if (!overwrite && !file.replaceable) {
        error = file.label + " " + given + " exists; use --overwrite (-y) to replace it";
        return false;
    }
    // Links are followed here, so the folder later checked for writing is that of the real file,
    // not of the link.
    d.path = resolved(given);
    if (d.path.empty()) {
        error = "cannot resolve " + file.label + " " + given + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// A new file: its folder exists (or, for makeFolders, one above it does) and
// is resolved, links and all.
bool resolveNew(const PlannedFile& file, Destination& d, std::string& error)
{
    const std::string& given = file.given;
    struct stat link;
    // The caller's stat found nothing at this name, so a link that lstat still sees points
    // nowhere.
    if (::lstat(given.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        error = file.label + " " + given + " is a symbolic link to nothing";
        return false;
    }
    std::string folder = folderOf(given);
    struct stat folderInfo;
    std::string below; // the folders to make, from the one that exists
    // Climbs to the nearest folder that exists. For /music/a/b/x.wav with only /music there,
    // folder goes from /music/a/b to /music and below grows from "/b" to "/a/b". "." and "/" must
    // end the loop: folderOf returns both unchanged, so it would never finish.
    while (file.makeFolders && ::stat(folder.c_str(), &folderInfo) != 0 && errno == ENOENT && folder != "." &&
           folder != "/") {
        below = "/" + baseOf(folder) + below;
        folder = folderOf(folder);
    }
    if (::stat(folder.c_str(), &folderInfo) != 0) {
        error = folderLabel(file.label) + " " + folder + " does not exist";
        return false;
    }
    if (!S_ISDIR(folderInfo.st_mode)) {
        error = folder + " is not a folder";
        return false;
    }
    const std::string real = resolved(folder);
    if (real.empty()) {
        error = "cannot resolve " + folder + ": " + std::strerror(errno);
        return false;
    }
    // Set only when folders are missing; empty tells makeFoldersFor that there is nothing to make.
    if (!below.empty())
        d.madeFrom = real;
    // The root is dropped to avoid a double slash. With real "/music" and below "/a/b", x.wav
    // becomes /music/a/b/x.wav.
    d.path = (real == "/" ? "" : real) + below + "/" + baseOf(given);
    // A name the folder cannot hold fails here, not after the render at its rename.
    const long longest = ::pathconf(real.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 when it fails or knows no limit; NAME_MAX then stands in.
    const size_t most = longest > 0 ? size_t(longest) : size_t(NAME_MAX);
    // Both limits count bytes, not characters. PATH_MAX includes the closing NUL, so a path of
    // exactly that length is already too long.
    if (baseOf(given).size() > most || d.path.size() >= PATH_MAX) {
        error = file.label + " " + given + " is a longer name than the file system takes (" +
                std::to_string(baseOf(given).size()) + " bytes, at most " + std::to_string(most) + ")";
        return false;
    }
    return true;
}

// Settles one file. Standard output, streams and files left in place return early and so skip the
// folder's permission check; a false return comes with error set.
bool resolve(const PlannedFile& file, bool overwrite, bool allowStandardOutput, Destination& d, std::string& error)
{
    d.given = file.given;
    d.label = file.label;
    d.source = file.source;
    d.mayReplace = overwrite || file.replaceable;
    const std::string& given = file.given;
    if (given == "-" && allowStandardOutput && file.label == "OUTPUT") {
        // As compressors do: audio on a terminal is noise and a hung one.
        if (::isatty(STDOUT_FILENO)) {
            error = "OUTPUT - is a terminal: audio is not written to one; redirect standard output to a file or a pipe";
            return false;
        }
        d.stream = true;
        d.standardOutput = true;
        d.path = "-";
        return true;
    }
    if (given == "-") {
        error = "writing " + file.label + " to standard output (-) is not supported; name a file";
        return false;
    }
    // The empty test must come first, as back() on an empty string is undefined.
    if (given.empty() || given.back() == '/') {
        error = file.label + " " + given + " names a folder, not a file";
        return false;
    }
    struct stat info;
    // stat follows links, so a link to nothing counts as missing here and is left for resolveNew
    // to refuse.
    bool exists = ::stat(given.c_str(), &info) == 0;
    // A run beside this one may put a file there between the looks.
    if (!exists && ::lstat(given.c_str(), &info) == 0 && !S_ISLNK(info.st_mode))
        exists = true;
    // Decided before the overwrite rules, which therefore don't matter for such a file. lstat
    // makes a link to nothing count as being there too.
    if (file.leftIfThere && (exists || ::lstat(given.c_str(), &info) == 0)) {
        d.foundInPlace = true;
        d.path = given;
        return true;
    }
    if (!(exists ? resolveExisting(file, info, overwrite, d, error) : resolveNew(file, d, error)))
        return false;
    if (d.stream)
        return true;
    // The temporary file is made in the target's folder (or the folders below one).
    const std::string folder = d.madeFrom.empty() ? folderOf(d.path) : d.madeFrom;
    // Adding an entry to a folder takes both write and search permission on it, whatever the mode
    // of the file itself.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        error = "cannot write to " + folderLabel(file.label) + " " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// What names one file: its identity where it exists, else its resolved path.
std::string identity(const Destination& d)
{
    // Resolved paths start with "/", so the "#" keeps the two kinds of key from ever meeting.
    if (d.exists)
        return "#" + std::to_string(d.device) + ":" + std::to_string(d.inode);
    return d.path;
}

std::string fileKey(const struct stat& info)
{
    return "#" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

} // namespace

// Size and modification time are compared as well, so a file rewritten in place between two looks
// no longer counts as the same.
bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool makeFoldersFor(const Destination& destination, std::string& error)
{
    if (destination.madeFrom.empty())
        return true;
    const std::string folder = folderOf(destination.path);
    // Makes the missing folders from the top down, each needing the one above. With madeFrom
    // /music and folder /music/a/b, at starts at 7, stops at 8 for /music/a and at 10, the end,
    // for /music/a/b.
    for (size_t at = destination.madeFrom.size() + 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (!makeFolder(part)) {
            error = "cannot make the folder " + part + " for " + destination.given + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

namespace {

// The files of the plan that exist and are INPUT files too, by identity: only
// those of the plan are kept, so that a batch of any size is planned in
// linear time and in memory that grows with what it writes.
std::unordered_set<std::string> inputsPlanned(const EachInput& inputs, const std::vector<PlannedFile>& files)
{
    std::unordered_set<std::string> existing, found;
    for (const PlannedFile& file : files) {
        struct stat info;
        // Character devices are left out, so one may serve as input and output at once; a FIFO may
        // not.
        if (file.given != "-" && ::stat(file.given.c_str(), &info) == 0 && !S_ISCHR(info.st_mode))
            existing.insert(fileKey(info));
    }
    // With no planned file on disk yet, no input can be one of them, and the inputs need not be
    // walked.
    if (existing.empty())
        return found;
    inputs([&](const std::string& input) {
        struct stat info;
        if (input != "-" && ::stat(input.c_str(), &info) == 0 && existing.count(fileKey(info)) != 0)
            found.insert(fileKey(info));
    });
    return found;
}

} // namespace

bool planDestinations(const std::vector<std::string>& inputs, const std::vector<PlannedFile>& files, bool overwrite,
                      std::vector<Destination>& destinations, std::string& error, bool allowStandardOutput)
{
    const EachInput each = [&](const std::function<void(const std::string&)>& visit) {
        for (const std::string& input : inputs)
            visit(input);
    };
    return planDestinations(each, files, overwrite, destinations, error, allowStandardOutput);
}

// On success destinations matches files one to one, in order. The first problem ends the plan,
// leaving only the entries settled before it.
bool planDestinations(const EachInput& inputs, const std::vector<PlannedFile>& files, bool overwrite,
                      std::vector<Destination>& destinations, std::string& error, bool allowStandardOutput)
{
    const std::unordered_set<std::string> inputFiles = inputsPlanned(inputs, files);
    std::unordered_map<std::string, size_t> planned;
    destinations.clear();
    destinations.reserve(files.size());
    for (const PlannedFile& file : files) {
        Destination d;
        // An input is never a destination, whatever else holds.
        struct stat info;
        if (file.given != "-" && ::stat(file.given.c_str(), &info) == 0 && !S_ISCHR(info.st_mode) &&
            inputFiles.count(fileKey(info)) != 0) {
            error = file.label == "OUTPUT" ? "INPUT and OUTPUT are the same file: " + file.given
                                           : file.label + " " + file.given + " is the INPUT file";
            return false;
        }
        if (!resolve(file, overwrite, allowStandardOutput, d, error))
            return false;
        // Several outputs may go to one device (/dev/null): it keeps nothing.
        const bool device = d.stream && S_ISCHR(d.mode);
        // Two outputs into one FIFO would mix, so only character devices are exempt among named
        // streams. A file found in place is not going to be written.
        if (!device && !d.standardOutput && !d.foundInPlace) {
            // The stored number is the index this destination gets when pushed below. emplace
            // keeps an earlier entry, so on a clash known.first leads to the file that claimed the
            // name first.
            const auto known = planned.emplace(identity(d), destinations.size());
            if (!known.second) {
                const Destination& other = destinations[known.first->second];
                // When both come from an input, the message names the inputs, since those are what
                // the user typed or listed.
                error = !d.source.empty() && !other.source.empty()
                            ? "INPUT " + other.source + " and INPUT " + d.source + " would both be leveled into " +
                                  d.given
                            : other.label + " " + other.given + " and " + d.label + " " + d.given +
                                  " name the same file";
                return false;
            }
        }
        destinations.push_back(d);
    }
    return true;
}

} // namespace Render
