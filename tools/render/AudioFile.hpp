// SPDX-License-Identifier: ISC
// Reading the input and writing the output through libsndfile.
#pragma once

#include "FileWriter.hpp"
#include "MediaInput.hpp"
#include "OutputFormat.hpp"
#include "WrittenSamples.hpp"

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace Render {

// libsndfile's own message for a failure on file, never "No Error".
std::string sndfileError(SNDFILE* file);

// The longest path libsndfile opens by name, in bytes.
constexpr size_t kLongestSndfilePath = 1024;

// Standard input kept in a file of its own, so that a stream can be read
// more than once or by a decoder that seeks. The file has no name (or loses
// it at once): not even SIGKILL leaves it behind.
class Spool
{
public:
    ~Spool();
    bool fill(std::string& error);
    int fd() const { return fFd; }

private:
    int fFd = -1;
};

// How an input that declares more audio than it holds is taken.
enum class ShortInput { refuse, accept };

class InputFile
{
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // path "-" reads standard input, as a stream (FLAC, RF64, CAF and MPEG
    // audio, which libsndfile does not read right from a pipe, are kept in a
    // spool first). A file whose header declares
    // more audio than it holds is refused unless short says accept.
    bool open(const std::string& path, std::string& error, ShortInput shortInput = ShortInput::refuse);
    // A file libsndfile does not read is decoded through FFmpeg's libraries:
    // its audio stream audioStream (counted from 0 over the audio streams),
    // or -1 for its default one. Before open.
    void chooseStream(int audioStream) { fAudioStream = audioStream; }
    // The file as FFmpeg reads it, or null for libsndfile's.
    const MediaInput* media() const { return fMedia.get(); }
    // A spooled stream, by its descriptor; its header may not tell its length.
    bool openSpool(const Spool& spool, std::string& error);
    // Back to the first frame, for another pass (not on a stream).
    bool rewind(std::string& error);
    bool seekable() const { return fInfo.seekable != 0 && !fStream; }
    const SF_INFO& info() const { return fInfo; }
    SNDFILE* handle() const { return fFile; }
    // The length the file declares, or -1 where it declares none that can be
    // trusted (a stream, a FLAC file without a total). With accept, what it
    // holds, and headerFrames() what its header declares.
    int64_t declaredFrames() const { return fDeclared; }
    int64_t headerFrames() const { return fHeaderFrames; }
    // Something the user should hear of the input (a stream without its end), or empty.
    const std::string& note() const { return fNote; }
    // Interleaved frames; returns the number read (0 at the end or on an error).
    sf_count_t read(float* interleaved, sf_count_t frames);
    uint64_t framesRead() const { return fRead; }
    // After the last read: a decoder error, or fewer frames than declared, is an error.
    bool finish(std::string& error);

private:
    // Refuses (or, accepting, records) a header that declares more than the file holds.
    bool checkDeclared(const std::string& headerLog, ShortInput shortInput, std::string& error);
    // Through FFmpeg, for a file libsndfile cannot open; error left empty
    // where FFmpeg cannot read it either.
    bool openMedia(const std::string& path, ShortInput shortInput, std::string& error);
    // The same file (by its identity, size and time), or the same spool,
    // opened again at its start.
    bool reopen();

    std::string fPath;
    bool fStream = false;
    Spool fSpool; // standard input, when its decoder must seek
    SNDFILE* fFile = nullptr;
    SF_INFO fInfo = {};
    struct stat fIdentity = {}; // a named file's, as opened
    int fSpooled = -1;          // a spool's descriptor, our own copy
    ShortInput fShortInput = ShortInput::refuse;
    int64_t fDeclared = -1;
    int64_t fHeaderFrames = -1;
    uint64_t fRead = 0;
    std::string fNote;
    int fAudioStream = -1;
    std::unique_ptr<MediaInput> fMedia;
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
    // The samples are made in place into what the file stores (an integer
    // encoding's grid, clipped), so that what is measured after is what was written.
    bool write(float* interleaved, sf_count_t frames, std::string& error);
    // The figures measured after write() are those of the file's samples
    // (false for a lossy or companded encoding: those of the signal before it).
    bool writesMeasured() const { return fSamples.exact() && !isLossy(fInfo.format); }
    // Finishes the file and reads it back; it can then be read at the
    // writer's writingPath() before it is put in place. decodedNext: the
    // caller decodes a lossy file to its end next (to measure it), and that
    // pass finds a file cut short, so it is not decoded twice here.
    bool finish(std::string& error, bool decodedNext = false);
    // Finishes the file (unless finished) and makes it durable under its
    // temporary name, to be put in place with the run's other files.
    bool seal(std::string& error);
    // seal, and put it in place alone.
    bool commit(std::string& error);

    // Samples beyond full scale clipped on the way into an integer encoding.
    uint64_t clipped() const { return fClipped; }
    bool clips() const { return fChoice.clips; }
    int format() const { return fInfo.format; }
    // A tag the container could not take, or empty.
    const std::string& droppedTags() const { return fDroppedTags; }
    // The audio stream it is read back from (counted over the audio streams), or -1.
    int audioStream() const { return fMedia ? fMedia->audioOrdinal() : -1; }

    // The writes libsndfile makes into a temporary file, and the first that failed.
    struct Sink {
        int fd = -1;
        int error = 0;
        int64_t extent = 0; // the end of the furthest write
    };

private:
    bool failed(const std::string& what, std::string& error) const;

    FileWriter* fWriter = nullptr;
    Sink fSink;
    SNDFILE* fFile = nullptr;
    SF_INFO fInfo = {};
    FormatChoice fChoice;
    uint64_t fWritten = 0;
    WrittenSamples fSamples{ 0 };
    uint64_t fSinceWriteback = 0;
    uint64_t fClipped = 0;
    std::string fDroppedTags;
    std::unique_ptr<MediaOutput> fMedia; // a container FFmpeg writes
    bool fMediaFinished = false;
};

} // namespace Render
