// SPDX-License-Identifier: ISC
// MediaInput: the audio of a file libsndfile does not read (MP4, M4A, MOV,
// Matroska, WebM, ADTS AAC, any container FFmpeg's libraries read), decoded
// through libavformat and libavcodec to interleaved float at the stream's rate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwrContext;

namespace Render {

// FFmpeg's settings for the process, made once: its own log kept off
// stderr (every failure is told in one line of ours), and no allocation
// larger than a file's streams can want, so that a size a damaged or forged
// header declares is refused rather than taken from the machine.
void setUpMedia();

// What FFmpeg names an error code.
std::string mediaError(int code);

class MediaInput
{
public:
    MediaInput() = default;
    ~MediaInput();
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;

    // Opens path and its audio stream: audioStream counts the audio streams
    // from 0 (ffmpeg's 0:a:N), -1 takes the default one. notMedia: FFmpeg
    // finds no container it reads, or one libsndfile reads (whose failure is
    // libsndfile's to tell), so the caller's own message stands.
    bool open(const std::string& path, int audioStream, bool acceptShort, std::string& error, bool& notMedia);
    bool rewind(std::string& error);
    // Interleaved float frames; 0 at the end or on an error.
    int64_t read(float* interleaved, int64_t frames);
    // After the last read: a stream that failed to decode, or one cut short, is an error.
    bool finish(std::string& error);

    int channels() const { return fChannels; }
    int rate() const { return fRate; }
    // The frames the container records for the stream (an MP4 edit list), or -1.
    int64_t declaredFrames() const { return fDeclared; }
    uint64_t framesRead() const { return fRead; }
    // Accepting a damaged stream: the packets that did not decode, and after
    // finish the frames its container records where it holds fewer, or -1.
    uint64_t packetsLost() const { return fLost; }
    int64_t recordedBeyondHeld() const { return fBeyondHeld; }

    const std::string& path() const { return fPath; }
    // "mp4", "matroska", "aac": the container as FFmpeg names it.
    const std::string& container() const { return fContainer; }
    // The stream's codec, as FFmpeg names it ("aac", "opus", "pcm_s16le").
    const std::string& codec() const { return fCodec; }
    int codecId() const;
    // The stream in the file, counted over all its streams (ffmpeg's 0:N).
    int streamIndex() const { return fStream; }
    // The bit rate the stream records, or 0.
    int64_t bitRate() const;
    // Bits a sample the stream records (a lossless or PCM stream's depth), or 0.
    int bitsPerSample() const;
    // Other streams beside the one decoded (video, subtitles, more audio).
    bool hasOtherStreams() const;
    // Those a copy of the file would carry (not the ones its demuxer reads
    // into something else, as an MP4's chapter track): ffmpeg's 0:N and the
    // stream's AVCodecID.
    struct OtherStream {
        int index;
        int codecId;
    };
    const std::vector<OtherStream>& copiedStreams() const { return fCopied; }

private:
    bool openDecoder(std::string& error);
    bool decodeMore();
    void close();

    std::string fPath;
    int fWanted = -1;
    bool fAcceptShort = false;
    AVFormatContext* fFormat = nullptr;
    AVCodecContext* fDecoder = nullptr;
    SwrContext* fConvert = nullptr;
    AVPacket* fPacket = nullptr;
    AVFrame* fFrame = nullptr;
    int fStream = -1;
    int fChannels = 0;
    int fRate = 0;
    int64_t fDeclared = -1;
    int64_t fContainerFrames = -1; // the container's whole duration, in frames, for a file cut short
    int64_t fSlack = 0;            // how far short of it a whole stream may end
    std::vector<float> fPending;   // decoded, not yet read
    size_t fPendingAt = 0;
    uint64_t fRead = 0;
    uint64_t fLost = 0;
    int64_t fBeyondHeld = -1;
    bool fEnded = false;
    bool fFlushed = false;
    std::string fFailure;
    std::string fContainer;
    std::string fCodec;
    std::vector<OtherStream> fCopied;
};

} // namespace Render
