// SPDX-License-Identifier: ISC
#include "MediaOutput.hpp"

#include "OutputFormat.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Render {

namespace {

std::string extensionOf(const std::string& path)
{
    // A dot counts only within the last path component and with something after it: "/a.b/track"
    // and "mix." both give an empty extension, "/a.b/track.mka" gives "mka".
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size())
        return "";
    return path.substr(dot + 1);
}

// The encoder FFmpeg users mean for a codec: the external libraries where
// FFmpeg's own encoder is experimental or missing.
const AVCodec* encoderFor(AVCodecID id)
{
    const char* preferred = nullptr;
    switch (id) {
    case AV_CODEC_ID_OPUS:
        preferred = "libopus";
        break;
    case AV_CODEC_ID_MP3:
        preferred = "libmp3lame";
        break;
    case AV_CODEC_ID_VORBIS:
        preferred = "libvorbis";
        break;
    default:
        break;
    }
    // A library this FFmpeg was built without gives null here, and the codec's default encoder is
    // tried next. For Opus that is FFmpeg's own, which the experimental test below then turns
    // down, so the caller gets null and reports it.
    const AVCodec* codec = preferred != nullptr ? avcodec_find_encoder_by_name(preferred) : nullptr;
    if (codec == nullptr)
        codec = avcodec_find_encoder(id);
    // An experimental encoder is not chosen for the user.
    if (codec != nullptr && (codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL) != 0)
        return nullptr;
    return codec;
}

// The encoder's sample format: float where it takes float; the input's depth where it is lossless.
AVSampleFormat sampleFormatFor(const AVCodec* codec, int bits)
{
    const AVSampleFormat* const formats = codec->sample_fmts;
    // An encoder that lists no formats states no limit; interleaved float is what write() receives
    // anyway.
    if (formats == nullptr)
        return AV_SAMPLE_FMT_FLT;
    // Planar float is tried first across the whole list, then interleaved, so the result does not
    // hang on the order in which the encoder lists them.
    const AVSampleFormat wanted[] = { AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT };
    for (const AVSampleFormat want : wanted) {
        for (const AVSampleFormat* f = formats; *f != AV_SAMPLE_FMT_NONE; ++f) {
            if (*f == want)
                return want;
        }
    }
    // Reached by encoders without float. A 24-bit input needs the 32-bit samples, since a 16-bit
    // format would cut its low bits; at 16 bits or fewer, or an unknown depth of 0, the encoder's
    // first format is taken.
    if (bits > 16) {
        for (const AVSampleFormat* f = formats; *f != AV_SAMPLE_FMT_NONE; ++f) {
            if (*f == AV_SAMPLE_FMT_S32 || *f == AV_SAMPLE_FMT_S32P)
                return *f;
        }
    }
    return formats[0];
}

// Planar formats are folded into their packed twins first, so two comparisons cover all four of
// float, double and their planar forms.
bool integerFormat(int format)
{
    const AVSampleFormat f = av_get_packed_sample_fmt(AVSampleFormat(format));
    return f != AV_SAMPLE_FMT_FLT && f != AV_SAMPLE_FMT_DBL;
}

// The muxer's write callback over the output's descriptor. It loops because write() may take part
// of the buffer, and keeps the first errno in the sink: later calls then write nothing more, and
// mux() can name the system's reason rather than FFmpeg's general one.
int sinkWrite(void* user, uint8_t* data, int size) // FFmpeg 5's signature; 6 makes data const
{
    auto* const sink = static_cast<MediaOutput::Sink*>(user);
    int done = 0;
    while (done < size && sink->error == 0) {
        const ssize_t n = ::write(sink->fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes no bytes sets no errno, so it is told as a full disk; without a
            // value here the loop would end with no error recorded.
            sink->error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += int(n);
    }
    return sink->error != 0 ? AVERROR(sink->error) : done;
}

int64_t sinkSeek(void* user, int64_t offset, int whence)
{
    auto* const sink = static_cast<MediaOutput::Sink*>(user);
    if (!sink->seekable)
        return -1;
    // FFmpeg asks for the file's size through this same callback, with a flag in place of an
    // origin; the descriptor's position must not move for it.
    if ((whence & AVSEEK_SIZE) != 0) {
        struct stat info;
        return ::fstat(sink->fd, &info) == 0 ? int64_t(info.st_size) : -1;
    }
    // AVSEEK_FORCE is a hint FFmpeg may add to the origin, and lseek() would refuse the value with
    // it.
    return int64_t(::lseek(sink->fd, off_t(offset), whence & ~AVSEEK_FORCE));
}

// A file with no name for the encoded packets, beside the output where the
// file system allows it: a disk too full for them is too full for the file.
int spoolBeside(const std::string& folder)
{
    // O_TMPFILE makes a file that has no name from the start, but not every file system offers it.
    // The fallback makes a named file in the temporary folder and unlinks it at once; either way
    // the space is given back when the descriptor closes, even after a crash.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    const char* const tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quietan-packets-XXXXXX";
    fd = ::mkostemp(&pattern[0], O_CLOEXEC);
    if (fd >= 0)
        ::unlink(pattern.c_str());
    return fd;
}

// Appends at the descriptor's own position. encode() counts the same bytes in fSpoolEnd, so the
// offsets it records match as long as nothing else moves that position.
bool writeWhole(int fd, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The caller builds its message from errno, which a write of no bytes leaves
            // untouched.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

// Reads at a given offset with pread(), leaving the descriptor's position alone. An end of file
// before size bytes counts as failure, since a packet read back in part is of no use.
bool readWhole(int fd, void* data, size_t size, off_t at)
{
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= size_t(n);
        at += n;
    }
    return true;
}

// The family of containers a name belongs to, for keeping an input's other streams.
std::string familyOf(const std::string& container)
{
    // An input's container and an output's go by different names for the same family: MediaInput
    // says "mp4" for every file of the MOV demuxer, while the muxer may be "mov" or "3gp", or
    // "ipod", shown as "m4a". A name outside these lists matches itself alone.
    if (container == "mp4" || container == "mov" || container == "ipod" || container == "m4a" || container == "3gp" ||
        container == "3g2")
        return "mp4";
    if (container == "matroska" || container == "webm")
        return "matroska";
    return container;
}

// Whether a container takes a codec: where FFmpeg cannot say, it does not.
bool takes(const AVOutputFormat* format, int codecId)
{
    // The query answers 1 for yes, 0 for no and a negative code where the muxer cannot tell. A
    // plain truth test would take that negative code for a yes.
    return avformat_query_codec(format, AVCodecID(codecId), FF_COMPLIANCE_NORMAL) == 1;
}

} // namespace

