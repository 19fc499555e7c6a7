// SPDX-License-Identifier: ISC
// MediaOutput: an output in a container libsndfile does not write (MP4, M4A,
// MOV, Matroska, WebM, ADTS AAC), encoded and muxed through FFmpeg's
// libraries into the tool's own FileWriter. A video (or any file with other
// streams) read through FFmpeg keeps them: its other streams, chapters and
// metadata are copied packet for packet, and the leveled audio takes its
// stream's place.
#pragma once

#include "FileWriter.hpp"
#include "MediaInput.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVAudioFifo;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace Render {

// How an output through FFmpeg is encoded and what it keeps of its input.
struct MediaChoice {
    std::string muxer;     // FFmpeg's muxer ("mp4", "ipod", "matroska", "webm", "adts", "mov"); empty: none
    std::string container; // for the report ("mp4", "m4a", "matroska", ...)
    std::string encoder;   // FFmpeg's encoder ("aac", "libopus", "flac", "pcm_s16le", ...)
    int64_t bitRate = 0;   // bit/s of a lossy encoder; 0: its default
    int compression = -1;  // FLAC's compression level, from --quality; -1: the encoder's
    double vbrQuality = -1.0; // 0..1 from --quality, for Vorbis and MP3; below 0: by bit rate
    int sampleFormat = -1; // the encoder's AVSampleFormat
    int bits = 0;          // a lossless or PCM input's depth, kept (24 bits in 32); 0: the format's
    bool lossy = false;
    std::string source;    // the input whose other streams and metadata are kept, or empty
    int sourceStream = -1; // the stream the leveled audio replaces
    std::string dropped;   // the source's streams the container cannot take ("0:0 (h264)"), or empty
    std::string note;      // what the user should hear of the choice, or empty
};

// The FFmpeg muxer for an output's name, where libsndfile writes no such
// container, or empty.
std::string mediaMuxerFor(const std::string& path);

// Chooses the encoder and what is kept, before anything is read: the input's
// own codec and bit rate where the container takes them (lossless and PCM
// stay so), else the container's usual codec; codec and kbps (--codec,
// --bitrate) say otherwise. input: the input as FFmpeg reads it, or null.
// named: the name whose extension gives the container (an OUTPUT without
// one keeps its input's), or empty for path's. inputBits: the depth of an
// input libsndfile reads (24 for 24-bit, float or 32-bit samples), which a
// lossless encoder keeps; 0 where FFmpeg reads it.
bool chooseMediaOutput(const std::string& path, const MediaInput* input, int rate, int channels,
                       const std::string& codec, unsigned kbps, double quality, MediaChoice& choice,
                       std::string& error, const std::string& named = "", int inputBits = 0);

class MediaOutput
{
public:
    MediaOutput() = default;
    ~MediaOutput();
    MediaOutput(const MediaOutput&) = delete;
    MediaOutput& operator=(const MediaOutput&) = delete;

    // Opens the encoder and the spool its packets wait in until the file is muxed.
    bool open(FileWriter& writer, const MediaChoice& choice, int rate, int channels, std::string& error);
    // Tags for an output with no source to copy them from (a WAV's title, artist, ...), by FFmpeg's names.
    void addTag(const std::string& name, const std::string& value) { fTags.emplace_back(name, value); }
    bool write(const float* interleaved, int64_t frames, std::string& error);
    // The encoder's last packets, then the file muxed through the writer's
    // descriptor, every write checked; then, unless decodedNext, read back
    // whole: as many frames as were written.
    bool finish(std::string& error, bool decodedNext);
    // Integer samples (PCM, FLAC) of an AVSampleFormat: beyond full scale they clip.
    static bool integerSamples(int sampleFormat);
    // Once finished, the leveled stream among the file's audio streams (for --stream).
    int audioOrdinal() const { return fAudioOrdinal; }

    // The writes FFmpeg makes into the writer's file, and the first that failed.
    struct Sink {
        int fd = -1;
        bool seekable = false;
        int error = 0;
    };

private:
    bool encode(AVFrame* frame, std::string& error);
    bool sendFrames(bool last, std::string& error);
    bool mux(std::string& error);
    bool failed(const std::string& what, const std::string& why, std::string& error) const;

    // An encoded packet in the spool.
    struct Spooled {
        int64_t pts, dts, duration, offset;
        int size, flags;
        std::string skip; // the packet's skip-samples side data: an Opus stream's padding at its end
    };

    FileWriter* fWriter = nullptr;
    MediaChoice fChoice;
    int fRate = 0, fChannels = 0;
    AVCodecContext* fEncoder = nullptr;
    SwrContext* fConvert = nullptr;
    AVAudioFifo* fFifo = nullptr;
    AVPacket* fPacket = nullptr;
    int fSpool = -1;
    int64_t fSpoolEnd = 0;
    std::vector<Spooled> fPackets;
    int64_t fSent = 0;     // frames given to the encoder
    uint64_t fWritten = 0; // frames written by the caller
    Sink fSink;
    int fAudioOrdinal = 0;
    std::vector<std::pair<std::string, std::string>> fTags;
};

} // namespace Render
