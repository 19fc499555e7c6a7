// SPDX-License-Identifier: ISC
#include "AudioFile.hpp"

#include "Cleanup.hpp"
#include "MediaInput.hpp"
#include "RenderPlan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Render {

std::string sndfileError(SNDFILE* file)
{
    if (sf_error(file) == SF_ERR_NO_ERROR)
        return errno != 0 ? std::strerror(errno) : "libsndfile gave no reason";
    return sf_strerror(file);
}

namespace {

std::string reason()
{
    return std::strerror(errno);
}

// A stream's first bytes, left in it: a pipe's through tee(2), a socket's
// through MSG_PEEK. Anything else gives none.
std::string peekStandardInput(size_t want)
{
    struct stat info;
    if (::fstat(0, &info) != 0)
        return "";
    char buffer[16];
    want = std::min(want, sizeof(buffer));
    if (S_ISSOCK(info.st_mode)) {
        const ssize_t n = ::recv(0, buffer, want, MSG_PEEK | MSG_WAITALL);
        return n > 0 ? std::string(buffer, size_t(n)) : "";
    }
    if (!S_ISFIFO(info.st_mode))
        return "";
    int scratch[2];
    if (::pipe2(scratch, O_CLOEXEC) != 0)
        return "";
    std::string seen;
    for (;;) {
        // tee copies what the pipe holds without taking it; until the first
        // bytes are all there, look again a little later.
        const ssize_t n = ::tee(0, scratch[1], want, 0);
        if (n <= 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        seen.assign(size_t(n), '\0');
        const ssize_t drained = ::read(scratch[0], &seen[0], size_t(n));
        seen.resize(drained > 0 ? size_t(drained) : 0);
        if (seen.size() >= want)
            break;
        struct pollfd wait = { 0, POLLIN, 0 };
        if (::poll(&wait, 1, 0) == 1 && (wait.revents & POLLHUP) != 0)
            break; // the writer is gone: this is all there is
        ::usleep(1000);
    }
    ::close(scratch[0]);
    ::close(scratch[1]);
    return seen;
}

// Bytes a frame takes in an uncompressed encoding, or 0.
int64_t frameBytes(int format, int channels)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return channels;
    case SF_FORMAT_PCM_16:
        return 2 * channels;
    case SF_FORMAT_PCM_24:
        return 3 * channels;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4 * channels;
    case SF_FORMAT_DOUBLE:
        return 8 * channels;
    default:
        return 0;
    }
}