// Gives FFmpeg's short name of the muxer for a path's extension, or an empty string where this
// output is not the one to write it: no extension, a name containerForName() already knows, or a
// format with no usual audio codec or that writes no file of its own.
std::string mediaMuxerFor(const std::string& path)
{
    const std::string extension = extensionOf(path);
    if (extension.empty() || containerForName(path) != 0)
        return "";
    // Just the extension is passed, behind a made-up stem, so nothing else in the path can sway
    // the guess.
    const AVOutputFormat* const format = av_guess_format(nullptr, ("x." + extension).c_str(), nullptr);
    if (format == nullptr || format->audio_codec == AV_CODEC_ID_NONE || (format->flags & AVFMT_NOFILE) != 0)
        return "";
    return format->name;
}

// Settles everything about the output before a byte is written: muxer, encoder, sample format,
// rate limits, bit rate and which streams of the input are kept. open() and mux() then follow the
// choice. input is null where the audio did not come through MediaInput, and inputBits counts only
// then; named, when given, replaces path for finding the container.
bool chooseMediaOutput(const std::string& path, const MediaInput* input, int rate, int channels,
                       const std::string& codec, unsigned kbps, double quality, MediaChoice& choice,
                       std::string& error, const std::string& named, int inputBits)
{
    setUpMedia();
    // Cleared first, so nothing from an earlier call is left in fields this one does not set.
    choice = MediaChoice();
    choice.muxer = mediaMuxerFor(named.empty() ? path : named);
    // Looked up again by the muxer's name, as open() and mux() do, so all three work from the same
    // format.
    const AVOutputFormat* const format = av_guess_format(choice.muxer.c_str(), nullptr, nullptr);
    if (format == nullptr) {
        error = "OUTPUT " + path + ": FFmpeg writes no such container";
        return false;
    }
    choice.container = choice.muxer == "ipod" ? "m4a" : choice.muxer;
    const AVCodec* encoder = nullptr;
    // An encoder's own name is tried before a codec's: "libmp3lame" is found directly, while
    // "vorbis" finds FFmpeg's experimental encoder and is swapped for the usual one where there is
    // one.
    if (!codec.empty()) {
        encoder = avcodec_find_encoder_by_name(codec.c_str());
        // FFmpeg's own Vorbis and Opus encoders go by the codec's name, and
        // are experimental, which no output may use: the codec's usual one.
        if (encoder != nullptr && (encoder->capabilities & AV_CODEC_CAP_EXPERIMENTAL) != 0) {
            if (const AVCodec* const usual = encoderFor(encoder->id))
                encoder = usual;
        }
        if (encoder == nullptr) {
            const AVCodecDescriptor* const named = avcodec_descriptor_get_by_name(codec.c_str());
            // The name may be a codec's with no encoder called the same: "mp3" names a codec, and
            // encoderFor() turns it into libmp3lame where FFmpeg has it.
            encoder = named != nullptr ? encoderFor(named->id) : nullptr;
        }
        if (encoder == nullptr || encoder->type != AVMEDIA_TYPE_AUDIO) {
            error = "--codec " + codec + " names no audio encoder FFmpeg has (e.g. aac, libopus, flac, libmp3lame)";
            return false;
        }
        // Tested on the codec and not on the encoder, since the container cares about the stream
        // and not about what made it.
        if (!takes(format, encoder->id)) {
            error = "the " + choice.container + " container does not take " + codec;
            return false;
        }
    } else if (input != nullptr && takes(format, input->codecId())) {
        // The input's own codec, where the container takes it.
        encoder = encoderFor(AVCodecID(input->codecId()));
        // There is no silent change to another codec here: the container would take the input's,
        // so the user is asked to choose.
        if (encoder == nullptr) {
            error = "FFmpeg has no encoder for the input's " + input->codec() +
                    " stream: choose one with --codec (e.g. --codec aac, --codec flac)";
            return false;
        }
    } else {
        // Matroska's usual Vorbis records no padding at its end: FLAC keeps the length, and every sample.
        encoder = encoderFor(choice.muxer == "matroska" ? AV_CODEC_ID_FLAC : format->audio_codec);
        if (encoder == nullptr) {
            error = "FFmpeg has no encoder for " + std::string(avcodec_get_name(format->audio_codec)) + ", the " +
                    choice.container + " container's usual codec: choose one with --codec";
            return false;
        }
    }
    choice.encoder = encoder->name;
    const AVCodecDescriptor* const descriptor = avcodec_descriptor_get(encoder->id);
    choice.lossy = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSY) != 0;
    // Decides whether the input's depth and bit rate may be carried over; they mean little for
    // another codec.
    const bool sameCodec = input != nullptr && input->codecId() == int(encoder->id);
    // The depth a lossless encoder keeps: the input's own codec's, or that of
    // the samples libsndfile read (no more than the 24 bits FLAC holds).
    const int depth = sameCodec ? input->bitsPerSample() : input == nullptr ? std::min(inputBits, 24) : 0;
    // A 24-bit WAV to FLAC gives depth 24 and 32-bit samples; an AAC input to FLAC gives depth 0,
    // so the encoder's first format is used and no depth is recorded.
    choice.sampleFormat = sampleFormatFor(encoder, depth);
    if (depth > 0 && integerFormat(choice.sampleFormat))
        choice.bits = depth;
    // The list ends with a 0, and a null list means any rate. Nothing here resamples, so a rate
    // the encoder lacks is refused, with the whole list in the message.
    if (encoder->supported_samplerates != nullptr) {
        std::string rates;
        bool takes = false;
        for (const int* r = encoder->supported_samplerates; *r != 0; ++r) {
            takes = takes || *r == rate;
            rates += (rates.empty() ? "" : ", ") + std::to_string(*r);
        }
        if (!takes) {
            error = "the " + choice.encoder + " encoder takes " + rates + " Hz, not the input's " +
                    std::to_string(rate) + " Hz";
            return false;
        }
    }
    // The list ends with an empty layout. Counts are compared, not speaker positions, as open()
    // asks for the default layout of the count.
    if (encoder->ch_layouts != nullptr) {
        bool takes = false;
        for (const AVChannelLayout* l = encoder->ch_layouts; l->nb_channels != 0; ++l)
            takes = takes || l->nb_channels == channels;
        if (!takes) {
            error = "the " + choice.encoder + " encoder takes no " + (channels == 1 ? "mono" : "stereo") + " audio";
            return false;
        }
    }
    // A rate the user gives wins. Otherwise the input's own is kept when a lossy codec is encoded
    // again as itself, and where neither applies bitRate stays as it was and open() may leave the
    // encoder its default.
    if (kbps > 0)
        choice.bitRate = int64_t(kbps) * 1000;
    else if (sameCodec && choice.lossy && input->bitRate() > 0)
        choice.bitRate = input->bitRate();
    // A negative quality means none was given. For FLAC it becomes a compression level from 0 to
    // 12, rounded: 0.5 gives int(6.5) = 6 and 1.0 gives 12. Vorbis and MP3 keep the fraction,
    // which open() scales; for other codecs it has no effect.
    if (quality >= 0.0) {
        if (encoder->id == AV_CODEC_ID_FLAC)
            choice.compression = int(quality * 12.0 + 0.5);
        else if (encoder->id == AV_CODEC_ID_VORBIS || encoder->id == AV_CODEC_ID_MP3)
            choice.vbrQuality = quality;
    }
    // A container of the input's own family keeps its other streams and metadata.
    if (input != nullptr && familyOf(input->container()) == familyOf(choice.container)) {
        // A source path set here is what makes mux() open the input again and copy its streams;
        // left empty, the output holds the audio and fTags alone.
        choice.source = input->path();
        choice.sourceStream = input->streamIndex();
        for (const MediaInput::OtherStream& other : input->copiedStreams()) {
            // The same test mux() applies to each stream, so the list told to the user agrees with
            // what is left out. An entry reads like "0:2 (mov_text)".
            if (!takes(format, other.codecId))
                choice.dropped += (choice.dropped.empty() ? "" : ", ") + std::string("0:") +
                                  std::to_string(other.index) + " (" + avcodec_get_name(AVCodecID(other.codecId)) + ")";
        }
    } else if (input != nullptr && input->hasOtherStreams()) {
        choice.note = "the other streams of " + input->path() + " (video, other audio) are kept only in a " +
                      input->container() + " output: " + path + " holds the leveled audio alone";
    }
    return true;
}

