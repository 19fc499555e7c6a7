// SPDX-License-Identifier: ISC
#include "BatchInputs.hpp"

#include "OutputFormat.hpp"
#include "RenderPlan.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace Render {

namespace {

std::string withoutDotSlash(std::string path)
{
    while (path.size() > 2 && path.compare(0, 2, "./") == 0)
        path.erase(0, 2);
    return path;
}

// Where a path's name begins: the place under -o of a file given alone.
size_t nameStart(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

using Visited = std::set<std::pair<dev_t, ino_t>>;

// The audio files below folder, in sorted order; relative grows with the walk.
bool walk(const std::string& folder, const std::string& relative, Visited& visited, PathList& found,
          std::string& error)
{
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0 || !visited.insert({ info.st_dev, info.st_ino }).second)
        return true; // gone, or reached before (a link back up the tree)
    DIR* const dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        error = "cannot read the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') // hidden, and . and ..
            names.emplace_back(entry->d_name, entry->d_type);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& named : names) {
        const std::string& name = named.first;
        const std::string path = folder + "/" + name, below = relative.empty() ? name : relative + "/" + name;
        const bool audio = containerForName(name) != 0;
        if (::stat(path.c_str(), &info) != 0) {
            // A link to nothing, or an entry that cannot be looked at: one
            // that reads as audio by its name is a file that fails, not silence.
            if (audio && named.second != DT_DIR)
                found.add(path, path.size() - below.size());
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            DIR* const readable = ::opendir(path.c_str());
            if (readable == nullptr) {
                found.add(path, path.size() - below.size()); // fails with its line: the folder cannot be read
                continue;
            }
            ::closedir(readable);
            if (!walk(path, below, visited, found, error))
                return false;
        } else if (S_ISREG(info.st_mode) && audio) {
            found.add(path, path.size() - below.size()); // path ends with below
        }
    }
    return true;
}

// The longest folder all the paths added lie in: a/b/x.wav and a/c/y.wav
// share a/; paths in no common folder share nothing.
class CommonFolder
{
public:
    void add(const std::string& path)
    {
        const size_t length = nameStart(path);
        if (fBytes == std::string::npos) {
            fFirst = path;
            fBytes = length;
            return;
        }
        size_t same = 0;
        while (same < fBytes && same < length && fFirst[same] == path[same])
            ++same;
        while (same > 0 && path[same - 1] != '/') // back to a whole folder
            --same;
        fBytes = same;
    }
    // Its bytes, the slash included; npos before any path.
    size_t bytes() const { return fBytes; }

private:
    std::string fFirst;
    size_t fBytes = std::string::npos;
};

// The lines of --files-from, each without its leading ./, and the folder they share.
bool readList(const RenderOptions& options, PathList& lines, CommonFolder& common, std::string& error)
{
    FILE* const list = options.filesFrom == "-" ? stdin : std::fopen(options.filesFrom.c_str(), "rb");
    if (list == nullptr) {
        error = "cannot read --files-from " + options.filesFrom + ": " + std::strerror(errno);
        return false;
    }
    const auto keep = [&](const std::string& line) {
        const std::string path = withoutDotSlash(line);
        lines.add(path, nameStart(path)); // the most its start can be, once the common folder is known
        common.add(path);
    };
    const int separator = options.nullSeparated ? '\0' : '\n';
    std::string line;
    size_t number = 1; // of the line being read
    bool tooLong = false, nul = false, empty = false;
    size_t emptyRun = 0; // entries in a row with nothing in them
    for (int c; (c = std::getc(list)) != EOF;) {
        if (c != separator) {
            // No path holds a NUL, nor more bytes than the system's limit:
            // the list is not what it is taken for (/dev/zero, a binary file).
            nul = c == '\0';
            tooLong = line.size() + 1 >= PATH_MAX;
            if (nul || tooLong)
                break;
            line += char(c);
            continue;
        }
        if (!line.empty() && line.back() == '\r' && !options.nullSeparated)
            line.pop_back();
        emptyRun = line.empty() ? emptyRun + 1 : 0;
        if (emptyRun == PATH_MAX) {
            empty = true;
            break;
        }
        if (!line.empty())
            keep(line);
        line.clear();
        ++number;
    }
    if (!line.empty())
        keep(line);
    const bool failed = std::ferror(list) != 0;
    if (list != stdin)
        std::fclose(list);
    const std::string entry = options.nullSeparated ? "entry " : "line ";
    if (nul || tooLong || empty) {
        error = "--files-from " + options.filesFrom + ": " +
                (nul       ? entry + std::to_string(number) + " holds a NUL byte (-0 reads NUL-ended lists)"
                 : tooLong ? entry + std::to_string(number) + " is longer than the system's path limit of " +
                                 std::to_string(PATH_MAX - 1) + " bytes"
                           : std::to_string(PATH_MAX) + " empty entries in a row, to " + entry + std::to_string(number) +
                                 ": not a list of files");
        return false;
    }
    if (failed) {
        error = "cannot read --files-from " + options.filesFrom;
        return false;
    }
    return true;
}

