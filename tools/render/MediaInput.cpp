// SPDX-License-Identifier: ISC
#include "MediaInput.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace Render {

void setUpMedia()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        // A video's largest packet, an attachment's or a cover's whole picture: far under this.
        av_max_alloc(size_t(256) << 20);
    });
}

std::string mediaError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

namespace {

// Containers libsndfile reads: their files stay on its path, damaged or not.
bool readBySndfile(const char* name)
{
    static const char* const kSndfile[] = { "wav", "w64", "aiff", "flac", "ogg", "mp3", "au", "caf", "voc",
                                            "ircam", "nistsphere", "paf", "avr", "sds", "rf64" };
    for (const char* const known : kSndfile) {
        if (std::strcmp(name, known) == 0)
            return true;
    }
    return false;
}

// Whether every stream of an Ogg file is Vorbis or Opus audio, as libsndfile reads them.
bool onlyVorbisOrOpus(const AVFormatContext* format)
{
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecID codec = format->streams[i]->codecpar->codec_id;
        if (codec != AV_CODEC_ID_VORBIS && codec != AV_CODEC_ID_OPUS)
            return false;
    }
    return true;
}

// What a user calls the container: the first of FFmpeg's names for its family.
std::string containerCalled(const AVInputFormat* format)
{
    const std::string names = format->name;
    if (names.rfind("mov,", 0) == 0)
        return "mp4";
    return names.substr(0, names.find(','));
}

// Whether FFmpeg knows the container from the file's first bytes (an MP4
// without its index still starts as one).
bool probed(const std::string& path)
{
    std::vector<unsigned char> head(4096 + AVPROBE_PADDING_SIZE, 0);
    FILE* const file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    const size_t got = std::fread(head.data(), 1, 4096, file);
    std::fclose(file);
    AVProbeData probe = {};
    probe.filename = ""; // by content alone: a name ending .m4a proves nothing
    probe.buf = head.data();
    probe.buf_size = int(got);
    int score = 0;
    const AVInputFormat* const format = av_probe_input_format2(&probe, 1, &score);
    return format != nullptr && !readBySndfile(format->name);
}

} // namespace

MediaInput::~MediaInput()
{
    close();
}

void MediaInput::close()
{
    swr_free(&fConvert);
    avcodec_free_context(&fDecoder);
    avformat_close_input(&fFormat);
    av_packet_free(&fPacket);
    av_frame_free(&fFrame);
}