// FFmpeg's free functions take a null pointer, so an output that never opened, or failed halfway
// through open(), ends here too. The writer is not owned and stays untouched; closing the spool
// also removes it, as it has no name.
MediaOutput::~MediaOutput()
{
    avcodec_free_context(&fEncoder);
    swr_free(&fConvert);
    if (fFifo != nullptr)
        av_audio_fifo_free(fFifo);
    av_packet_free(&fPacket);
    if (fSpool >= 0)
        ::close(fSpool);
}

// Returns false so that a caller can report and leave in one statement. It reads the destination
// through fWriter, which open() therefore sets before anything can fail.
bool MediaOutput::failed(const std::string& what, const std::string& why, std::string& error) const
{
    const Destination& d = fWriter->destination();
    error = "cannot " + what + " " + d.label + " " + d.given + ": " + why;
    return false;
}

// Starts the encoder, the converter to its samples, the FIFO that cuts them into its frames and
// the spool for its packets. Nothing goes to the output yet: write() fills the spool, and finish()
// muxes it. The writer must outlive this object's use, as a pointer and its descriptor are kept.
bool MediaOutput::open(FileWriter& writer, const MediaChoice& choice, int rate, int channels, std::string& error)
{
    setUpMedia();
    fWriter = &writer;
    fChoice = choice;
    fRate = rate;
    fChannels = channels;
    const AVCodec* const codec = avcodec_find_encoder_by_name(choice.encoder.c_str());
    const AVOutputFormat* const format = av_guess_format(choice.muxer.c_str(), nullptr, nullptr);
    fEncoder = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (fEncoder == nullptr || format == nullptr)
        return failed("write", "FFmpeg has no " + choice.encoder + " encoder", error);
    // An MP4's index is written where it begins, at the end: it cannot go to a pipe or a device.
    if (!writer.replaces() && familyOf(choice.container) == "mp4")
        return failed("write", "an MP4 file is written back to its start, which a pipe or device cannot take "
                               "(write a file, or .mkv)",
                      error);
    fEncoder->sample_rate = rate;
    fEncoder->sample_fmt = AVSampleFormat(choice.sampleFormat);
    av_channel_layout_default(&fEncoder->ch_layout, channels);
    // One tick is one sample, so the timestamps sendFrames() sets are plain sample counts.
    fEncoder->time_base = AVRational{ 1, rate };
    if (choice.bitRate > 0)
        fEncoder->bit_rate = choice.bitRate;
    // A depth wider than the sample would be false: 24 bits fit a 4-byte sample (32) but not a
    // 2-byte one (16), where the encoder is left to its own depth.
    if (choice.bits > 0 && choice.bits <= 8 * av_get_bytes_per_sample(fEncoder->sample_fmt))
        fEncoder->bits_per_raw_sample = choice.bits;
    if (choice.compression >= 0)
        fEncoder->compression_level = choice.compression;
    if (choice.vbrQuality >= 0.0) {
        fEncoder->flags |= AV_CODEC_FLAG_QSCALE;
        // The two encoders' scales run opposite ways: MP3's from 9 (worst) to 0, Vorbis's from 0
        // to 10 (best). A quality of 0.8 gives 9 * 0.2 = 1.8 for MP3 and 8 for Vorbis, each then
        // multiplied by FF_QP2LAMBDA, the unit global_quality counts in.
        const double scale = codec->id == AV_CODEC_ID_MP3 ? 9.0 * (1.0 - choice.vbrQuality) : 10.0 * choice.vbrQuality;
        fEncoder->global_quality = int(scale * FF_QP2LAMBDA + 0.5);
    }
    // Must come before avcodec_open2(): it tells the encoder to put its headers in extradata,
    // where MP4 and Matroska want them, instead of in the packets.
    if ((format->flags & AVFMT_GLOBALHEADER) != 0)
        fEncoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int status = avcodec_open2(fEncoder, codec, nullptr);
    if (status < 0)
        return failed("write", "the " + choice.encoder + " encoder does not start (" + mediaError(status) + ")", error);
    AVChannelLayout layout = {};
    av_channel_layout_default(&layout, channels);
    // Rate and layout are the same on both sides, so just the sample format changes: the converter
    // holds nothing back, and write() can demand as many frames out as went in.
    status = swr_alloc_set_opts2(&fConvert, &layout, fEncoder->sample_fmt, rate, &layout, AV_SAMPLE_FMT_FLT, rate, 0,
                                 nullptr);
    av_channel_layout_uninit(&layout);
    if (status < 0 || swr_init(fConvert) < 0)
        return failed("write", "cannot convert to the encoder's samples", error);
    // The size is a start, not a limit: the FIFO grows when a larger chunk is written to it.
    fFifo = av_audio_fifo_alloc(fEncoder->sample_fmt, channels, 8192);
    fPacket = av_packet_alloc();
    fSpool = spoolBeside(folderOf(writer.destination().path));
    if (fFifo == nullptr || fPacket == nullptr || fSpool < 0)
        return failed("write", std::string("cannot keep the encoded audio: ") + std::strerror(errno), error);
    // Whether the output can seek is taken from whether the writer replaces a file; a pipe or a
    // device is written straight through.
    fSink = Sink{ writer.fd(), writer.replaces(), 0 };
    return true;
}

