// SPDX-License-Identifier: ISC
// FileWriter: one file the run writes. A regular file is written to a
// temporary file beside its target, made durable, and renamed into place
// only when complete; a device or FIFO is written directly.
#pragma once

#include "RenderPlan.hpp"

#include <functional>
#include <string>
#include <vector>

namespace Render {

class FileWriter
{
public:
    FileWriter() = default;
    ~FileWriter(); // a temporary file not put in place is removed
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Creates the temporary file (or opens the stream) for the destination.
    bool open(const Destination& destination, std::string& error);
    int fd() const { return fFd; }
    const Destination& destination() const { return fDestination; }
    // A temporary file beside the target, renamed into place at the end.
    bool replaces() const { return !fTemporary.empty(); }
    // The name the data goes to until it is put in place: the temporary file, or the stream.
    const std::string& writingPath() const { return fTemporary.empty() ? fDestination.path : fTemporary; }

    bool writeAll(const void* data, size_t size, std::string& error);
    // Starts writing what is already in the file to the disk, without waiting,
    // so that the fsync of seal has little left to do.
    void startWriteback();
    // The file is complete: fsync and close (a stream is only closed). It
    // stays under its temporary name until put in place.
    bool seal(std::string& error);
    // seal, then put in place alone.
    bool commit(std::string& error);

    // Puts sealed files in place together (streams have nothing to put), then
    // makes their folders durable. settle: the run's outcome is decided.
    // then: called once all are in place, before a signal can end the run.
    // A target that may not be replaced and appeared since the plan fails
    // them all: those before it that replaced nothing are taken back
    // (appeared() says which).
    static bool placeTogether(const std::vector<FileWriter*>& writers, bool settle, std::string& error,
                              const std::function<void()>& then = {});
    // The target appeared while this file was written: it was not put in place.
    bool appeared() const { return fAppeared; }

    // The name of the temporary file for a target: hidden, beside it, and
    // within the longest name a folder takes, whatever the target's length.
    static std::string temporaryPattern(const std::string& target);

    // Removes the temporary files a killed run left beside these targets of
    // one folder: each is locked while its writer lives, so one that can be
    // locked has no writer any more (SIGKILL, a crash, a reboot).
    static void removeStale(const std::string& folder, const std::vector<std::string>& targets);

private:
    Destination fDestination;
    std::string fTemporary;
    int fFd = -1;
    int fCleanupSlot = -1;
    bool fSealed = false;
    bool fAppeared = false;
    off_t fWrittenBack = 0;
};

} // namespace Render