bool MediaInput::open(const std::string& path, int audioStream, bool acceptShort, std::string& error, bool& notMedia)
{
    setUpMedia();
    notMedia = false;
    fPath = path;
    fWanted = audioStream;
    fAcceptShort = acceptShort;
    int status = avformat_open_input(&fFormat, path.c_str(), nullptr, nullptr);
    if (status < 0) {
        // A container FFmpeg knows by name, cut before its index: one FFmpeg
        // cannot read at all is libsndfile's failure to tell.
        notMedia = !probed(path);
        error = "input " + path + " cannot be read: " + mediaError(status) +
                " (it may be damaged or cut short)";
        return false;
    }
    const bool ogg = std::strcmp(fFormat->iformat->name, "ogg") == 0;
    if (readBySndfile(fFormat->iformat->name) && !ogg) {
        notMedia = true;
        return false;
    }
    fContainer = containerCalled(fFormat->iformat);
    status = avformat_find_stream_info(fFormat, nullptr);
    if (status < 0 || (ogg && onlyVorbisOrOpus(fFormat))) {
        // Ogg Vorbis and Opus are libsndfile's, and this one it did not
        // read; Ogg of other streams (FLAC, Speex, a video's) is FFmpeg's.
        notMedia = ogg;
        error = "input " + path + " is damaged: its streams cannot be read (" + mediaError(status) + ")";
        return false;
    }
    if (audioStream < 0) {
        fStream = av_find_best_stream(fFormat, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (fStream < 0) {
            error = "input " + path + " (" + fContainer + ") holds no audio stream";
            notMedia = fFormat->nb_streams == 0;
            return false;
        }
    } else {
        int seen = 0;
        for (unsigned i = 0; i < fFormat->nb_streams; ++i) {
            if (fFormat->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && seen++ == audioStream)
                fStream = int(i);
        }
        if (fStream < 0) {
            error = "input " + path + " has " + std::to_string(seen) + " audio stream(s): --stream " +
                    std::to_string(audioStream) + " names none (they count from 0)";
            return false;
        }
    }
    fCopied.clear();
    for (unsigned i = 0; i < fFormat->nb_streams; ++i) {
        AVStream* const stream = fFormat->streams[i];
        if (int(i) != fStream && stream->discard != AVDISCARD_ALL)
            fCopied.push_back(OtherStream{ int(i), int(stream->codecpar->codec_id) });
        stream->discard = int(i) == fStream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    return openDecoder(error);
}

bool MediaInput::openDecoder(std::string& error)
{
    const AVStream* const stream = fFormat->streams[fStream];
    const AVCodecParameters* const parameters = stream->codecpar;
    fCodec = avcodec_get_name(parameters->codec_id);
    const std::string named = "input " + fPath + ": audio stream 0:" + std::to_string(fStream) + " (" + fCodec + ")";
    fChannels = parameters->ch_layout.nb_channels;
    fRate = parameters->sample_rate;
    if (fChannels != 1 && fChannels != 2) {
        error = named + " has " + std::to_string(fChannels) +
                " channels; only mono and stereo streams can be leveled (--stream N chooses another)";
        return false;
    }
    const AVCodec* const codec = avcodec_find_decoder(parameters->codec_id);
    fDecoder = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (fDecoder == nullptr || avcodec_parameters_to_context(fDecoder, parameters) < 0) {
        error = named + " has no decoder";
        return false;
    }
    fDecoder->pkt_timebase = stream->time_base;
    int status = avcodec_open2(fDecoder, codec, nullptr);
    if (status < 0 || fRate <= 0) {
        error = named + " cannot be decoded: " + mediaError(status);
        return false;
    }
    AVChannelLayout layout = {};
    av_channel_layout_default(&layout, fChannels);
    AVChannelLayout from = {};
    if (fDecoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_copy(&from, &fDecoder->ch_layout) < 0)
        av_channel_layout_default(&from, fChannels);
    status = swr_alloc_set_opts2(&fConvert, &layout, AV_SAMPLE_FMT_FLT, fRate, &from, fDecoder->sample_fmt, fRate, 0,
                                 nullptr);
    av_channel_layout_uninit(&from);
    av_channel_layout_uninit(&layout);
    if (status < 0 || swr_init(fConvert) < 0) {
        error = named + " cannot be converted to float: " + mediaError(status);
        return false;
    }
    fPacket = av_packet_alloc();
    fFrame = av_frame_alloc();
    // The length the container records: an MP4's edit list gives it to the
    // sample, and the decoder gives its last frame whole.
    fDeclared = -1;
    if (fContainer == "mp4" && stream->duration > 0 && stream->duration != AV_NOPTS_VALUE)
        fDeclared = av_rescale_q(stream->duration, stream->time_base, AVRational{ 1, fRate });
    // The stream's own length where the container records one (Matroska's
    // DURATION tag, a stream's duration), else the container's, for a file
    // of one audio stream and nothing else in time (a video's runs as long
    // as it likes, the audio often ending first).
    fContainerFrames = -1;
    const AVDictionaryEntry* const tag = av_dict_get(stream->metadata, "DURATION", nullptr, 0);
    unsigned hours = 0, minutes = 0;
    double seconds = 0.0;
    // The streams that run in time beside the audio (a cover picture does not).
    int audioStreams = 0, timedStreams = 0;
    for (unsigned i = 0; i < fFormat->nb_streams; ++i) {
        const AVStream* const other = fFormat->streams[i];
        const AVMediaType type = other->codecpar->codec_type;
        audioStreams += type == AVMEDIA_TYPE_AUDIO;
        timedStreams += type != AVMEDIA_TYPE_ATTACHMENT && (other->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
    }
    // The stream's own end (Matroska's timestamps are in milliseconds, and a
    // decoder drops the codec's delay, Opus's pre-skip) is missed by a few
    // milliseconds at most; the container's, by whatever other stream ends later.
    fSlack = fRate / 2;
    if (tag != nullptr && std::sscanf(tag->value, "%u:%u:%lf", &hours, &minutes, &seconds) == 3) {
        fContainerFrames = int64_t((hours * 3600.0 + minutes * 60.0 + seconds) * fRate);
        fSlack = fRate / 20 + std::max(parameters->initial_padding, 0);
    } else if (fFormat->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) {
        // A length FFmpeg guessed from the file's size and a bit rate (ADTS,
        // whose bit rate varies with the audio) is recorded nowhere: the
        // stream's duration is that guess too.
    } else if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE)
        fContainerFrames = av_rescale_q(stream->duration, stream->time_base, AVRational{ 1, fRate });
    else if (audioStreams == 1 && timedStreams == 1 && fFormat->duration > 0)
        fContainerFrames = av_rescale_q(fFormat->duration, AV_TIME_BASE_Q, AVRational{ 1, fRate });
    fPending.clear();
    fPendingAt = 0;
    fRead = 0;
    fEnded = fFlushed = false;
    fFailure.clear();
    return true;
}

bool MediaInput::rewind(std::string& error)
{
    // Opened afresh: the decoder's priming and the container's edits apply as the first time.
    close();
    fStream = -1;
    bool notMedia = false;
    const uint64_t lost = fLost;
    if (!open(fPath, fWanted, fAcceptShort, error, notMedia)) {
        if (error.empty())
            error = "cannot read input " + fPath + " a second time";
        return false;
    }
    fLost = lost;
    return true;
}

int MediaInput::codecId() const
{
    return fFormat != nullptr && fStream >= 0 ? int(fFormat->streams[fStream]->codecpar->codec_id) : 0;
}

int64_t MediaInput::bitRate() const
{
    return fFormat != nullptr && fStream >= 0 ? fFormat->streams[fStream]->codecpar->bit_rate : 0;
}

int MediaInput::bitsPerSample() const
{
    if (fFormat == nullptr || fStream < 0)
        return 0;
    const AVCodecParameters* const parameters = fFormat->streams[fStream]->codecpar;
    return parameters->bits_per_raw_sample > 0 ? parameters->bits_per_raw_sample : parameters->bits_per_coded_sample;
}

bool MediaInput::hasOtherStreams() const
{
    return fFormat != nullptr && fFormat->nb_streams > 1;
}

// Frames from the decoder into fPending; false when there are none left.
bool MediaInput::decodeMore()
{
    fPending.clear();
    fPendingAt = 0;
    while (fPending.empty() && !fEnded && fFailure.empty()) {
        int status = avcodec_receive_frame(fDecoder, fFrame);
        if (status == 0) {
            const int frames = fFrame->nb_samples;
            fPending.resize(size_t(frames) * size_t(fChannels));
            uint8_t* out[1] = { reinterpret_cast<uint8_t*>(fPending.data()) };
            const int got = swr_convert(fConvert, out, frames, const_cast<const uint8_t**>(fFrame->extended_data),
                                        frames);
            fPending.resize(size_t(std::max(got, 0)) * size_t(fChannels));
            av_frame_unref(fFrame);
            continue;
        }
        if (status == AVERROR_EOF) {
            fEnded = true;
            break;
        }
        if (status != AVERROR(EAGAIN)) {
            // A frame that does not decode: its packet is lost.
            if (!fAcceptShort) {
                fFailure = "its audio does not decode after " + std::to_string(fRead) + " frames (" +
                           mediaError(status) + ")";
                break;
            }
            ++fLost;
            continue;
        }
        if (fFlushed) {
            fEnded = true;
            break;
        }
        status = av_read_frame(fFormat, fPacket);
        if (status == AVERROR_EOF || (status < 0 && fAcceptShort)) {
            avcodec_send_packet(fDecoder, nullptr);
            fFlushed = true;
            continue;
        }
        if (status < 0) {
            fFailure = "it cannot be read after " + std::to_string(fRead) + " frames (" + mediaError(status) + ")";
            break;
        }
        if (fPacket->stream_index == fStream) {
            status = avcodec_send_packet(fDecoder, fPacket);
            if (status < 0 && status != AVERROR(EAGAIN)) {
                if (!fAcceptShort)
                    fFailure = "its audio does not decode after " + std::to_string(fRead) + " frames (" +
                               mediaError(status) + ")";
                else
                    ++fLost;
            }
        }
        av_packet_unref(fPacket);
    }
    return !fPending.empty();
}

int64_t MediaInput::read(float* interleaved, int64_t frames)
{
    int64_t done = 0;
    while (done < frames) {
        if (fDeclared >= 0 && int64_t(fRead) >= fDeclared)
            break; // the edit list ends here: the rest is the encoder's padding
        if (fPendingAt >= fPending.size() && !decodeMore())
            break;
        int64_t take = std::min<int64_t>(frames - done, int64_t((fPending.size() - fPendingAt) / size_t(fChannels)));
        if (fDeclared >= 0)
            take = std::min<int64_t>(take, fDeclared - int64_t(fRead));
        std::copy_n(fPending.data() + fPendingAt, size_t(take) * size_t(fChannels), interleaved + done * fChannels);
        fPendingAt += size_t(take) * size_t(fChannels);
        done += take;
        fRead += uint64_t(take);
    }
    return done;
}

bool MediaInput::finish(std::string& error)
{
    const std::string named = "input " + fPath;
    if (!fFailure.empty()) {
        error = named + " is damaged: " + fFailure + " (--accept-short levels what decodes)";
        return false;
    }
    if (fRead == 0) {
        error = named + " holds no audio that decodes";
        return false;
    }
    // A file cut short ends well before the length its container records.
    const int64_t expected = fDeclared >= 0 ? fDeclared : fContainerFrames;
    const int64_t slack = fDeclared >= 0 ? 0 : fSlack;
    fBeyondHeld = expected > 0 && int64_t(fRead) + slack < expected ? expected : -1;
    if (!fAcceptShort && fBeyondHeld > 0) {
        error = named + " ends after " + std::to_string(fRead) + " of the " + std::to_string(expected) +
                " frames its container records: it is damaged or cut short (--accept-short levels what it holds)";
        return false;
    }
    return true;
}

} // namespace Render