bool MediaOutput::integerSamples(int sampleFormat)
{
    return integerFormat(sampleFormat);
}

// Packets the encoder has ready, into the spool.
bool MediaOutput::encode(AVFrame* frame, std::string& error)
{
    // A null frame tells the encoder that no more follows, and the loop then collects what it
    // still held, up to AVERROR_EOF. With a frame, the loop ends at EAGAIN, when the encoder wants
    // more. Emptying it each time keeps the next send from being turned away.
    int status = avcodec_send_frame(fEncoder, frame);
    if (status < 0)
        return failed("write", "the " + fChoice.encoder + " encoder fails (" + mediaError(status) + ")", error);
    for (;;) {
        status = avcodec_receive_packet(fEncoder, fPacket);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
            return true;
        if (status < 0)
            return failed("write", "the " + fChoice.encoder + " encoder fails (" + mediaError(status) + ")", error);
        // The spool holds the packet's bytes alone; times, flags and the place in the spool stay
        // in memory, and mux() rebuilds the packet from both.
        Spooled spooled{ fPacket->pts, fPacket->dts, fPacket->duration, fSpoolEnd, fPacket->size, fPacket->flags, {} };
        size_t skipSize = 0;
        // This side data tells how many samples a reader must drop, such as the padding in an Opus
        // stream's last packet. Without it the output would read back longer than what was
        // written.
        if (const uint8_t* const skip = av_packet_get_side_data(fPacket, AV_PKT_DATA_SKIP_SAMPLES, &skipSize))
            spooled.skip.assign(reinterpret_cast<const char*>(skip), skipSize);
        const bool kept = writeWhole(fSpool, fPacket->data, size_t(fPacket->size));
        av_packet_unref(fPacket);
        if (!kept)
            return failed("write", std::string("cannot keep the encoded audio: ") + std::strerror(errno), error);
        // Moved on only after a whole write, so each recorded offset is where its packet starts.
        fSpoolEnd += spooled.size;
        fPackets.push_back(std::move(spooled));
    }
}

