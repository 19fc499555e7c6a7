// Reading the input and writing the output through libsndfile. The output is
// written to a temporary file beside its target and renamed into place only
// when complete, so a failed run never leaves a partial or corrupt file.
#pragma once

#include <sndfile.h>

#include <string>

namespace Render {

class InputFile
{
public:
    ~InputFile();
    bool open(const std::string& path, std::string& error);
    const SF_INFO& info() const { return fInfo; }
    // Interleaved frames; returns the number read (0 at the end).
    sf_count_t read(float* interleaved, sf_count_t frames);

private:
    SNDFILE* fFile = nullptr;
    SF_INFO fInfo = {};
};

class OutputFile
{
public:
    ~OutputFile(); // an unfinished output is removed
    // format: "" for 32-bit float where the container allows it, else
    // float, double, pcm16, pcm24 or pcm32.
    bool open(const std::string& path, const SF_INFO& input, int channels, const std::string& format,
              std::string& error);
    bool write(const float* interleaved, sf_count_t frames, std::string& error);
    // Closes and renames into place.
    bool commit(std::string& error);

private:
    SNDFILE* fFile = nullptr;
    std::string fTarget;
    std::string fTemporary;
};

// A new empty file beside path (same folder, hidden name), with the
// permissions of any new file; on success its name and an open descriptor.
bool createTemporaryBeside(const std::string& path, std::string& temporary, int& fd, std::string& error);

// True when both paths name one existing file.
bool sameFile(const std::string& a, const std::string& b);

// Writes text to path through a temporary file and a rename.
bool writeTextFile(const std::string& path, const std::string& text, std::string& error);

} // namespace Render
