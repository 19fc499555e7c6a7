// SPDX-License-Identifier: ISC
// Preloaded into quietan-render by a test: standard input fails with EIO
// after QUIETAN_EIO_AFTER bytes, as a failing disk or a broken device does.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace {
long long gRead = 0;
}

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t size)
{
    using Read = ssize_t (*)(int, void*, size_t);
    static const Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    const char* const after = getenv("QUIETAN_EIO_AFTER");
    if (fd == 0 && after != nullptr && gRead >= std::atoll(after)) {
        errno = EIO;
        return -1;
    }
    const ssize_t n = real(fd, buffer, size);
    if (fd == 0 && n > 0)
        gRead += n;
    return n;
}
