#include "AudioFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Render {

namespace {

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool createTemporaryBeside(const std::string& path, std::string& temporary, int& fd, std::string& error)
{
    const std::string folder = folderOf(path);
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0) {
        error = "output folder " + folder + " does not exist";
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = folder + " is not a folder";
        return false;
    }
    temporary = folder + "/." + baseOf(path) + ".XXXXXX";
    fd = ::mkstemp(&temporary[0]);
    if (fd < 0) {
        error = "cannot write to output folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    // The finished file gets the permissions of any new file, not mkstemp's 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return true;
}

namespace {

int subtypeFor(const std::string& format)
{
    if (format == "double")
        return SF_FORMAT_DOUBLE;
    if (format == "pcm16")
        return SF_FORMAT_PCM_16;
    if (format == "pcm24")
        return SF_FORMAT_PCM_24;
    if (format == "pcm32")
        return SF_FORMAT_PCM_32;
    return SF_FORMAT_FLOAT;
}

} // namespace

InputFile::~InputFile()
{
    if (fFile != nullptr)
        sf_close(fFile);
}

bool InputFile::open(const std::string& path, std::string& error)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        error = "cannot open input " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        error = "input " + path + " is a folder, not an audio file";
        return false;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        error = "cannot read input " + path + ": " + std::strerror(errno);
        return false;
    }
    fFile = sf_open(path.c_str(), SFM_READ, &fInfo);
    if (fFile == nullptr) {
        error = "input " + path + " is not an audio file that can be read (" + sf_strerror(nullptr) + ")";
        return false;
    }
    return true;
}

sf_count_t InputFile::read(float* interleaved, sf_count_t frames)
{
    return sf_readf_float(fFile, interleaved, frames);
}

OutputFile::~OutputFile()
{
    if (fFile != nullptr)
        sf_close(fFile);
    if (!fTemporary.empty())
        ::unlink(fTemporary.c_str());
}

bool OutputFile::open(const std::string& path, const SF_INFO& input, int channels, const std::string& format,
                      std::string& error)
{
    SF_INFO info = {};
    info.samplerate = input.samplerate;
    info.channels = channels;
    const int container = input.format & SF_FORMAT_TYPEMASK;
    info.format = container | subtypeFor(format);
    if (!sf_format_check(&info)) {
        if (!format.empty()) {
            error = "the output container does not take --format " + format;
            return false;
        }
        // Float is not possible here (FLAC, Ogg, ...): keep the input's own encoding.
        info.format = container | (input.format & SF_FORMAT_SUBMASK);
        if (!sf_format_check(&info)) {
            error = "cannot write this kind of file";
            return false;
        }
    }

    int fd = -1;
    if (!createTemporaryBeside(path, fTemporary, fd, error)) {
        fTemporary.clear();
        return false;
    }
    fTarget = path;
    fFile = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (fFile == nullptr) {
        error = std::string("cannot write output: ") + sf_strerror(nullptr);
        return false;
    }
    return true;
}

bool OutputFile::write(const float* interleaved, sf_count_t frames, std::string& error)
{
    if (sf_writef_float(fFile, interleaved, frames) != frames) {
        error = "cannot write output " + fTarget + ": " + sf_strerror(fFile);
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string& error)
{
    const int status = sf_close(fFile);
    fFile = nullptr;
    if (status != 0) {
        error = "cannot finish output " + fTarget + ": " + sf_error_number(status);
        return false;
    }
    if (::rename(fTemporary.c_str(), fTarget.c_str()) != 0) {
        error = "cannot write output " + fTarget + ": " + std::strerror(errno);
        return false;
    }
    fTemporary.clear();
    return true;
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat first, second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool writeTextFile(const std::string& path, const std::string& text, std::string& error)
{
    std::string temporary;
    int fd = -1;
    if (!createTemporaryBeside(path, temporary, fd, error))
        return false;
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n <= 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace Render
