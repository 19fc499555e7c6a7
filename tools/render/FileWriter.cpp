// SPDX-License-Identifier: ISC
#include "FileWriter.hpp"

#include "Cleanup.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unordered_set>
#include <sys/stat.h>
#include <unistd.h>

namespace Render {

namespace {

// Words for the errno of the call that just failed, so it must run before another system call can
// overwrite errno.
std::string reason()
{
    return std::strerror(errno);
}

// The longest base a name ".BASE.XXXXXX" keeps within NAME_MAX, cut where a
// UTF-8 character starts so that what is left still reads.
std::string shortened(const std::string& base)
{
    // The 8 bytes are the leading dot, the dot after the base and the six random characters: with
    // a NAME_MAX of 255 the base may take 247.
    const size_t room = NAME_MAX - 8;
    if (base.size() <= room)
        return base;
    // base[end] is the first byte dropped. While it is a continuation byte the cut would split a
    // character, so end moves back to that character's lead byte and the whole character goes.
    size_t end = room;
    while (end > 0 && (static_cast<unsigned char>(base[end]) & 0xC0) == 0x80)
        --end;
    return base.substr(0, end);
}

} // namespace

// For take.wav the last part is ".take.wav.XXXXXX". removeStale takes this shape apart again and
// createTemporary fills in the last six characters, so the three must change together.
std::string FileWriter::temporaryPattern(const std::string& target)
{
    return folderOf(target) + "/." + shortened(baseOf(target)) + ".XXXXXX";
}

void FileWriter::removeStale(const std::string& folder, const std::vector<std::string>& targets)
{
    // Shortened just as temporaryPattern does it, or the leftovers of a target with a very long
    // name would never match.
    std::unordered_set<std::string> bases;
    for (const std::string& target : targets)
        bases.insert(shortened(baseOf(target)));
    DIR* const dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        // ".BASE.XXXXXX", of a base of these targets.
        const std::string name = entry->d_name;
        // Nine is the shortest possible name: two dots, six random characters and a base of one.
        // For ".a.wav.Ab12Cd", 13 long, the second dot is at index 6 and the base is the 5
        // characters from index 1, "a.wav".
        if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.' ||
            bases.count(name.substr(1, name.size() - 8)) == 0)
            continue;
        const std::string path = folder + "/" + name;
        // O_NONBLOCK keeps a FIFO that happens to have such a name from blocking the open, and
        // O_NOFOLLOW refuses a symbolic link.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info;
        if (fd < 0)
            continue;
        // The lock is tried without waiting: a writer still alive holds it, the attempt fails and
        // its file stays.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(dir);
}

FileWriter::~FileWriter()
{
    if (fFd >= 0)
        ::close(fFd);
    // Removed first, forgotten second: a signal between the two still finds the slot registered,
    // and unlinking a missing file does no harm. The other way round the file could be left
    // behind.
    if (!fTemporary.empty()) {
        ::unlink(fTemporary.c_str());
        forgetTemporary(fCleanupSlot);
    }
}