// Whole frames of the encoder's size from the FIFO; last: what is left too.
bool MediaOutput::sendFrames(bool last, std::string& error)
{
    // A frame_size of 0 means the encoder takes any length, and 4096 is then used. With 1024 and
    // 2500 samples queued, two frames go out and 452 samples wait for the next write(), or go as a
    // short last frame when last is set.
    const int size = fEncoder->frame_size > 0 ? fEncoder->frame_size : 4096;
    while (av_audio_fifo_size(fFifo) >= size || (last && av_audio_fifo_size(fFifo) > 0)) {
        const int n = std::min(size, av_audio_fifo_size(fFifo));
        AVFrame* frame = av_frame_alloc();
        frame->nb_samples = n;
        frame->format = fEncoder->sample_fmt;
        frame->sample_rate = fRate;
        av_channel_layout_copy(&frame->ch_layout, &fEncoder->ch_layout);
        bool sent = av_frame_get_buffer(frame, 0) == 0 &&
                    av_audio_fifo_read(fFifo, reinterpret_cast<void**>(frame->data), n) == n;
        // Timestamps count samples from 0 without gaps: frames of 1024 start at 0, 1024, 2048.
        frame->pts = fSent;
        fSent += n;
        sent = sent && encode(frame, error);
        av_frame_free(&frame);
        // encode() has told its own failure; an error still empty means the frame's buffer or the
        // FIFO failed. This relies on error being empty when the call began.
        if (!sent)
            return error.empty() ? failed("write", "out of memory", error) : false;
    }
    return true;
}

// Converts one chunk to the encoder's samples, queues it and encodes the whole frames that gives.
// What is left over waits in the FIFO, so chunks may be of a size unrelated to the encoder's.
bool MediaOutput::write(const float* interleaved, int64_t frames, std::string& error)
{
    uint8_t** converted = nullptr;
    if (av_samples_alloc_array_and_samples(&converted, nullptr, fChannels, int(frames), fEncoder->sample_fmt, 0) < 0)
        return failed("write", "out of memory", error);
    const uint8_t* in[1] = { reinterpret_cast<const uint8_t*>(interleaved) };
    const int got = swr_convert(fConvert, converted, int(frames), in, int(frames));
    const bool queued = got == int(frames) && av_audio_fifo_write(fFifo, reinterpret_cast<void**>(converted), got) == got;
    // One block holds the samples of every channel and a second the pointers to them, so two frees
    // are enough, whatever the channel count; both are done before a failure is reported.
    av_freep(&converted[0]);
    av_freep(&converted);
    if (!queued)
        return failed("write", "cannot convert to the encoder's samples", error);
    // finish() compares this count with what the written file decodes to.
    fWritten += uint64_t(frames);
    return sendFrames(false, error);
}

