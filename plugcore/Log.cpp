// SPDX-License-Identifier: ISC
#include "Log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PlugCore {

namespace {

constexpr const char* kCaptureVariable = "PLUGCORE_CAPTURE_CONSOLE_OUTPUT";
constexpr const char* kLinePrefix = "[plugcore] ";

// The capture files sit at fixed names in a folder every user can write, so a
// planted file or link must never make us append to something else: the file
// is opened without following links and used only when it is a regular file
// of our own.
FILE* openCaptureFile(const char* path) noexcept
{
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;

    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        return nullptr;
    }
    FILE* const file = ::fdopen(fd, "a");
    if (file == nullptr)
        ::close(fd);
    return file;
}

FILE* chooseStream(const char* capturePath) noexcept
{
    if (std::getenv(kCaptureVariable) == nullptr)
        return stderr;
    FILE* const file = openCaptureFile(capturePath);
    return file != nullptr ? file : stderr;
}

// Each channel chooses its stream once, at its first line (thread-safe static init).
FILE* plainStream() noexcept
{
    static FILE* const stream = chooseStream("/tmp/plugcore.stderr.log");
    return stream;
}

FILE* warningStream() noexcept
{
    static FILE* const stream = chooseStream("/tmp/plugcore.stderr2.log");
    return stream;
}

void writeLine(FILE* stream, bool flush, const char* format, va_list args) noexcept
{
    std::fputs(kLinePrefix, stream);
    std::vfprintf(stream, format, args);
    std::fputc('\n', stream);
    if (flush)
        std::fflush(stream);
}

} // namespace

void logPlain(const char* format, ...) noexcept
{
    FILE* const stream = plainStream();
    va_list args;
    va_start(args, format);
    writeLine(stream, stream != stderr, format, args);
    va_end(args);
}

void logWarning(const char* format, ...) noexcept
{
    FILE* const stream = warningStream();
    va_list args;
    va_start(args, format);
    writeLine(stream, true, format, args);
    va_end(args);
}

void reportAssertion(const char* condition, const char* file, int line) noexcept
{
    logWarning("assertion failure: \"%s\" in file %s, line %i", condition, file, line);
}

void reportAssertionWithMessage(const char* message, const char* condition, const char* file, int line) noexcept
{
    logWarning("assertion failure: %s, condition \"%s\" in file %s, line %i", message, condition, file, line);
}

} // namespace PlugCore
