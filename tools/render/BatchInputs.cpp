// SPDX-License-Identifier: ISC
#include "BatchInputs.hpp"

#include "OutputFormat.hpp"
#include "RenderPlan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <set>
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

using Visited = std::set<std::pair<dev_t, ino_t>>;

// The audio files below folder, in sorted order; relative grows with the walk.
bool walk(const std::string& folder, const std::string& relative, Visited& visited, std::vector<BatchInput>& found,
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
        } else if (S_ISREG(info.st_mode) && containerForName(name) != 0) {
            found.push_back({ path, below });
        }
    }
    return true;
}

bool readList(const RenderOptions& options, std::vector<std::string>& lines, std::string& error)
{
    FILE* const list = options.filesFrom == "-" ? stdin : std::fopen(options.filesFrom.c_str(), "rb");
    if (list == nullptr) {
        error = "cannot read --files-from " + options.filesFrom + ": " + std::strerror(errno);
        return false;
    }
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
            lines.push_back(line);
        line.clear();
    }
    if (!line.empty())
        lines.push_back(line);
    const bool failed = std::ferror(list) != 0;
    if (list != stdin)
        std::fclose(list);
    if (failed) {
        error = "cannot read --files-from " + options.filesFrom;
        return false;
    }
    return true;
}

// Each path below the longest folder all of them lie in: a/b/x.wav and
// a/c/y.wav give b/x.wav and c/y.wav; paths in no common folder stay as they are.
std::vector<std::string> belowCommonFolder(const std::vector<std::string>& paths)
{
    size_t common = std::string::npos; // bytes of the common folder, its slash included
    for (const std::string& path : paths) {
        const size_t folder = path.rfind('/');
        const size_t length = folder == std::string::npos ? 0 : folder + 1;
        if (common == std::string::npos) {
            common = length;
            continue;
        }
        size_t same = 0;
        while (same < common && same < length && paths[0][same] == path[same])
            ++same;
        while (same > 0 && path[same - 1] != '/') // back to a whole folder
            --same;
        common = same;
    }
    std::vector<std::string> below;
    for (const std::string& path : paths)
        below.push_back(common == std::string::npos ? path : path.substr(common));
    return below;
}

bool addPath(const RenderOptions& options, const std::string& path, const std::string& relative,
             std::vector<BatchInput>& inputs, std::string& error)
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
    inputs.push_back({ path, relative });
    return true;
}

} // namespace

bool expandInputs(const RenderOptions& options, std::vector<BatchInput>& inputs, std::string& error)
{
    inputs.clear();
    for (const std::string& path : options.inputs) {
        if (!addPath(options, path, baseOf(path), inputs, error))
            return false;
    }
    if (!options.filesFrom.empty()) {
        std::vector<std::string> lines;
        if (!readList(options, lines, error))
            return false;
        for (std::string& line : lines)
            line = withoutDotSlash(line);
        const std::vector<std::string> below = belowCommonFolder(lines);
        for (size_t i = 0; i < lines.size(); ++i) {
            // A name that climbs out (..) or starts at the root keeps only its name.
            const bool inside = !below[i].empty() && below[i][0] != '/' && below[i].find("..") == std::string::npos;
            if (!addPath(options, lines[i], inside ? below[i] : baseOf(lines[i]), inputs, error))
                return false;
        }
    }
    if (options.shardCount > 1) {
        std::sort(inputs.begin(), inputs.end(),
                  [](const BatchInput& a, const BatchInput& b) { return a.path < b.path; });
        std::vector<BatchInput> shard;
        for (size_t i = options.shardIndex - 1; i < inputs.size(); i += options.shardCount)
            shard.push_back(std::move(inputs[i]));
        inputs = std::move(shard);
    }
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
