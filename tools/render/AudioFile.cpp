// SPDX-License-Identifier: ISC
#include "AudioFile.hpp"

#include "Cleanup.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Render {

std::string sndfileError(SNDFILE* file)
{
    if (sf_error(file) == SF_ERR_NO_ERROR)
        return errno != 0 ? std::strerror(errno) : "libsndfile gave no reason";
    return sf_strerror(file);
}

InputFile::~InputFile()
{
    if (fFile != nullptr)
        sf_close(fFile);
}

bool InputFile::open(const std::string& path, std::string& error, bool fromStream)
{
    fPath = path;
    if (path == "-") {
        fStream = true;
        fFile = sf_open_fd(0, SFM_READ, &fInfo, SF_FALSE);
        if (fFile == nullptr) {
            error = "standard input is not audio that can be read (" + std::string(sf_strerror(nullptr)) + ")";
            return false;
        }
        return true;
    }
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
    // A stream declares a placeholder and holds what it holds; a file that
    // declares no length (a FLAC file written to a pipe) reads as SF_COUNT_MAX.
    const bool flac = (fInfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
    if (!fromStream && S_ISREG(info.st_mode) && fInfo.seekable && fInfo.frames != SF_COUNT_MAX &&
        !(flac && fInfo.frames == 0))
        fDeclared = fInfo.frames;
    return true;
}

bool InputFile::rewind(std::string& error)
{
    if (!seekable() || sf_seek(fFile, 0, SEEK_SET) != 0) {
        error = "cannot read input " + fPath + " a second time";
        return false;
    }
    fRead = 0;
    return true;
}

sf_count_t InputFile::read(float* interleaved, sf_count_t frames)
{
    const sf_count_t got = sf_readf_float(fFile, interleaved, frames);
    if (got > 0)
        fRead += uint64_t(got);
    return got > 0 ? got : 0;
}

bool InputFile::finish(std::string& error)
{
    if (sf_error(fFile) != SF_ERR_NO_ERROR) {
        error = "cannot read input " + fPath + " after " + std::to_string(fRead) + " frames: " + sf_strerror(fFile);
        return false;
    }
    if (fDeclared >= 0 && fRead != uint64_t(fDeclared)) {
        error = "input " + fPath + " ends after " + std::to_string(fRead) + " of the " + std::to_string(fDeclared) +
                " frames it declares: it is damaged or cut short";
        return false;
    }
    if (fRead == 0) {
        error = "input " + fPath + " holds no audio";
        return false;
    }
    return true;
}

Spool::~Spool()
{
    if (!fPath.empty())
        ::unlink(fPath.c_str());
    forgetTemporary(fCleanupSlot);
}

bool Spool::fill(std::string& error)
{
    const char* const tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quietan-stdin-XXXXXX";
    int fd = -1;
    {
        const SignalsHeld held;
        fd = ::mkostemp(&pattern[0], O_CLOEXEC);
        if (fd >= 0) {
            fPath = pattern;
            fCleanupSlot = rememberTemporary(fPath);
        }
    }
    if (fd < 0) {
        error = "cannot keep standard input for a second pass: " + std::string(std::strerror(errno));
        return false;
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read standard input: " + std::string(std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, buffer + done, size_t(n - done));
            if (w <= 0) {
                error = "cannot keep standard input for a second pass: " + std::string(std::strerror(errno));
                ::close(fd);
                return false;
            }
            done += w;
        }
    }
    ::close(fd);
    return true;
}

OutputFile::~OutputFile()
{
    if (fFile != nullptr)
        sf_close(fFile);
}

