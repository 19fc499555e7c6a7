// SPDX-License-Identifier: ISC
// LogFile: a batch's --log, a path checked as the others are, then appended
// to a whole line at a time.
#pragma once

#include "PathList.hpp"
#include "RenderOptions.hpp"

#include <mutex>
#include <string>

namespace Render {

class LogFile
{
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Before anything is read or written: --log is none of the inputs, the
    // outputs (skipped or not), the plots or the report, by identity where
    // one exists and by its resolved path where not, and a file that exists
    // is a log already: empty, or beginning with "{" as every line does.
    static bool check(const RenderOptions& options, const PathList& inputs, std::string& error);

    // Opens it for appending (made if missing).
    bool open(const std::string& path, std::string& error);
    bool isOpen() const { return fFd >= 0; }

    // One line, in one write on a descriptor opened for appending, so that
    // processes on one host may share the file; a write the system cuts
    // short is completed. False, with error naming the log, when the line
    // could not be written whole.
    bool append(const std::string& line, std::string& error);

private:
    std::mutex fLock;
    std::string fPath;
    int fFd = -1;
};

} // namespace Render
