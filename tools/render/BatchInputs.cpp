// SPDX-License-Identifier: ISC
#include "BatchInputs.hpp"

#include "OutputFormat.hpp"
#include "RenderPlan.hpp"

#include <algorithm>
#include <cerrno>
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
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') // hidden, and . and ..
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name, below = relative.empty() ? name : relative + "/" + name;
        if (::stat(path.c_str(), &info) != 0)
            continue; // a link to nothing
        if (S_ISDIR(info.st_mode)) {
            if (!walk(path, below, visited, found, error))
                return false;
        } else if (S_ISREG(info.st_mode) &&
                   (containerForName(name) != 0 || !mediaMuxerFor(name).empty())) {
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
    for (int c; (c = std::fgetc(list)) != EOF;) {
        if (c != separator) {
            line += char(c);
            continue;
        }
        if (!line.empty() && line.back() == '\r' && !options.nullSeparated)
            line.pop_back();
        if (!line.empty())
            keep(line);
        line.clear();
    }
    if (!line.empty())
        keep(line);
    const bool failed = std::ferror(list) != 0;
    if (list != stdin)
        std::fclose(list);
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

bool expandInputs(const RenderOptions& options, PathList& inputs, std::string& error)
{
    inputs = PathList();
    for (const std::string& path : options.inputs) {
        if (!addPath(options, path, nameStart(path), inputs, error))
            return false;
    }
    if (!options.filesFrom.empty() && !addList(options, inputs, error))
        return false;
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
