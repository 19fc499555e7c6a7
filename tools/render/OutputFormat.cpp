// SPDX-License-Identifier: ISC
#include "OutputFormat.hpp"

#include "Encodings.hpp"

#include <strings.h>

namespace Render {

namespace {

// RIFF and AIFF chunk sizes are 32-bit; headers and tags take a little of it.
constexpr uint64_t kChunkLimitBytes = 0xFFFFFFFFull - (1u << 20);

// A name that encodingNamed() doesn't find gives float, not an error.
int encodingFor(const std::string& name)
{
    const Encoding* const encoding = encodingNamed(name);
    return encoding != nullptr ? encoding->format : SF_FORMAT_FLOAT;
}

// libsndfile judges the container, encoding, channel count and rate together, since a container
// may take an encoding at some rates or channel counts and refuse it at others.
bool valid(int format, int channels, int rate)
{
    SF_INFO info = {};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    return sf_format_check(&info) != 0;
}

// Expects the bare encoding, already masked with SF_FORMAT_SUBMASK. Whatever isn't listed counts
// as integer, so a new float or lossy encoding has to be added here, or choice.clips will be set
// for it.
bool isInteger(int encoding)
{
    switch (encoding) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return false;
    default:
        return true;
    }
}

// An encoding of samples one by one: written, it reads back exactly as long.
// The compressed ones (ADPCM, GSM, G.72x, DWVW) code blocks, the last padded
// out, and libsndfile writes some of them in no container.
bool codesSamples(int encoding)
{
    switch (encoding) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return true;
    default:
        return false;
    }
}

} // namespace

int sampleDepth(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
        return 32;
    default:
        return 0;
    }
}

bool isIntegerEncoding(int encoding)
{
    return isInteger(encoding & SF_FORMAT_SUBMASK);
}

// Masks the format itself, so a whole format and a bare encoding both work. Companded encodings
// such as u-law fall under the default and count as not lossy.
bool isLossy(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return true;
    default:
        return false;
    }
}

bool isLossy(const FormatChoice& choice)
{
    return choice.media.muxer.empty() ? isLossy(choice.format) : choice.media.lossy;
}

// The limit is 4294967295 - 1048576 = 4293918719 bytes, and a size equal to it still fits. Types
// outside the list, RF64 among them, pass at any size.
bool passesContainerLimit(int format, uint64_t bytes)
{
    const int type = format & SF_FORMAT_TYPEMASK;
    const bool limited = type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX || type == SF_FORMAT_AIFF ||
                         type == SF_FORMAT_AU;
    return limited && bytes > kChunkLimitBytes;
}

int containerForName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "out.d/take" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return 0;
    const std::string extension = path.substr(dot + 1);
    static const struct {
        const char* extension;
        int format;
    } aliases[] = {
        { "ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS }, { "oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS },
        { "opus", SF_FORMAT_OGG | SF_FORMAT_OPUS },  { "mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III },
        { "aif", SF_FORMAT_AIFF },                   { "aifc", SF_FORMAT_AIFF },
    };
    // The aliases go first because libsndfile's list of major formats gives a container without a
    // codec, while .ogg, .opus and .mp3 must bring theirs along.
    for (const auto& alias : aliases) {
        if (strcasecmp(extension.c_str(), alias.extension) == 0)
            return alias.format;
    }
    int count = 0;
    // These queries concern the library and not an open file, hence the null handle.
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count));
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info = {};
        // The field works both ways: it passes the index in and comes back as the format code.
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof(info)) == 0 && info.extension != nullptr &&
            strcasecmp(extension.c_str(), info.extension) == 0)
            return info.format;
    }
    return 0;
}

namespace {

// Stricter than containerForName(): a trailing dot and a name that starts with its only dot give
// no extension either, so "take." and "dir/.wav" both return an empty string.
std::string extensionOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size() ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return "";
    return path.substr(dot + 1);
}

// The extensions of the containers written, in the order users look for them.
std::string writtenExtensions()
{
    std::string list = ".wav .flac .ogg .opus .mp3";
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count));
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info = {};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof(info)) != 0 || info.extension == nullptr ||
            info.format == SF_FORMAT_SD2 || info.format == SF_FORMAT_RAW)
            continue;
        const std::string extension = std::string(".") + info.extension;
        if ((" " + list + " ").find(" " + extension + " ") == std::string::npos)
            list += " " + extension;
    }
    return list;
}

} // namespace

