// SPDX-License-Identifier: ISC
// The sample encodings --format chooses: one table for the help, the parser,
// its errors and the output's format.
#pragma once

#include <sndfile.h>

#include <string>

namespace Render {

struct Encoding {
    const char* name;  // as --format takes it
    int format;        // SF_FORMAT_* encoding
    int bytes;         // a sample's size in the file
    bool integer;      // samples beyond full scale are clipped
};

constexpr Encoding kEncodings[] = {
    { "float", SF_FORMAT_FLOAT, 4, false }, { "double", SF_FORMAT_DOUBLE, 8, false },
    { "pcm16", SF_FORMAT_PCM_16, 2, true }, { "pcm24", SF_FORMAT_PCM_24, 3, true },
    { "pcm32", SF_FORMAT_PCM_32, 4, true },
};

// The encoding --format names, or null.
inline const Encoding* encodingNamed(const std::string& name)
{
    for (const Encoding& encoding : kEncodings) {
        if (name == encoding.name)
            return &encoding;
    }
    return nullptr;
}

// "float, double, pcm16, pcm24, pcm32"
inline std::string encodingNames()
{
    std::string names;
    for (const Encoding& encoding : kEncodings)
        names += (names.empty() ? "" : ", ") + std::string(encoding.name);
    return names;
}

} // namespace Render
