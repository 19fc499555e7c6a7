// SPDX-License-Identifier: ISC
// WrittenSamples: float samples made into what an integer encoding stores,
// as libsndfile's clipping conversion stores them, so that the figures of an
// output are those of the file and not of the signal before it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Render {

class WrittenSamples
{
public:
    // The PCM encodings (8, 16, 24 and 32 bits, in any container, FLAC's too)
    // are exact; float keeps every sample as it is. Other integer encodings
    // (A-law, mu-law, ADPCM) are not modelled: exact() is false for them.
    // format: the output's container and encoding.
    explicit WrittenSamples(int format);

    // The samples in place as they will read back from the file: on the
    // encoding's integer grid, clipped at full scale. Returns how many lay
    // beyond full scale. Writing the results gives the same integers.
    uint64_t apply(float* samples, size_t count) const;

    // The samples written are the samples measured.
    bool exact() const { return fBits != 0 || !fInteger; }
    int bits() const { return fBits; }

private:
    bool fInteger = false;
    bool fFlac = false;  // FLAC converts on its own grid
    int fBits = 0; // 0: not a PCM encoding
};

} // namespace Render