bool containerForOutput(const std::string& path, int& container, std::string& error)
{
    container = 0;
    const std::string extension = extensionOf(path);
    if (extension.empty())
        return true;
    container = containerForName(path);
    if (container != 0 || !mediaMuxerFor(path).empty())
        return true;
    error = "OUTPUT " + path + ": ." + extension + " names no container quietan-render writes (" +
            writtenExtensions() + ", and through FFmpeg .m4a .mp4 .mov .mkv .mka .webm .aac and others)";
    return false;
}

std::string containerName(int format)
{
    SF_FORMAT_INFO info = {};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) == 0 && info.name != nullptr) {
        // Keeps the first word of libsndfile's description, so that "WAV (Microsoft)" reads "WAV"
        // in a message.
        const std::string name = info.name;
        return name.substr(0, name.find(' '));
    }
    return "this container";
}

// Counts sample data alone, without headers: a minute of 24-bit stereo at 48000 Hz is 2880000 * 2
// * 3 = 17280000 bytes. An unknown, negative length counts as 0.
uint64_t dataBytes(int format, int channels, int64_t frames)
{
    uint64_t bytes = 2; // the compressed encodings hold less than 16 bits a sample
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        bytes = 1;
        break;
    case SF_FORMAT_PCM_24:
        bytes = 3;
        break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        bytes = 4;
        break;
    case SF_FORMAT_DOUBLE:
        bytes = 8;
        break;
    default:
        break;
    }
    return uint64_t(frames < 0 ? 0 : frames) * uint64_t(channels) * bytes;
}

bool chooseOutputFormat(int container, const SF_INFO& input, int channels, const std::string& encoding,
                        int64_t frames, FormatChoice& choice, std::string& error)
{
    const int type = container != 0 ? container & SF_FORMAT_TYPEMASK : input.format & SF_FORMAT_TYPEMASK;
    const int named = container & SF_FORMAT_SUBMASK; // .ogg, .opus, .mp3 name their codec too
    const int rate = input.samplerate;
    // Sound Designer II keeps its audio's description in a resource fork that
    // libsndfile writes as a second file beside it, where the temporary's
    // rename cannot take it; a headerless RAW file cannot be read back to
    // check it. Both are refused before anything is read.
    if (type == SF_FORMAT_SD2 || type == SF_FORMAT_RAW) {
        error = "the " + containerName(type) + " container cannot be written whole and in place: choose .wav, .flac, .caf or .w64";
        return false;
    }
    int format = 0;
    if (!encoding.empty()) {
        format = type | encodingFor(encoding);
        if (!valid(format, channels, rate)) {
            error = "the " + containerName(type) + " container does not take --format " + encoding;
            return false;
        }
    } else {
        // The input's own encoding where it is one of samples (a lossy or a
        // compressed input's is not: it decodes to float), else float, else
        // the container's usual one.
        const int own = input.format & SF_FORMAT_SUBMASK;
        const int kept = codesSamples(own) ? own : 0;
        const int candidates[] = { named, kept, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_VORBIS };
        for (const int candidate : candidates) {
            if (candidate != 0 && valid(type | candidate, channels, rate)) {
                format = type | candidate;
                break;
            }
        }
        if (format == 0) {
            error = "cannot write a " + containerName(type) + " file of " + std::to_string(channels) +
                    " channel(s) at " + std::to_string(rate) + " Hz";
            return false;
        }
    }

    // A WAV file that would pass its 4 GiB is written as RF64, which keeps the
    // WAV layout with 64-bit sizes; of unknown length, it becomes RF64 only if it
    // grows past the limit. AIFF and AU have no such form.
    choice.note.clear();
    const bool wav = type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX;
    choice.mayGrow = wav && frames < 0;
    if (frames >= 0 && passesContainerLimit(format, dataBytes(format, channels, frames))) {
        if (wav) {
            format = SF_FORMAT_RF64 | (format & SF_FORMAT_SUBMASK);
            choice.note = "the output passes the 4 GiB a WAV file can hold: it is written as RF64";
        } else {
            error = "the output would pass the 4 GiB a " + containerName(type) +
                    " file can hold; choose .rf64, .w64, .caf or .flac";
            return false;
        }
    }
    choice.format = format;
    choice.clips = isInteger(format & SF_FORMAT_SUBMASK);
    return true;
}

} // namespace Render