bool OutputFile::open(FileWriter& writer, const FormatChoice& choice, const SF_INFO& input, int channels,
                      SNDFILE* tagsFrom, std::string& error)
{
    fWriter = &writer;
    fChoice = choice;
    struct stat info;
    const bool fifo = ::fstat(writer.fd(), &info) == 0 && S_ISFIFO(info.st_mode);
    fInfo = {};
    fInfo.samplerate = input.samplerate;
    fInfo.channels = channels;
    fInfo.format = choice.format;
    const bool grow = choice.mayGrow && !fifo;
    if (grow)
        fInfo.format = SF_FORMAT_RF64 | (choice.format & SF_FORMAT_SUBMASK);
    fFile = sf_open_fd(writer.fd(), SFM_WRITE, &fInfo, SF_FALSE);
    if (fFile == nullptr) {
        error = "cannot write " + writer.destination().label + " " + writer.destination().given + ": " +
                sf_strerror(nullptr);
        return false;
    }
    if (grow)
        sf_command(fFile, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // Integers take samples beyond full scale clipped, never wrapped to the other sign.
    sf_command(fFile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (choice.quality >= 0.0) {
        // VBR quality for Vorbis, Opus and MP3; the compression level for FLAC.
        double quality = choice.quality;
        const int codec = fInfo.format & SF_FORMAT_SUBMASK;
        const bool vbr = codec == SF_FORMAT_VORBIS || codec == SF_FORMAT_OPUS || codec == SF_FORMAT_MPEG_LAYER_III ||
                         codec == SF_FORMAT_MPEG_LAYER_II || codec == SF_FORMAT_MPEG_LAYER_I;
        if (vbr)
            sf_command(fFile, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof(quality));
        else if ((fInfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC)
            sf_command(fFile, SFC_SET_COMPRESSION_LEVEL, &quality, sizeof(quality));
    }

    static const struct {
        int id;
        const char* name;
    } tags[] = { { SF_STR_TITLE, "title" },     { SF_STR_COPYRIGHT, "copyright" }, { SF_STR_SOFTWARE, "software" },
                 { SF_STR_ARTIST, "artist" },   { SF_STR_COMMENT, "comment" },     { SF_STR_DATE, "date" },
                 { SF_STR_ALBUM, "album" },     { SF_STR_LICENSE, "license" },     { SF_STR_TRACKNUMBER, "track" },
                 { SF_STR_GENRE, "genre" } };
    for (const auto& tag : tags) {
        const char* const value = tagsFrom != nullptr ? sf_get_string(tagsFrom, tag.id) : nullptr;
        if (value != nullptr && *value != '\0' && sf_set_string(fFile, tag.id, value) != 0)
            fDroppedTags += (fDroppedTags.empty() ? "" : ", ") + std::string(tag.name);
    }
    return true;
}

bool OutputFile::write(const float* interleaved, sf_count_t frames, std::string& error)
{
    if (fChoice.clips) {
        const size_t samples = size_t(frames) * size_t(fInfo.channels);
        uint64_t over = 0;
        for (size_t i = 0; i < samples; ++i)
            over += std::fabs(interleaved[i]) > 1.0f;
        fClipped += over;
    }
    errno = 0;
    if (sf_writef_float(fFile, interleaved, frames) != frames) {
        error = "cannot write " + fWriter->destination().label + " " + fWriter->destination().given + ": " +
                sndfileError(fFile);
        return false;
    }
    fWritten += uint64_t(frames);
    // Every few megabytes, the disk starts on what is written.
    fSinceWriteback += uint64_t(frames);
    if (fSinceWriteback * uint64_t(fInfo.channels) * 4 >= (8u << 20)) {
        fWriter->startWriteback();
        fSinceWriteback = 0;
    }
    return true;
}

bool OutputFile::finish(std::string& error)
{
    const Destination& d = fWriter->destination();
    if (fFile == nullptr) {
        error = "cannot finish " + d.label + " " + d.given + ": it is already finished";
        return false;
    }
    const int status = sf_close(fFile);
    fFile = nullptr;
    if (status != 0) {
        error = "cannot finish " + d.label + " " + d.given + ": " + sf_error_number(status);
        return false;
    }
    if (passesContainerLimit(fInfo.format, dataBytes(fInfo.format, fInfo.channels, int64_t(fWritten)))) {
        error = "cannot finish " + d.label + " " + d.given + ": it grew past the 4 GiB a " +
                containerName(fInfo.format) + " file can hold";
        return false;
    }
    // Only what reads back whole is reported as written.
    if (!d.stream) {
        SF_INFO back = {};
        SNDFILE* const check = sf_open(fWriter->writingPath().c_str(), SFM_READ, &back);
        const bool whole = check != nullptr && back.channels == fInfo.channels &&
                           back.samplerate == fInfo.samplerate && uint64_t(back.frames) == fWritten;
        const std::string why = check == nullptr ? sf_strerror(nullptr)
                                                 : "it reads back as " + std::to_string(back.frames) + " of " +
                                                       std::to_string(fWritten) + " frames";
        if (check != nullptr)
            sf_close(check);
        if (!whole) {
            error = "cannot finish " + d.label + " " + d.given + ": " + why;
            return false;
        }
    }
    return true;
}

bool OutputFile::commit(std::string& error)
{
    return (fFile == nullptr || finish(error)) && fWriter->commit(error);
}

} // namespace Render