// The frames a file's header declares where libsndfile found it to declare
// more than the file holds (it then reads only what is there), or -1.
// libsndfile's log of the header shows the sizes the header gives:
// "data : N (should be M)" for WAV and RF64, "SSND : N (should be M)" and
// the COMM chunk's "Frames : N" for AIFF, "Data Size : N (should be M)" for
// AU, the ds64 chunk's "Data size : N" for RF64, CAF's and Wave64's data
// chunk beyond the end. The sizes of a writer that
// streams (0 and 0xFFFFFFFF) say "length unknown" and are no claim.
int64_t declaredBeyondHeld(const std::string& log, const SF_INFO& info)
{
    const int type = info.format & SF_FORMAT_TYPEMASK;
    const int64_t perFrame = frameBytes(info.format, info.channels);
    int64_t declared = -1;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // Ogg: the last page's granule gives the length the stream declares.
        unsigned long long end = 0;
        if (type == SF_FORMAT_OGG && std::sscanf(line.c_str(), "PCM end : %llu", &end) == 1 &&
            end < 0xFFFFFFFFFFFFull)
            declared = std::max(declared, int64_t(end));
        unsigned long long size = 0, held = 0;
        char name[16] = {};
        const int fields = std::sscanf(line.c_str(), " %15[A-Za-z ] : %llu (should be %llu)", name, &size, &held);
        std::string label = name;
        label.erase(label.find_last_not_of(' ') + 1);
        const bool unknown = fields < 2 || size == 0 || size >= 0xFFFFFFFFull;
        if (type == SF_FORMAT_AIFF && label == "Frames" && !unknown) {
            declared = std::max(declared, int64_t(size));
            continue;
        }
        // RF64's sizes are in its ds64 chunk; its data chunk's says "see there".
        if (type == SF_FORMAT_RF64 && label == "Data size" && !unknown && perFrame > 0) {
            declared = std::max(declared, int64_t(size) / perFrame);
            continue;
        }
        if (type == SF_FORMAT_RF64 && label == "data")
            break;
        if (label != "data" && label != "SSND" && label != "Data Size")
            continue;
        if (unknown)
            return -1;
        int64_t bytes = int64_t(size);
        if (type == SF_FORMAT_AIFF)
            bytes -= 8; // the SSND chunk's offset and block size come first
        if (type == SF_FORMAT_W64)
            bytes -= 24; // its chunks count their own header
        if (type == SF_FORMAT_CAF)
            bytes -= 4; // the data chunk's edit count comes first
        if (perFrame > 0)
            declared = std::max(declared, bytes / perFrame);
        else if (fields == 3 && size > held && held > 0) // compressed: in proportion to the bytes held
            declared = std::max(declared, int64_t(double(info.frames) * double(size) / double(held)));
        if (type != SF_FORMAT_AIFF)
            break; // AIFF's COMM may follow its SSND
    }
    return declared > info.frames ? declared : -1;
}

uint32_t bigEndian32(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

// Whether an MPEG audio file declares its length: only a Xing or Info frame
// with a frame count (the first frame, after any ID3v2 tags, as a layer III
// encoder writes it) does, and libsndfile's decoder then takes its length from
// it. Without one (a constant bitrate file of an encoder that writes none,
// layer I and II, a VBRI frame, which this decoder does not read) the length
// libsndfile gives is an estimate from the file's size: no claim.
bool mpegDeclaresItsLength(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    off_t at = 0;
    unsigned char tag[10];
    while (::pread(fd, tag, sizeof(tag), at) == ssize_t(sizeof(tag)) && std::memcmp(tag, "ID3", 3) == 0) {
        // Its size is in 7-bit bytes, without the header and any footer.
        const off_t size = off_t(tag[6] & 0x7F) << 21 | off_t(tag[7] & 0x7F) << 14 | off_t(tag[8] & 0x7F) << 7 |
                           off_t(tag[9] & 0x7F);
        at += 10 + size + ((tag[5] & 0x10) != 0 ? 10 : 0);
    }
    std::vector<unsigned char> head(65536);
    const ssize_t got = ::pread(fd, head.data(), head.size(), at);
    ::close(fd);
    const size_t n = got > 0 ? size_t(got) : 0;
    for (size_t i = 0; i + 4 <= n; ++i) {
        const uint32_t frame = bigEndian32(&head[i]);
        const unsigned version = (frame >> 19) & 3, layer = (frame >> 17) & 3, bitrate = (frame >> 12) & 15,
                       rate = (frame >> 10) & 3;
        if ((frame & 0xFFE00000u) != 0xFFE00000u || version == 1 || layer == 0 || bitrate == 0 || bitrate == 15 ||
            rate == 3)
            continue; // not a frame's header
        if (layer != 1)
            return false; // layer I or II
        // The tag follows the side information, whose size the version and
        // the channels give (and a CRC, where the frame has one).
        const bool mono = ((frame >> 6) & 3) == 3;
        const size_t side = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        for (const size_t crc : { size_t(0), size_t(2) }) {
            const size_t name = i + 4 + crc + side;
            if (name + 12 > n || (std::memcmp(&head[name], "Xing", 4) != 0 && std::memcmp(&head[name], "Info", 4) != 0))
                continue;
            return (bigEndian32(&head[name + 4]) & 1) != 0 && bigEndian32(&head[name + 8]) > 0;
        }
        return false;
    }
    return false;
}

// What libsndfile wrote down while it read the header.
std::string headerLog(SNDFILE* file)
{
    char log[16384] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof(log));
    return log;
}

