// SPDX-License-Identifier: ISC
#include "RenderPlan.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Render {

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

std::string resolved(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

std::string folderLabel(const std::string& label)
{
    return label == "OUTPUT" ? "output folder" : "folder for " + label;
}

bool resolve(const PlannedFile& file, bool overwrite, bool allowStandardOutput, Destination& d, std::string& error)
{
    d.given = file.given;
    d.label = file.label;
    const std::string& given = file.given;
    if (given == "-" && allowStandardOutput && file.label == "OUTPUT") {
        d.stream = true;
        d.standardOutput = true;
        d.path = "-";
        return true;
    }
    if (given == "-") {
        error = "writing " + file.label + " to standard output (-) is not supported; name a file";
        return false;
    }
    if (given.empty() || given.back() == '/') {
        error = file.label + " " + given + " names a folder, not a file";
        return false;
    }

    struct stat info;
    if (::stat(given.c_str(), &info) == 0) {
        d.exists = true;
        d.mode = info.st_mode;
        d.device = info.st_dev;
        d.inode = info.st_ino;
        if (S_ISDIR(info.st_mode)) {
            error = file.label + " " + given + " is a folder";
            return false;
        }
        if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
            d.stream = true;
            d.path = given;
            return true;
        }
        if (!S_ISREG(info.st_mode)) {
            error = file.label + " " + given + " is neither a regular file nor a device or FIFO";
            return false;
        }
        if (!overwrite) {
            error = file.label + " " + given + " exists; use --overwrite (-y) to replace it";
            return false;
        }
        d.path = resolved(given);
        if (d.path.empty()) {
            error = "cannot resolve " + file.label + " " + given + ": " + std::strerror(errno);
            return false;
        }
    } else {
        struct stat link;
        if (::lstat(given.c_str(), &link) == 0) {
            error = file.label + " " + given + " is a symbolic link to nothing";
            return false;
        }
        const std::string folder = folderOf(given);
        struct stat folderInfo;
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
        d.path = (real == "/" ? "" : real) + "/" + baseOf(given);
    }
    // The temporary file is made in the target's folder.
    const std::string folder = folderOf(d.path);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        error = "cannot write to " + folderLabel(file.label) + " " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool sameAs(const Destination& a, const Destination& b)
{
    if (a.exists && b.exists)
        return a.device == b.device && a.inode == b.inode;
    return !a.exists && !b.exists && a.path == b.path;
}

} // namespace

bool planDestinations(const std::vector<std::string>& inputs, const std::vector<PlannedFile>& files, bool overwrite,
                      std::vector<Destination>& destinations, std::string& error, bool allowStandardOutput)
{
    std::vector<struct stat> inputInfo;
    for (const std::string& input : inputs) {
        struct stat info;
        if (input != "-" && ::stat(input.c_str(), &info) == 0)
            inputInfo.push_back(info);
    }
    destinations.clear();
    for (const PlannedFile& file : files) {
        Destination d;
        // An input is never a destination, whatever else holds.
        struct stat info;
        if (file.given != "-" && ::stat(file.given.c_str(), &info) == 0) {
            for (const struct stat& input : inputInfo) {
                if (info.st_dev == input.st_dev && info.st_ino == input.st_ino && !S_ISCHR(info.st_mode)) {
                    error = file.label == "OUTPUT" ? "INPUT and OUTPUT are the same file: " + file.given
                                                   : file.label + " " + file.given + " is the INPUT file";
                    return false;
                }
            }
        }
        if (!resolve(file, overwrite, allowStandardOutput, d, error))
            return false;
        for (const Destination& other : destinations) {
            // Several outputs may go to one device (/dev/null): it keeps nothing.
            const bool device = d.stream && S_ISCHR(d.mode);
            if (!device && sameAs(d, other)) {
                error = other.label + " and " + d.label + " name the same file: " + d.given;
                return false;
            }
        }
        destinations.push_back(d);
    }
    return true;
}

} // namespace Render