bool addPath(const RenderOptions& options, const std::string& path, size_t relativeStart, PathList& inputs,
             std::string& error)
{
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        if (!options.recursive) {
            error = "input " + path + " is a folder; --recursive (-r) levels the files in it";
            return false;
        }
        Visited visited;
        return walk(path, "", visited, inputs, error);
    }
    if (path == "-") {
        error = "standard input (-) is one INPUT of its own, not part of a batch or a list";
        return false;
    }
    inputs.add(path, relativeStart);
    return true;
}

// A line of the list that is not simply a file: a folder to walk, or standard input.
bool notAFile(const std::string& path)
{
    struct stat info;
    return path == "-" || (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
}

// The lines of --files-from, each with its folders below the list's common
// one. A list of files alone is taken as it was read, not copied.
bool addList(const RenderOptions& options, PathList& inputs, std::string& error)
{
    PathList lines;
    CommonFolder common;
    if (!readList(options, lines, common, error))
        return false;
    const size_t below = common.bytes() == std::string::npos ? 0 : common.bytes();
    lines.restart([below](const std::string& path) {
        // A name that climbs out (..) or starts at the root keeps only its name.
        const bool inside = below < path.size() && path[below] != '/' && path.find("..", below) == std::string::npos;
        return inside ? below : nameStart(path);
    });
    PathList::Reader reader(lines);
    bool files = inputs.empty();
    for (BatchInput line; files && reader.next(line);)
        files = !notAFile(line.path);
    if (files) {
        inputs = std::move(lines);
        return true;
    }
    PathList::Reader again(lines);
    for (BatchInput line; again.next(line);) {
        if (!addPath(options, line.path, line.path.size() - line.relative.size(), inputs, error))
            return false;
    }
    return true;
}

// Every count-th of the inputs sorted by path, from the index-th (from 1).
PathList shardOf(const PathList& inputs, size_t index, size_t count)
{
    // The paths side by side for the sort, then only the shard's kept.
    std::string text;
    std::vector<size_t> at; // where each path begins, and where the last ends
    at.reserve(inputs.size() + 1);
    PathList::Reader reader(inputs);
    for (BatchInput input; reader.next(input);) {
        at.push_back(text.size());
        text += input.path;
    }
    at.push_back(text.size());
    const auto path = [&](uint32_t i) { return std::string_view(text).substr(at[i], at[i + 1] - at[i]); };
    std::vector<uint32_t> order(inputs.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = uint32_t(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return path(a) < path(b); });
    PathList shard;
    for (size_t i = index - 1; i < order.size(); i += count) {
        const BatchInput input = inputs[order[i]];
        shard.add(input.path, input.path.size() - input.relative.size());
    }
    return shard;
}

} // namespace

bool expandInputs(const RenderOptions& options, PathList& inputs, std::string& error, size_t* unsharded)
{
    inputs = PathList();
    for (const std::string& path : options.inputs) {
        if (!addPath(options, path, nameStart(path), inputs, error))
            return false;
    }
    if (!options.filesFrom.empty() && !addList(options, inputs, error))
        return false;
    if (unsharded != nullptr)
        *unsharded = inputs.size();
    if (options.shardCount > 1)
        inputs = shardOf(inputs, options.shardIndex, options.shardCount);
    return true;
}

std::string batchOutputName(const RenderOptions& options, const BatchInput& input)
{
    std::string relative = input.relative;
    std::string extension;
    const size_t slash = relative.rfind('/');
    const size_t dot = relative.rfind('.');
    if (dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1)) {
        extension = relative.substr(dot);
        relative.erase(dot);
    }
    if (!options.outputExtension.empty())
        extension = "." + options.outputExtension;
    std::string folder = options.outputFolder;
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder + "/" + relative + options.suffix + extension;
}

} // namespace Render

namespace Render {

std::string batchPlotName(const RenderOptions& options, const BatchInput& input)
{
    RenderOptions plotted = options;
    plotted.outputFolder = options.plotPath;
    plotted.outputExtension = "png";
    return batchOutputName(plotted, input);
}

} // namespace Render