// Sends the short last frame, drains the encoder, then writes the container; the order matters, as
// mux() needs the complete spool. A file is then decoded from start to end and its length
// compared, unless decodedNext asks to leave that out.
bool MediaOutput::finish(std::string& error, bool decodedNext)
{
    if (!sendFrames(true, error) || !encode(nullptr, error) || !mux(error))
        return false;
    // What went into a pipe or a device cannot be opened and read again.
    if (!fWriter->replaces() || decodedNext)
        return true;
    // Only what reads back whole is reported as written.
    MediaInput check;
    bool notMedia = false;
    std::string why;
    // Damage is not accepted here, so a packet that fails to decode, or a stream shorter than its
    // container records, fails the output. open() can refuse without a message when the container
    // is one left to libsndfile, hence the fallback text.
    if (!check.open(fWriter->writingPath(), fAudioOrdinal, false, why, notMedia))
        return failed("finish", why.empty() ? "it does not read back" : why, error);
    if (check.channels() != fChannels || check.rate() != fRate)
        return failed("finish", "it reads back as another stream", error);
    std::vector<float> buffer(size_t(8192) * size_t(fChannels));
    // The samples themselves are not compared; reading to the end makes the decoder go through
    // every packet and counts the frames.
    while (check.read(buffer.data(), 8192) > 0) {
    }
    if (!check.finish(why))
        return failed("finish", why, error);
    // ADTS records no delay or length, and Matroska (as FFmpeg 5 writes it)
    // only Opus's: the others decode the encoder's priming first and their
    // last frame whole, so they may only read back longer.
    const bool matroska = fChoice.muxer == "matroska" || fChoice.muxer == "webm";
    const bool recordsLength = fChoice.muxer != "adts" &&
                               !(matroska && fEncoder->initial_padding > 0 && fEncoder->codec_id != AV_CODEC_ID_OPUS);
    // For 44100 frames written as ADTS, 46080 read back (45 frames of 1024) passes and 44032 (43
    // of them) does not. Where the length is recorded, one frame more or less is a failure.
    if (recordsLength ? check.framesRead() != fWritten : check.framesRead() < fWritten)
        return failed("finish", "it reads back as " + std::to_string(check.framesRead()) + " of " +
                                    std::to_string(fWritten) + " frames",
                      error);
    return true;
}

namespace {

// The muxer's context over the writer's descriptor, and the source whose
// streams are copied; freed together.
struct Muxing {
    AVFormatContext* out = nullptr;
    AVFormatContext* source = nullptr;
    AVPacket* packet = nullptr;
    // Runs on every way out of mux(), early failures included. The I/O context was made by mux()
    // and is not freed with the format context; its buffer is reached through pb, because FFmpeg
    // may have put another in place of the first.
    ~Muxing()
    {
        if (out != nullptr) {
            if (out->pb != nullptr) {
                av_freep(&out->pb->buffer);
                avio_context_free(&out->pb);
            }
            avformat_free_context(out);
        }
        avformat_close_input(&source);
        av_packet_free(&packet);
    }
};

bool copyChapters(const AVFormatContext* from, AVFormatContext* to)
{
    if (from->nb_chapters == 0)
        return true;
    to->chapters = static_cast<AVChapter**>(av_calloc(from->nb_chapters, sizeof(AVChapter*)));
    if (to->chapters == nullptr)
        return false;
    for (unsigned i = 0; i < from->nb_chapters; ++i) {
        AVChapter* const chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (chapter == nullptr)
            return false;
        // Start and end keep their own time base, copied with them, so no rescaling is needed.
        const AVChapter* const source = from->chapters[i];
        chapter->id = source->id;
        chapter->time_base = source->time_base;
        chapter->start = source->start;
        chapter->end = source->end;
        av_dict_copy(&chapter->metadata, source->metadata, 0);
        // Counted only once the chapter is filled in and stored, so after a failed allocation the
        // context frees exactly those it holds.
        to->chapters[to->nb_chapters++] = chapter;
    }
    return true;
}

} // namespace

