/*
 * Makes a missing output folder and tries to remove it again on destruction. fMade is set only
 * after a successful mkdir, so a folder that was there before is left alone.
 */
#include "OutputFolder.hpp"

#include "Cleanup.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Render {

OutputFolder::~OutputFolder()
{
    if (!fMade.empty()) {
        registerMadeFolder("");
        ::rmdir(fMade.c_str()); // fails, as it should, once a file is in it
    }
}

bool OutputFolder::prepare(const std::string& folder, std::string& error)
{
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return true;
        error = "-o " + folder + " is not a folder";
        return false;
    }
    // A missing parent also gives ENOENT; it passes here, and mkdir then reports it.
    if (errno != ENOENT) {
        error = "-o " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (::mkdir(folder.c_str(), 0777) != 0) {
        error = "cannot make the folder -o " + folder + ": " + std::strerror(errno);
        return false;
    }
    fMade = folder;
    registerMadeFolder(folder);
    return true;
}

} // namespace Render
