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

class InputFile
{
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool open(const std::string& path, std::string& error);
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
    // Finishes the file, reads it back, and puts it in place.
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
    uint64_t fClipped = 0;
    std::string fDroppedTags;
};

} // namespace Render