bool FileWriter::open(const Destination& destination, std::string& error)
{
    fDestination = destination;
    if (destination.standardOutput) {
        // A duplicate numbered 3 or higher, so that closing fFd later leaves descriptor 1 itself
        // open.
        fFd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (fFd < 0) {
            error = "cannot write to standard output: " + reason();
            return false;
        }
        return true;
    }
    if (destination.stream) {
        // No O_CREAT: a stream's path must already exist.
        fFd = ::open(destination.path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fFd < 0) {
            error = "cannot open " + destination.given + " for writing: " + reason();
            return false;
        }
        return true;
    }

    if (!makeFoldersFor(destination, error))
        return false;
    std::string temporary = temporaryPattern(destination.path);
    fFd = createTemporary(temporary, fCleanupSlot);
    // fTemporary is still empty here, so after a failure replaces() is false and the destructor
    // has nothing to remove.
    if (fFd < 0) {
        error = "cannot write to folder " + folderOf(destination.path) + ": " + reason();
        return false;
    }
    // Locked from its making for as long as this writer lives: a later run
    // then knows a temporary file that is not locked for one a killed run left.
    fTemporary = temporary;
    // A replaced file keeps its permission bits; a new one gets those of any new file.
    mode_t mode = destination.mode & 07777;
    if (!destination.exists) {
        // The mask can only be read by setting another, so it is put back at once. A mask of 022
        // gives a new file 0644.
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
    // write may take only part of the data, so the loop goes on from the first byte not yet taken.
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
    // Only what was added since the last call is started: with 1000 bytes started before and the
    // end now at 1500, the range is 500 bytes from 1000.
    const off_t end = ::lseek(fFd, 0, SEEK_END);
    if (end > fWrittenBack) {
        ::sync_file_range(fFd, fWrittenBack, end - fWrittenBack, SYNC_FILE_RANGE_WRITE);
        fWrittenBack = end;
    }
}

bool FileWriter::seal(std::string& error)
{
    // commit may follow an earlier seal; a stream's descriptor is already closed by then and must
    // not be closed again.
    if (fSealed)
        return true;
    // Durable before it gets the final name. A temporary file stays open,
    // and so locked, until it is put in place.
    if (fDestination.stream) {
        const bool closed = ::close(fFd) == 0;
        // Cleared even when close failed, so that the destructor does not close the same number a
        // second time.
        fFd = -1;
        if (!closed) {
            error = "cannot finish " + fDestination.given + ": " + reason();
            return false;
        }
    } else if (::fsync(fFd) != 0) {
        error = "cannot finish " + fDestination.given + ": " + reason();
        return false;
    }
    fSealed = true;
    return true;
}

bool FileWriter::commit(std::string& error)
{
    // settle is false: after this file is in place a signal can still stop the run.
    return seal(error) && placeTogether({ this }, false, error);
}

bool FileWriter::placeTogether(const std::vector<FileWriter*>& writers, bool settle, std::string& error,
                               const std::function<void()>& then)
{
    std::vector<Placement> files;
    // Runs parallel to files, leaving out streams, so that the index placeTemporaries reports as
    // failed finds its writer.
    std::vector<FileWriter*> placing;
    for (FileWriter* writer : writers) {
        if (writer->replaces()) {
            files.push_back({ writer->fCleanupSlot, writer->fTemporary, writer->fDestination.path,
                              writer->fDestination.mayReplace });
            placing.push_back(writer);
        }
    }
    size_t failed = 0;
    const bool placed = placeTemporaries(files, settle, error, failed, then);
    // errno is still the one placeTemporaries set; it has to be read before the lstat calls below.
    if (!placed && errno == EEXIST) {
        const Destination& d = placing[failed]->fDestination;
        placing[failed]->fAppeared = true;
        error = d.label + " " + d.given + " appeared while it was being leveled";
    }
    for (FileWriter* writer : writers) {
        if (!writer->replaces())
            continue;
        struct stat info;
        // After a failure, a temporary name that is gone means the file could not be taken back
        // and stays at its target, so the writer lets go of it. One still under its temporary name
        // keeps its slot, lock and descriptor, and the destructor removes it.
        if (placed || ::lstat(writer->fTemporary.c_str(), &info) != 0) {
            writer->fTemporary.clear(); // it has its final name
            writer->fCleanupSlot = -1;
            if (writer->fFd >= 0)
                ::close(writer->fFd);
            writer->fFd = -1;
        }
    }
    if (!placed)
        return false;
    // The names durable too.
    for (const FileWriter* writer : writers) {
        if (writer->fDestination.stream)
            continue;
        // A rename is kept in the folder, which the fsync of the file does not cover. A failure
        // here does not change the result, as the files are already in place.
        const int folder = ::open(folderOf(writer->fDestination.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    return true;
}

} // namespace Render