// Writes the container in one go: the header, then the source's copied packets merged by time with
// the spooled audio, then the trailer. It runs after encoding because the encoder's parameters and
// all its packets are known by then, and the source can be read at its own pace.
bool MediaOutput::mux(std::string& error)
{
    Muxing m;
    int status = avformat_alloc_output_context2(&m.out, nullptr, fChoice.muxer.c_str(), nullptr);
    if (status < 0)
        return failed("write", mediaError(status), error);
    const int bufferSize = 1 << 16;
    unsigned char* const buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    m.out->pb = buffer != nullptr ? avio_alloc_context(buffer, bufferSize, 1, &fSink, nullptr, sinkWrite, sinkSeek)
                                  : nullptr;
    if (m.out->pb == nullptr) {
        // With no I/O context made, nothing else owns the buffer, so the destructor would not free
        // it.
        av_free(buffer);
        return failed("write", "out of memory", error);
    }
    // Tells the muxer in advance not to go back over what it wrote when the output is a pipe or a
    // device.
    m.out->pb->seekable = fSink.seekable ? AVIO_SEEKABLE_NORMAL : 0;
    m.out->flags |= AVFMT_FLAG_CUSTOM_IO;

    // The source's streams in their order, the leveled audio in its stream's place.
    std::vector<int> mapped; // source stream -> output stream, or -1
    int audio = -1;
    if (!fChoice.source.empty()) {
        // Opened a second time, apart from the MediaInput that decoded it, since that one discards
        // every stream but its own.
        status = avformat_open_input(&m.source, fChoice.source.c_str(), nullptr, nullptr);
        if (status >= 0)
            status = avformat_find_stream_info(m.source, nullptr);
        if (status < 0)
            return failed("write", "cannot read " + fChoice.source + " again (" + mediaError(status) + ")", error);
        av_dict_copy(&m.out->metadata, m.source->metadata, 0);
        if (!copyChapters(m.source, m.out))
            return failed("write", "out of memory", error);
        for (unsigned i = 0; i < m.source->nb_streams; ++i) {
            const AVStream* const in = m.source->streams[i];
            const bool leveled = int(i) == fChoice.sourceStream;
            // A stream the demuxer itself discards (an MP4's chapter track,
            // read into the chapters) is made again from the chapters.
            if (!leveled && in->discard == AVDISCARD_ALL) {
                mapped.push_back(-1);
                continue;
            }
            // One the container cannot take is left out, as the choice told.
            if (!leveled && !takes(m.out->oformat, in->codecpar->codec_id)) {
                // A place is kept for a stream left out, so mapped stays indexed by the source's
                // numbers: video, leveled audio, a stream not taken and a subtitle give 0, 1, -1,
                // 2.
                mapped.push_back(-1);
                continue;
            }
            AVStream* const out = avformat_new_stream(m.out, nullptr);
            if (out == nullptr)
                return failed("write", "out of memory", error);
            if (leveled) {
                audio = out->index;
                fAudioOrdinal = 0;
                // Counts the audio streams already placed before this one, as finish() opens the
                // result by audio stream and not by index. After a video and another audio stream,
                // the leveled one is output stream 2 and audio stream 1.
                for (int k = 0; k < out->index; ++k)
                    fAudioOrdinal += m.out->streams[k]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
                status = avcodec_parameters_from_context(out->codecpar, fEncoder);
                out->time_base = fEncoder->time_base;
            } else {
                status = avcodec_parameters_copy(out->codecpar, in->codecpar);
                // The source's tag belongs to its own container, and a muxer may refuse one it
                // does not know; 0 lets it pick its own for the codec.
                out->codecpar->codec_tag = 0;
                out->time_base = in->time_base;
                out->avg_frame_rate = in->avg_frame_rate;
                out->r_frame_rate = in->r_frame_rate;
                out->sample_aspect_ratio = in->sample_aspect_ratio;
            }
            if (status < 0)
                return failed("write", mediaError(status), error);
            // Keeps the marks a player goes by, such as the default stream or an attached cover
            // picture, and below them the language and title.
            out->disposition = in->disposition;
            av_dict_copy(&out->metadata, in->metadata, 0);
            mapped.push_back(out->index);
        }
        // Every packet of the source is read but the leveled stream's.
        for (unsigned i = 0; i < m.source->nb_streams; ++i)
            m.source->streams[i]->discard = mapped[i] < 0 || int(i) == fChoice.sourceStream ? AVDISCARD_ALL
                                                                                              : AVDISCARD_DEFAULT;
    } else {
        for (const auto& tag : fTags)
            av_dict_set(&m.out->metadata, tag.first.c_str(), tag.second.c_str(), 0);
        AVStream* const out = avformat_new_stream(m.out, nullptr);
        if (out == nullptr || avcodec_parameters_from_context(out->codecpar, fEncoder) < 0)
            return failed("write", "out of memory", error);
        out->time_base = fEncoder->time_base;
        audio = out->index;
    }
    // An MP4's edit lists count in the movie's time scale, a millisecond by
    // default: at the sample rate they give the audio's length to the sample.
    if (av_opt_find(m.out->priv_data, "movie_timescale", nullptr, 0, 0) != nullptr)
        av_opt_set_int(m.out->priv_data, "movie_timescale", fRate, 0);
    // A muxer may change a stream's time base while writing the header (Matroska counts in
    // milliseconds), so the output's bases are read after this call and not before.
    status = avformat_write_header(m.out, nullptr);
    if (status < 0)
        return failed("write", fSink.error != 0 ? std::strerror(fSink.error) : mediaError(status), error);
    const AVRational audioBase = m.out->streams[audio]->time_base;
    const AVRational encoderBase = fEncoder->time_base;
    // Matroska records an audio stream's delay (CodecDelay) and its reader
    // takes it off the stream's timestamps; its writer (FFmpeg 5's) does not
    // put it back. Each such stream is written that much later, as it was
    // read: nothing starts before zero, and no stream is moved to make room.
    const bool recordsDelay = fChoice.muxer == "matroska" || fChoice.muxer == "webm";
    // The delay in the stream's own ticks: 3840 samples at 48000 Hz are 80 in a millisecond base.
    // It is 0 for video, subtitles and containers that record no delay.
    const auto delayOf = [&](const AVCodecParameters* p, AVRational base) -> int64_t {
        if (!recordsDelay || p->codec_type != AVMEDIA_TYPE_AUDIO || p->initial_padding <= 0 || p->sample_rate <= 0)
            return 0;
        return av_rescale_q(p->initial_padding, AVRational{ 1, p->sample_rate }, base);
    };
    // In samples, the encoder's time base: a first packet at -1024 with a padding of 1024 comes
    // out at 0.
    const int64_t delayShift = recordsDelay ? fEncoder->initial_padding : 0;

    m.packet = av_packet_alloc();
    if (m.packet == nullptr)
        return failed("write", "out of memory", error);
    size_t next = 0; // the next spooled audio packet
    std::vector<uint8_t> data;
    // The audio packets up to a time (all of them for none) go first: the
    // muxer interleaves what it is given in order.
    const auto audioUpTo = [&](int64_t until, AVRational base, bool all) -> bool {
        while (next < fPackets.size()) {
            const Spooled& p = fPackets[next];
            // The muxer orders by decoding time; the presentation time stands in where a packet
            // has none.
            const int64_t at = p.dts != AV_NOPTS_VALUE ? p.dts : p.pts;
            // Compared across time bases, before any delay is added on either side. With a video
            // packet at 40 ms and audio at 48000 Hz, the packets at 0 and 1024 (21.3 ms) go now,
            // and the one at 2048 (42.7 ms) waits for a later call.
            if (!all && av_compare_ts(at, encoderBase, until, base) > 0)
                return true;
            AVPacket* packet = av_packet_alloc();
            if (packet == nullptr || av_new_packet(packet, p.size) < 0 ||
                !readWhole(fSpool, packet->data, size_t(p.size), off_t(p.offset))) {
                av_packet_free(&packet);
                failed("write", "cannot read the encoded audio back", error);
                return false;
            }
            packet->pts = p.pts;
            packet->dts = p.dts;
            packet->duration = p.duration;
            packet->flags = p.flags;
            if (!p.skip.empty()) {
                uint8_t* const side = av_packet_new_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, p.skip.size());
                if (side != nullptr)
                    std::memcpy(side, p.skip.data(), p.skip.size());
            }
            // The shift counts in the encoder's base, so it is added before the packet is rescaled
            // to the stream's.
            packet->pts = packet->pts != AV_NOPTS_VALUE ? packet->pts + delayShift : packet->pts;
            packet->dts = packet->dts != AV_NOPTS_VALUE ? packet->dts + delayShift : packet->dts;
            av_packet_rescale_ts(packet, encoderBase, audioBase);
            packet->stream_index = audio;
            // The muxer takes over the packet's data, whether the write succeeds or not; the free
            // below then releases just the empty shell.
            const int written = av_interleaved_write_frame(m.out, packet);
            av_packet_free(&packet);
            if (written < 0) {
                failed("write", fSink.error != 0 ? std::strerror(fSink.error) : mediaError(written), error);
                return false;
            }
            // next outlives the call, so each spooled packet is written once and the following
            // call goes on from there.
            ++next;
        }
        return true;
    };
    // Without a source this loop is passed over, and the final audioUpTo() writes the whole
    // stream.
    while (m.source != nullptr) {
        status = av_read_frame(m.source, m.packet);
        if (status == AVERROR_EOF)
            break;
        if (status < 0)
            return failed("write", "cannot copy the streams of " + fChoice.source + " (" + mediaError(status) + ")",
                          error);
        // Some demuxers find new streams while reading; an index past the ones mapped at the start
        // has no output stream and is skipped.
        const int target = m.packet->stream_index < int(mapped.size()) ? mapped[size_t(m.packet->stream_index)] : -1;
        if (target < 0 || m.packet->stream_index == fChoice.sourceStream) {
            av_packet_unref(m.packet);
            continue;
        }
        const AVRational inBase = m.source->streams[m.packet->stream_index]->time_base;
        const int64_t at = m.packet->dts != AV_NOPTS_VALUE ? m.packet->dts : m.packet->pts;
        // The audio due by this time goes ahead of the packet. One with no timestamp at all gives
        // nothing to compare and is written where it stands.
        if (at != AV_NOPTS_VALUE && !audioUpTo(at, inBase, false)) {
            av_packet_unref(m.packet);
            return false;
        }
        const int64_t delay = delayOf(m.source->streams[m.packet->stream_index]->codecpar, inBase);
        m.packet->pts = m.packet->pts != AV_NOPTS_VALUE ? m.packet->pts + delay : m.packet->pts;
        m.packet->dts = m.packet->dts != AV_NOPTS_VALUE ? m.packet->dts + delay : m.packet->dts;
        av_packet_rescale_ts(m.packet, inBase, m.out->streams[target]->time_base);
        m.packet->stream_index = target;
        // The position is the packet's place in the source file and means nothing in the output.
        m.packet->pos = -1;
        status = av_interleaved_write_frame(m.out, m.packet);
        av_packet_unref(m.packet);
        if (status < 0)
            return failed("write", fSink.error != 0 ? std::strerror(fSink.error) : mediaError(status), error);
    }
    // The audio that lies after the last copied packet; with all set, the time given is not looked
    // at.
    if (!audioUpTo(0, encoderBase, true))
        return false;
    status = av_write_trailer(m.out);
    // The last bytes may sit in the I/O buffer until now, so a full disk can show up here first;
    // the sink's error is read after the flush for that reason.
    avio_flush(m.out->pb);
    if (fSink.error != 0)
        return failed("write", std::strerror(fSink.error), error);
    if (status < 0 || m.out->pb->error < 0)
        return failed("write", mediaError(status < 0 ? status : m.out->pb->error), error);
    return true;
}

} // namespace Render
