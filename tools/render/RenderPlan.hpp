// SPDX-License-Identifier: ISC
// RenderPlan: every path a run reads or writes, checked before any audio flows.
#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace Render {

// Where one written file goes.
struct Destination {
    std::string given;      // as the user typed it, for messages
    std::string label;      // "OUTPUT", "--report", "--plot"
    std::string source;     // in a batch, the INPUT it is made from
    std::string madeFrom;   // the folder that exists, when the ones below it are made first
    std::string path;       // what is written: a symbolic link's target, resolved
    bool stream = false;    // a character device or FIFO: written directly, never renamed
    bool standardOutput = false; // "-": the process's standard output, a stream
    bool exists = false;
    bool mayReplace = false; // put in place over whatever is there then (--overwrite, or a file of the run's own)
    bool foundInPlace = false; // a leftIfThere file there after all: not written
    mode_t mode = 0;        // an existing file's mode
    dev_t device = 0;       // identity of an existing file
    ino_t inode = 0;
};

struct PlannedFile {
    std::string given;
    std::string label;
    std::string source; // in a batch, the INPUT it is made from
    bool makeFolders = false; // its folder may be made, below one that exists (a mirrored batch)
    bool replaceable = false; // the run's own (a report or plot under --skip-existing): replaced without overwrite
    bool leftIfThere = false; // under --skip-existing, an OUTPUT that another run beside may put in place
};

// Resolves each file, checks it can be written (an existing folder that takes
// new files, no folder in its place, no replacement without overwrite) and
// that none is INPUT or another of them. On failure, one line in error.
// OUTPUT may be "-" (standard output) where allowStandardOutput.
bool planDestinations(const std::vector<std::string>& inputs, const std::vector<PlannedFile>& files, bool overwrite,
                      std::vector<Destination>& destinations, std::string& error, bool allowStandardOutput = false);
// The same for inputs given one at a time, to visit: a batch's list is not copied.
using EachInput = std::function<void(const std::function<void(const std::string& input)>& visit)>;
bool planDestinations(const EachInput& inputs, const std::vector<PlannedFile>& files, bool overwrite,
                      std::vector<Destination>& destinations, std::string& error, bool allowStandardOutput = false);

// Makes the folders of a destination that has them to make (madeFrom), each
// remembered so that an interruption or a failed batch leaves none empty.
bool makeFoldersFor(const Destination& destination, std::string& error);

// Whether a file is still the one seen before: its device, inode, size and modification time.
bool sameFile(const struct stat& a, const struct stat& b);

std::string folderOf(const std::string& path);
std::string baseOf(const std::string& path);

} // namespace Render