// Whether an Ogg file's last page closes its stream: a cut file ends without it.
bool oggEndsItsStream(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    struct stat info;
    std::string tail;
    if (::fstat(fd, &info) == 0) {
        const off_t from = std::max<off_t>(0, info.st_size - 65536);
        tail.resize(size_t(info.st_size - from));
        const ssize_t n = ::pread(fd, &tail[0], tail.size(), from);
        tail.resize(n > 0 ? size_t(n) : 0);
    }
    ::close(fd);
    const size_t page = tail.rfind("OggS");
    return page == std::string::npos || page + 5 >= tail.size() || (tail[page + 5] & 0x04) != 0;
}

} // namespace

InputFile::~InputFile()
{
    if (fFile != nullptr)
        sf_close(fFile);
    if (fSpooled >= 0)
        ::close(fSpooled);
}

bool InputFile::open(const std::string& path, std::string& error, ShortInput shortInput)
{
    fPath = path;
    fShortInput = shortInput;
    if (path == "-") {
        // Some of libsndfile's readers do not read a pipe or a socket right:
        // FLAC's decoder seeks back over what the format check read, RF64's
        // reader loses the first bytes of the audio (the stream comes out
        // short and, for 24 bits, shifted off its frames), CAF's finds no
        // audio, and MPEG audio's (after any ID3v2 tag, or from a frame's
        // sync) reads before its buffer. Those streams are spooled first.
        const std::string magic = peekStandardInput(4);
        const bool mpeg = magic.compare(0, 3, "ID3") == 0 ||
                          (magic.size() >= 2 && uint8_t(magic[0]) == 0xFF && (uint8_t(magic[1]) & 0xE0) == 0xE0);
        if (magic == "fLaC" || magic == "RF64" || magic == "caff" || mpeg) {
            if (!fSpool.fill(error))
                return false;
            return openSpool(fSpool, error);
        }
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
        error = "cannot open input " + path + ": " + reason();
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        error = "input " + path + " is a folder, not an audio file";
        return false;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        error = "cannot read input " + path + ": " + reason();
        return false;
    }
    // A failed open leaves its reason in libsndfile's one global buffer: a
    // batch's workers open one at a time (every video fails it first).
    static std::mutex opening;
    std::unique_lock<std::mutex> opened(opening);
    if (path.size() > kLongestSndfilePath) {
        // libsndfile opens no longer name: it reads the file by its descriptor.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        fFile = fd >= 0 ? sf_open_fd(fd, SFM_READ, &fInfo, SF_TRUE) : nullptr;
        if (fd >= 0 && fFile == nullptr)
            ::close(fd);
    } else {
        fFile = sf_open(path.c_str(), SFM_READ, &fInfo);
    }
    const std::string sndfileReason = fFile == nullptr ? sf_strerror(nullptr) : "";
    opened.unlock();
    fIdentity = info;
    if (fFile == nullptr) {
        if (openMedia(path, shortInput, error))
            return true;
        if (error.empty())
            error = "input " + path + " is not an audio file that can be read (" + sndfileReason + ")";
        return false;
    }
    // A stream declares a placeholder and holds what it holds; a file that
    // declares no length (a FLAC file written to a pipe) reads as SF_COUNT_MAX.
    // An MPEG file without a frame count declares nothing.
    const int type = fInfo.format & SF_FORMAT_TYPEMASK;
    const bool flac = type == SF_FORMAT_FLAC;
    if (S_ISREG(info.st_mode) && fInfo.seekable && fInfo.frames != SF_COUNT_MAX && !(flac && fInfo.frames == 0) &&
        (type != SF_FORMAT_MPEG || mpegDeclaresItsLength(path)))
        fDeclared = fInfo.frames;
    if (S_ISREG(info.st_mode) && (fInfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG && !oggEndsItsStream(path))
        fNote = "input " + path + " ends without the last page of its stream: it may be cut short";
    const std::string log = headerLog(fFile);
    if ((fInfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG && shortInput == ShortInput::refuse) {
        // libogg steps over pages it cannot read and says so only in the log.
        if (log.find("Corrupted bitstream") != std::string::npos || log.find("reports a hole") != std::string::npos) {
            error = "input " + path + " is damaged: pages of its Ogg stream cannot be read (--accept-short levels " +
                    "what can)";
            return false;
        }
    }
    return checkDeclared(log, shortInput, error);
}

bool InputFile::openMedia(const std::string& path, ShortInput shortInput, std::string& error)
{
    fMedia.reset(new MediaInput);
    bool notMedia = false;
    error.clear();
    if (!fMedia->open(path, fAudioStream, shortInput == ShortInput::accept, error, notMedia)) {
        fMedia.reset();
        if (notMedia)
            error.clear();
        return false;
    }
    fInfo = {};
    fInfo.samplerate = fMedia->rate();
    fInfo.channels = fMedia->channels();
    fInfo.seekable = 1;
    fInfo.frames = fMedia->declaredFrames();
    fDeclared = fMedia->declaredFrames();
    return true;
}

bool InputFile::checkDeclared(const std::string& log, ShortInput shortInput, std::string& error)
{
    const int64_t declared = declaredBeyondHeld(log, fInfo);
    if (declared < 0)
        return true;
    if (shortInput == ShortInput::refuse) {
        error = "input " + fPath + " ends after " + std::to_string(fInfo.frames) + " of the " +
                std::to_string(declared) + " frames it declares: it is damaged or cut short (--accept-short levels " +
                "what it holds)";
        return false;
    }
    fHeaderFrames = declared;
    return true;
}

bool InputFile::openSpool(const Spool& spool, std::string& error)
{
    fPath = "-";
    const int fd = ::fcntl(spool.fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        error = "cannot read standard input again: " + reason();
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    fFile = sf_open_fd(fd, SFM_READ, &fInfo, SF_TRUE);
    if (fFile == nullptr) {
        ::close(fd);
        error = "standard input is not audio that can be read (" + std::string(sf_strerror(nullptr)) + ")";
        return false;
    }
    fSpooled = ::fcntl(spool.fd(), F_DUPFD_CLOEXEC, 3);
    return true;
}

bool InputFile::rewind(std::string& error)
{
    if (fMedia) {
        fRead = 0;
        return fMedia->rewind(error);
    }
    // libsndfile's FLAC reader does not seek back over an ID3v2 tag in front
    // of the stream: that file is opened again instead.
    const bool back = seekable() && sf_seek(fFile, 0, SEEK_SET) == 0;
    if (!back && (fStream || (fSpooled < 0 && fIdentity.st_ino == 0) || !reopen())) {
        error = "cannot read input " + fPath + " a second time";
        return false;
    }
    fRead = 0;
    return true;
}

bool InputFile::reopen()
{
    const int fd = fSpooled >= 0 ? ::fcntl(fSpooled, F_DUPFD_CLOEXEC, 3) : ::open(fPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat now;
    const bool same = fSpooled >= 0 ? ::lseek(fd, 0, SEEK_SET) == 0
                                    : ::fstat(fd, &now) == 0 && sameFile(now, fIdentity);
    if (!same) {
        ::close(fd);
        return false;
    }
    SF_INFO info = {};
    SNDFILE* const again = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (again == nullptr) {
        ::close(fd);
        return false;
    }
    if (info.frames != fInfo.frames || info.channels != fInfo.channels || info.samplerate != fInfo.samplerate ||
        info.format != fInfo.format) {
        sf_close(again);
        return false;
    }
    sf_close(fFile);
    fFile = again;
    return true;
}

sf_count_t InputFile::read(float* interleaved, sf_count_t frames)
{
    const sf_count_t got = fMedia ? sf_count_t(fMedia->read(interleaved, frames))
                                  : sf_readf_float(fFile, interleaved, frames);
    if (got > 0)
        fRead += uint64_t(got);
    return got > 0 ? got : 0;
}

bool InputFile::finish(std::string& error)
{
    if (fMedia) {
        if (!fMedia->finish(error))
            return false;
        fHeaderFrames = fMedia->recordedBeyondHeld();
        return true;
    }
    if (sf_error(fFile) != SF_ERR_NO_ERROR) {
        error = "cannot read input " + fPath + " after " + std::to_string(fRead) + " frames: " + sf_strerror(fFile);
        return false;
    }
    // Where the header's length is the decoder's to check (FLAC, an MP3's
    // Xing frame), a file cut short shows only at its end.
    if (fDeclared >= 0 && fRead != uint64_t(fDeclared)) {
        const bool cut = fRead > 0 && fRead < uint64_t(fDeclared);
        if (cut && fShortInput == ShortInput::accept) {
            fHeaderFrames = fDeclared;
            return true;
        }
        error = "input " + fPath + " ends after " + std::to_string(fRead) + " of the " + std::to_string(fDeclared) +
                " frames it declares: it is damaged or cut short" + (cut ? " (--accept-short levels what it holds)" : "");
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
    if (fFd >= 0)
        ::close(fFd);
}

bool Spool::fill(std::string& error)
{
    const char* const tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // A file without a name where the file system has them, else one that
    // loses its name at once.
    fFd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fFd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string pattern = folder + "/quietan-stdin-XXXXXX";
        fFd = ::mkostemp(&pattern[0], O_CLOEXEC);
        if (fFd >= 0)
            ::unlink(pattern.c_str());
    }
    if (fFd < 0) {
        error = "cannot keep standard input in " + folder + ": " + reason();
        return false;
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read standard input: " + reason();
            return false;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fFd, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                error = "cannot keep standard input in " + folder + ": " + reason();
                return false;
            }
            done += w;
        }
    }
    return true;
}

OutputFile::~OutputFile()
{
    if (fFile != nullptr)
        sf_close(fFile);
}

namespace {

// libsndfile's writes into a temporary file go through these, so that a write
// the kernel refuses (a full disk, a file size limit) is known, whatever the
// encoder does with it, and the file's extent can be checked at the end.
sf_count_t sinkLength(void* user)
{
    struct stat info;
    return ::fstat(static_cast<OutputFile::Sink*>(user)->fd, &info) == 0 ? sf_count_t(info.st_size) : -1;
}

sf_count_t sinkSeek(sf_count_t offset, int whence, void* user)
{
    return sf_count_t(::lseek(static_cast<OutputFile::Sink*>(user)->fd, off_t(offset), whence));
}

sf_count_t sinkRead(void* data, sf_count_t count, void* user)
{
    const ssize_t n = ::read(static_cast<OutputFile::Sink*>(user)->fd, data, size_t(count));
    return n > 0 ? sf_count_t(n) : 0;
}

sf_count_t sinkWrite(const void* data, sf_count_t count, void* user)
{
    auto* const sink = static_cast<OutputFile::Sink*>(user);
    const char* bytes = static_cast<const char*>(data);
    sf_count_t done = 0;
    while (done < count && sink->error == 0) {
        const ssize_t n = ::write(sink->fd, bytes + done, size_t(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            sink->error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
    }
    const off_t at = ::lseek(sink->fd, 0, SEEK_CUR);
    if (at > sink->extent)
        sink->extent = at;
    return done;
}

sf_count_t sinkTell(void* user)
{
    return sf_count_t(::lseek(static_cast<OutputFile::Sink*>(user)->fd, 0, SEEK_CUR));
}

} // namespace

bool OutputFile::failed(const std::string& what, std::string& error) const
{
    const Destination& d = fWriter->destination();
    error = "cannot " + what + " " + d.label + " " + d.given + ": " +
            (fSink.error != 0 ? std::strerror(fSink.error) : fFile != nullptr ? sndfileError(fFile) : reason());
    return false;
}

namespace {

// Whether libsndfile writes this container to a pipe: a header written on one
// of our own, its bytes thrown away.
bool streams(const SF_INFO& info)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return true; // the stream itself will tell
    SF_INFO probe = info;
    SNDFILE* const file = sf_open_fd(ends[1], SFM_WRITE, &probe, SF_FALSE);
    if (file != nullptr)
        sf_close(file);
    ::close(ends[0]);
    ::close(ends[1]);
    return file != nullptr;
}

} // namespace

bool OutputFile::open(FileWriter& writer, const FormatChoice& choice, const SF_INFO& input, int channels,
                      SNDFILE* tagsFrom, std::string& error)
{
    fWriter = &writer;
    fChoice = choice;
    if (!choice.media.muxer.empty()) {
        fInfo = {};
        fInfo.samplerate = input.samplerate;
        fInfo.channels = channels;
        fChoice.clips = choice.media.sampleFormat >= 0 && MediaOutput::integerSamples(choice.media.sampleFormat);
        fMedia.reset(new MediaOutput);
        // libsndfile's tags, by the names FFmpeg's muxers know.
        static const struct {
            int id;
            const char* name;
        } kMediaTags[] = { { SF_STR_TITLE, "title" },     { SF_STR_ARTIST, "artist" }, { SF_STR_ALBUM, "album" },
                           { SF_STR_DATE, "date" },       { SF_STR_COMMENT, "comment" }, { SF_STR_GENRE, "genre" },
                           { SF_STR_TRACKNUMBER, "track" }, { SF_STR_COPYRIGHT, "copyright" } };
        for (const auto& tag : kMediaTags) {
            const char* const value = tagsFrom != nullptr ? sf_get_string(tagsFrom, tag.id) : nullptr;
            if (value != nullptr && *value != '\0')
                fMedia->addTag(tag.name, value);
        }
        return fMedia->open(writer, choice.media, input.samplerate, channels, error);
    }
    struct stat info;
    const bool fifo = ::fstat(writer.fd(), &info) == 0 && S_ISFIFO(info.st_mode);
    fInfo = {};
    fInfo.samplerate = input.samplerate;
    fInfo.channels = channels;
    fInfo.format = choice.format;
    const bool grow = choice.mayGrow && !fifo;
    if (grow)
        fInfo.format = SF_FORMAT_RF64 | (choice.format & SF_FORMAT_SUBMASK);
    if (writer.replaces()) {
        static SF_VIRTUAL_IO io = { sinkLength, sinkSeek, sinkRead, sinkWrite, sinkTell };
        fSink = Sink{ writer.fd(), 0, 0 };
        fFile = sf_open_virtual(&io, SFM_WRITE, &fInfo, &fSink);
    } else {
        // A stream: libsndfile sees it cannot seek and writes a header that
        // says so. A container it writes back to its start fails on a pipe,
        // some after a few bytes of header: tried first on a pipe of our own.
        if (::lseek(writer.fd(), 0, SEEK_CUR) < 0 && errno == ESPIPE && !streams(fInfo)) {
            error = "cannot write " + writer.destination().label + " " + writer.destination().given + ": the " +
                    containerName(fInfo.format) + " container is written back to its start, which a pipe cannot " +
                    "take (write a file, or .au or .flac)";
            return false;
        }
        fFile = sf_open_fd(writer.fd(), SFM_WRITE, &fInfo, SF_FALSE);
    }
    if (fFile == nullptr) {
        error = "cannot write " + writer.destination().label + " " + writer.destination().given + ": " +
                (fSink.error != 0 ? std::strerror(fSink.error) : sf_strerror(nullptr));
        return false;
    }
    fSamples = WrittenSamples(fInfo.format);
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

bool OutputFile::write(float* interleaved, sf_count_t frames, std::string& error)
{
    if (fChoice.clips)
        fClipped += fSamples.apply(interleaved, size_t(frames) * size_t(fInfo.channels));
    errno = 0;
    if (fMedia) {
        if (!fMedia->write(interleaved, frames, error))
            return false;
    } else if (sf_writef_float(fFile, interleaved, frames) != frames || fSink.error != 0) {
        return failed("write", error);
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

bool OutputFile::finish(std::string& error, bool decodedNext)
{
    const Destination& d = fWriter->destination();
    if (fMedia) {
        if (fMediaFinished) {
            error = "cannot finish " + d.label + " " + d.given + ": it is already finished";
            return false;
        }
        fMediaFinished = true;
        return fMedia->finish(error, decodedNext);
    }
    if (fFile == nullptr) {
        error = "cannot finish " + d.label + " " + d.given + ": it is already finished";
        return false;
    }
    const int status = sf_close(fFile);
    fFile = nullptr;
    if (fSink.error != 0)
        return failed("finish", error);
    if (status != 0) {
        error = "cannot finish " + d.label + " " + d.given + ": " + sf_error_number(status);
        return false;
    }
    if (passesContainerLimit(fInfo.format, dataBytes(fInfo.format, fInfo.channels, int64_t(fWritten)))) {
        error = "cannot finish " + d.label + " " + d.given + ": it grew past the 4 GiB a " +
                containerName(fInfo.format) + " file can hold";
        return false;
    }
    if (!fWriter->replaces())
        return true;
    // Every byte libsndfile wrote is in the file.
    struct stat info;
    if (::fstat(fSink.fd, &info) != 0 || int64_t(info.st_size) < fSink.extent) {
        error = "cannot finish " + d.label + " " + d.given + ": it holds " + std::to_string(info.st_size) +
                " of the " + std::to_string(fSink.extent) + " bytes written";
        return false;
    }
    // Only what reads back whole is reported as written: read through the
    // file's own descriptor, whatever the length of its name. A lossy file is
    // decoded to its end, since its header's length is written at the close
    // whatever reached the disk.
    const int fd = ::fcntl(fSink.fd, F_DUPFD_CLOEXEC, 3);
    SF_INFO back = {};
    SNDFILE* const check = fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0 ? sf_open_fd(fd, SFM_READ, &back, SF_TRUE) : nullptr;
    if (check == nullptr && fd >= 0)
        ::close(fd);
    uint64_t frames = check != nullptr ? uint64_t(back.frames) : 0;
    bool decoded = true;
    if (check != nullptr && isLossy(fInfo.format) && !decodedNext) {
        std::vector<float> buffer(size_t(4096) * size_t(back.channels));
        frames = 0;
        for (sf_count_t got; (got = sf_readf_float(check, buffer.data(), 4096)) > 0;)
            frames += uint64_t(got);
        decoded = sf_error(check) == SF_ERR_NO_ERROR;
    }
    const bool whole = check != nullptr && decoded && back.channels == fInfo.channels &&
                       back.samplerate == fInfo.samplerate && frames == fWritten;
    const std::string why = check == nullptr ? sf_strerror(nullptr)
                            : !decoded       ? "it does not decode: " + std::string(sf_strerror(check))
                                             : "it reads back as " + std::to_string(frames) + " of " +
                                             std::to_string(fWritten) + " frames";
    if (check != nullptr)
        sf_close(check);
    if (!whole) {
        error = "cannot finish " + d.label + " " + d.given + ": " + why;
        return false;
    }
    return true;
}

bool OutputFile::seal(std::string& error)
{
    const bool finished = fMedia ? fMediaFinished : fFile == nullptr;
    return (finished || finish(error)) && fWriter->seal(error);
}

bool OutputFile::commit(std::string& error)
{
    return seal(error) && fWriter->commit(error);
}

} // namespace Render
