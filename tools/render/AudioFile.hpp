// SPDX-License-Identifier: ISC
// Reading the input and writing the output through libsndfile.
#pragma once

#include "FileWriter.hpp"
#include "OutputFormat.hpp"

#include <sndfile.h>

#include <cstdint>
#include <string>

namespace Render {

// libsndfile's own message for a failure on file, never "No Error".
std::string sndfileError(SNDFILE* file);

// Copies standard input into a new temporary file (removed on every way out,
// by the caller's Spool), so that a stream can be read more than once.
class Spool
{
public:
    ~Spool();
    bool fill(std::string& error);
    const std::string& path() const { return fPath; }

private:
    std::string fPath;
    int fCleanupSlot = -1;
};

class InputFile
{
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // path "-" reads standard input, as a stream; fromStream: a file that
    // holds a stream (a spooled standard input), whose header may not tell its length.
    bool open(const std::string& path, std::string& error, bool fromStream = false);
    // Back to the first frame, for another pass (not on a stream).
    bool rewind(std::string& error);
    bool seekable() const { return fInfo.seekable != 0 && !fStream; }
    const SF_INFO& info() const { return fInfo; }
    SNDFILE* handle() const { return fFile; }
    // The length the file declares, or -1 where it declares none that can be
    // trusted (a stream, a FLAC file without a total).
    int64_t declaredFrames() const { return fDeclared; }
    // Interleaved frames; returns the number read (0 at the end or on an error).
    sf_count_t read(float* interleaved, sf_count_t frames);
    uint64_t framesRead() const { return fRead; }
    // After the last read: a decoder error, or fewer frames than declared, is an error.
    bool finish(std::string& error);

private:
    std::string fPath;
    bool fStream = false;
    SNDFILE* fFile = nullptr;
    SF_INFO fInfo = {};
    int64_t fDeclared = -1;
    uint64_t fRead = 0;
};

class OutputFile
{
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens libsndfile on the writer's file; the input's tags are copied.
    bool open(FileWriter& writer, const FormatChoice& choice, const SF_INFO& input, int channels,
              SNDFILE* tagsFrom, std::string& error);
    bool write(const float* interleaved, sf_count_t frames, std::string& error);
    // Finishes the file and reads it back; it can then be read at the
    // writer's writingPath() before it is put in place.
    bool finish(std::string& error);
    // Finishes the file (unless finished) and puts it in place.
    bool commit(std::string& error);

    // Samples beyond full scale clipped on the way into an integer encoding.
    uint64_t clipped() const { return fClipped; }
    bool clips() const { return fChoice.clips; }
    int format() const { return fInfo.format; }
    // A tag the container could not take, or empty.
    const std::string& droppedTags() const { return fDroppedTags; }

private:
    FileWriter* fWriter = nullptr;
    SNDFILE* fFile = nullptr;
    SF_INFO fInfo = {};
    FormatChoice fChoice;
    uint64_t fWritten = 0;
    uint64_t fSinceWriteback = 0;
    uint64_t fClipped = 0;
    std::string fDroppedTags;
};

} // namespace Render
