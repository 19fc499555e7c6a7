// SPDX-License-Identifier: ISC
// OutputFormat: which container and encoding the output gets, decided before
// anything is written.
#pragma once

#include "MediaOutput.hpp"

#include <sndfile.h>

#include <cstdint>
#include <string>

namespace Render {

// The container libsndfile writes for a file name's extension (its own format
// table, plus the names it lacks: .ogg, .opus, .mp3, .aif), or 0 when the
// extension names none.
int containerForName(const std::string& path);

// The container an OUTPUT named by the user gets: 0 (the input's) for a name
// without an extension, or for one FFmpeg writes (mediaMuxerFor); an
// extension that names no container either writes is refused, with the ones
// libsndfile writes.
bool containerForOutput(const std::string& path, int& container, std::string& error);


struct FormatChoice {
    int format = 0;        // SF_FORMAT_* container | encoding
    bool clips = false;    // an integer encoding: samples beyond full scale are clipped
    std::string note;      // a change the user should hear of (the 4 GiB limit), or empty
    bool mayGrow = false;  // a WAV file of unknown length: RF64 if it passes 4 GiB, where it can seek
    double quality = -1.0; // 0..1: VBR quality or FLAC compression level; below 0: libsndfile's default
    MediaChoice media;     // a container FFmpeg writes (media.muxer set): format is then unused
};

// container: from containerForName, or 0 to keep the input's. encoding: "" for
// the input's own where the container allows it (16-bit stays 16-bit, float
// float; a lossy input's decodes to float), else float, else the container's
// usual one; or float, double, pcm16, pcm24, pcm32.
// frames: the input's length, or -1 when unknown (a stream).
bool chooseOutputFormat(int container, const SF_INFO& input, int channels, const std::string& encoding,
                        int64_t frames, FormatChoice& choice, std::string& error);

// Bytes of sample data the output holds: frames * channels * bytes per sample.
uint64_t dataBytes(int format, int channels, int64_t frames);

// True when a file of this format holding these bytes of samples passes its container's limit.
bool passesContainerLimit(int format, uint64_t bytes);

// An encoding of integers (PCM, FLAC, A-law, ADPCM...): samples beyond full scale are clipped.
bool isIntegerEncoding(int format);

// The bits a sample of this encoding carries, for a lossless encoder to keep:
// 16 for 8-bit, A-law and µ-law, 24, 32 for 32-bit and float; 0 for a lossy
// or compressed encoding.
int sampleDepth(int format);

// A lossy encoding (Vorbis, Opus, MPEG): what decodes is not what was encoded.
bool isLossy(int format);
bool isLossy(const FormatChoice& choice);

// What libsndfile names a container, for messages ("WAV", "FLAC").
std::string containerName(int format);

} // namespace Render
