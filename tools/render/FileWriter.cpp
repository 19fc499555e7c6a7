// SPDX-License-Identifier: ISC
#include "FileWriter.hpp"

#include "Cleanup.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Render {

namespace {

std::string reason()
{
    return std::strerror(errno);
}

} // namespace

FileWriter::~FileWriter()
{
    if (fFd >= 0)
        ::close(fFd);
    if (!fTemporary.empty())
        ::unlink(fTemporary.c_str());
    forgetTemporary(fCleanupSlot);
}

bool FileWriter::open(const Destination& destination, std::string& error)
{
    fDestination = destination;
    if (destination.standardOutput) {
        fFd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (fFd < 0) {
            error = "cannot write to standard output: " + reason();
            return false;
        }
        return true;
    }
    if (destination.stream) {
        fFd = ::open(destination.path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fFd < 0) {
            error = "cannot open " + destination.given + " for writing: " + reason();
            return false;
        }
        return true;
    }

    const std::string folder = folderOf(destination.path);
    std::string temporary = folder + "/." + baseOf(destination.path) + ".XXXXXX";
    const SignalsHeld held;
    fFd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fFd < 0) {
        error = "cannot write to folder " + folder + ": " + reason();
        return false;
    }
    fTemporary = temporary;
    fCleanupSlot = rememberTemporary(fTemporary);
    // A replaced file keeps its permission bits; a new one gets those of any new file.
    mode_t mode = destination.mode & 07777;
    if (!destination.exists) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fFd, mode);
    return true;
}

bool FileWriter::writeAll(const void* data, size_t size, std::string& error)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fFd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = "cannot write " + fDestination.given + ": " + reason();
            return false;
        }
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

void FileWriter::startWriteback()
{
    if (fFd < 0 || fDestination.stream)
        return;
    const off_t end = ::lseek(fFd, 0, SEEK_END);
    if (end > fWrittenBack) {
        ::sync_file_range(fFd, fWrittenBack, end - fWrittenBack, SYNC_FILE_RANGE_WRITE);
        fWrittenBack = end;
    }
}

bool FileWriter::commit(std::string& error)
{
    if (fDestination.stream) {
        const int status = ::close(fFd);
        fFd = -1;
        if (status != 0) {
            error = "cannot finish " + fDestination.given + ": " + reason();
            return false;
        }
        return true;
    }
    // Durable before it gets the final name, and the name durable after.
    if (::fsync(fFd) != 0 || ::close(fFd) != 0) {
        fFd = -1;
        error = "cannot finish " + fDestination.given + ": " + reason();
        return false;
    }
    fFd = -1;
    if (::rename(fTemporary.c_str(), fDestination.path.c_str()) != 0) {
        error = "cannot write " + fDestination.given + ": " + reason();
        return false;
    }
    fTemporary.clear();
    forgetTemporary(fCleanupSlot);
    fCleanupSlot = -1;
    const int folder = ::open(folderOf(fDestination.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

} // namespace Render
