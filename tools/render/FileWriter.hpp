// SPDX-License-Identifier: ISC
// FileWriter: one file the run writes. A regular file is written to a
// temporary file beside its target, made durable and renamed into place
// only when complete; a device or FIFO is written directly.
#pragma once

#include "RenderPlan.hpp"

#include <string>

namespace Render {

class FileWriter
{
public:
    FileWriter() = default;
    ~FileWriter(); // an unfinished temporary file is removed
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Creates the temporary file (or opens the stream) for the destination.
    bool open(const Destination& destination, std::string& error);
    int fd() const { return fFd; }
    const Destination& destination() const { return fDestination; }
    // The name the data goes to until commit: the temporary file, or the stream.
    const std::string& writingPath() const { return fTemporary.empty() ? fDestination.path : fTemporary; }

    bool writeAll(const void* data, size_t size, std::string& error);
    // Starts writing what is already in the file to the disk, without waiting,
    // so that the fsync of commit has little left to do.
    void startWriteback();
    // fsync, rename into place, fsync the folder; a stream is only closed.
    bool commit(std::string& error);

private:
    Destination fDestination;
    std::string fTemporary;
    int fFd = -1;
    int fCleanupSlot = -1;
    off_t fWrittenBack = 0;
};

} // namespace Render
