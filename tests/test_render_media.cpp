// SPDX-License-Identifier: ISC
// quietan-render on the files libsndfile does not take, through FFmpeg's
// libraries: videos leveled in place of their audio (their other streams
// copied packet for packet, the audio sample-aligned and exactly as long),
// audio into MP4, ADTS and Matroska, and the contract on them: damage,
// overwriting, signals and a full disk. Every input is made here by ffmpeg
// from its own test sources, and every output is checked by ffmpeg.
#include "support/RenderTest.hpp"

#include <dirent.h>
#include <sys/mount.h>

#include <numeric>

namespace {

const std::string kB = "--bundle '" + kBundle + "' ";

bool installed(const char* program)
{
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command line, its outputs in files.
Result shell(const std::string& folder, const std::string& line)
{
    const std::string out = folder + "/.stdout", err = folder + "/.stderr";
    const int status = std::system(("{ " + line + "; } >'" + out + "' 2>'" + err + "' </dev/null").c_str());
    Result result{ WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(out), readText(err) };
    unlink(out.c_str());
    unlink(err.c_str());
    return result;
}

std::vector<std::string> listing(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* const dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name != ".stdout" && name != ".stderr")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Stereo that tells its channels apart and its time apart: a tone and noise
// on each side, the left falling, the right a little lower and falling slower.
std::string programSource(int rate, int seconds)
{
    return "-f lavfi -i \"aevalsrc=exprs='(0.04+0.45*exp(-t/2))*(sin(2*PI*330*t)+0.2*(random(0)-0.5))|"
           "(0.3-0.03*t)*(sin(2*PI*523*t+1)+0.2*(random(1)-0.5))':s=" +
           std::to_string(rate) + ":d=" + std::to_string(seconds) + "\"";
}

std::string videoSource(int seconds)
{
    return "-f lavfi -i testsrc=size=160x120:rate=25:duration=" + std::to_string(seconds);
}

struct Container {
    const char* name;
    const char* extension;
    int rate;
    std::string codecs; // ffmpeg's options after the inputs
    bool video;
    const char* codec;     // the audio codec, as the report names it
    const char* container; // as the report names it
};

const std::vector<Container>& containers()
{
    static const std::vector<Container> table = {
        { "MP4 (AAC)", "mp4", 44100, "-map 0:v -map 1:a -c:v libx264 -c:a aac -b:a 128k", true, "aac", "mp4" },
        { "M4A (AAC)", "m4a", 44100, "-map 1:a -c:a aac -b:a 96k", false, "aac", "mp4" },
        // A second audio stream and a title: kept as they are.
        { "MKV (Opus)", "mkv", 48000,
          "-f lavfi -i sine=f=200:d=6:sample_rate=48000 -map 0:v -map 1:a -map 2:a -c:v libx264 -c:a libopus "
          "-metadata title=Interview",
          true, "opus", "matroska" },
        { "WebM (Opus)", "webm", 48000, "-map 0:v -map 1:a -c:v libvpx-vp9 -deadline realtime -c:a libopus", true,
          "opus", "matroska" },
        { "MOV (PCM)", "mov", 48000, "-map 0:v -map 1:a -c:v mpeg4 -c:a pcm_s16le", true, "pcm_s16le", "mp4" },
    };
    return table;
}

bool makeInput(const std::string& folder, const Container& c, const std::string& path, int seconds = 6)
{
    const std::string line = "ffmpeg -v error -y " + videoSource(seconds) + " " + programSource(c.rate, seconds) +
                             " " + c.codecs + " '" + path + "'";
    return shell(folder, line).status == 0;
}

// The audio stream as ffmpeg decodes it: interleaved stereo float.
std::vector<float> decoded(const std::string& folder, const std::string& path, const std::string& map = "0:a:0")
{
    const std::string raw = folder + "/decoded.f32";
    shell(folder, "ffmpeg -v error -y -i '" + path + "' -map " + map + " -ac 2 -f f32le '" + raw + "'");
    const std::string bytes = readText(raw);
    unlink(raw.c_str());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// ffmpeg's checksums of every packet of these streams, timestamps and all.
std::string packets(const std::string& folder, const std::string& path, const std::string& maps)
{
    return shell(folder, "ffmpeg -v error -i '" + path + "' " + maps + " -c copy -f framemd5 -").out;
}

std::string probe(const std::string& folder, const std::string& path, const std::string& entries)
{
    return shell(folder, "ffprobe -v error -select_streams a:0 -show_entries " + entries + " -of csv=p=0 '" + path +
                             "'")
        .out;
}

// The lag (within ±range) at which out best matches in, on one channel.
int bestLag(const std::vector<float>& in, const std::vector<float>& out, int channel, int range)
{
    const long frames = long(std::min(in.size(), out.size()) / 2);
    double best = -1e300;
    int at = 0;
    for (int lag = -range; lag <= range; ++lag) {
        double sum = 0.0;
        for (long i = std::max(0L, long(-lag)); i < frames - std::max(0, lag); ++i)
            sum += double(in[size_t(2 * i + channel)]) * double(out[size_t(2 * (i + lag) + channel)]);
        if (sum > best) {
            best = sum;
            at = lag;
        }
    }
    return at;
}

// The least-squares gain of out over in on one channel, in dB, and how much of out it explains.
std::pair<double, double> gainOf(const std::vector<float>& in, const std::vector<float>& out, int channel)
{
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (size_t i = size_t(channel); i < std::min(in.size(), out.size()); i += 2) {
        xy += double(in[i]) * double(out[i]);
        xx += double(in[i]) * double(in[i]);
        yy += double(out[i]) * double(out[i]);
    }
    return { 20.0 * std::log10(xy / xx), xy / std::sqrt(xx * yy) };
}

// ffmpeg's own meter on a file's first audio stream: integrated loudness and true peak.
std::pair<double, double> ffmpegLoudness(const std::string& folder, const std::string& path, std::string& summaryText)
{
    const std::string text = shell(folder, "ffmpeg -nostats -hide_banner -i '" + path +
                                               "' -map 0:a:0 -af ebur128=peak=true -f null - 2>&1")
                                 .out;
    const std::string summary = text.substr(std::min(text.size(), text.rfind("Summary:")));
    const auto figure = [&](const char* label) {
        const size_t at = summary.find(label);
        return at == std::string::npos ? NAN : std::atof(summary.c_str() + at + std::strlen(label));
    };
    summaryText = summary;
    return { figure("I:"), figure("Peak:") };
}

} // namespace

// Each container in each mode: the video's packets are the input's, byte for
// byte with their timestamps, and so is every other stream; the audio
// decodes sample-aligned with the input's (held, at the gain the report
// gives on both channels), exactly as long, in its own codec; limited to a
// target, it measures on target under the ceiling by ffmpeg's meter.
TEST_F(Render, VideosAndTheirKinAreLeveledInPlaceOfTheirAudio)
{
    if (!installed("ffmpeg") || !installed("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::vector<std::pair<std::string, std::string>> modes = {
        { "live", "" }, { "held", "--hold" }, { "limited to a target", "--hold --target-lufs -16 --limit" }
    };
    for (const Container& c : containers()) {
        const std::string in = path(std::string("in.") + c.extension);
        ASSERT_TRUE(makeInput(folder, c, in)) << c.name;
        const std::vector<float> original = decoded(folder, in);
        ASSERT_GT(original.size(), 2u * size_t(c.rate) * 5) << c.name;
        const std::string others = c.video ? "-map 0:v" + std::string(c.extension == std::string("mkv") ? " -map 0:a:1" : "")
                                           : "";
        for (const auto& mode : modes) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode.first);
            const std::string out = path(std::string("out.") + c.extension);
            const Result r = run(kB + "-q -y " + mode.second + " --report " + shellWord(path("r.json")) + " " +
                                 shellWord(in) + " " + shellWord(out));
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string json = readText(path("r.json"));
            // The stream leveled by its index in the file, as ffprobe counts it.
            std::string index = shell(folder, "ffprobe -v error -select_streams a:0 -show_entries stream=index "
                                              "-of csv=p=0 " + shellWord(in)).out;
            index.erase(index.find_last_not_of(" \n") + 1);
            EXPECT_NE(json.find(std::string("\"input_stream\": {\"container\": \"") + c.container + "\", \"codec\": \"" +
                                c.codec + "\", \"index\": " + index + "}"),
                      std::string::npos)
                << index << "\n" << json;
            if (!others.empty()) {
                EXPECT_EQ(packets(folder, out, others), packets(folder, in, others));
            }
            EXPECT_EQ(probe(folder, out, "stream=codec_name,sample_rate,channels"),
                      probe(folder, in, "stream=codec_name,sample_rate,channels"));
            // The length the container records, where it records one, and what ffmpeg decodes.
            EXPECT_EQ(probe(folder, out, "stream=duration_ts"), probe(folder, in, "stream=duration_ts"));
            const std::vector<float> leveled = decoded(folder, out);
            EXPECT_EQ(leveled.size(), original.size());
            for (int channel = 0; channel < 2; ++channel)
                EXPECT_EQ(bestLag(original, leveled, channel, 48), 0) << "channel " << channel;
            if (mode.first == "held") {
                const double net = jsonValue(json, "net_gain_db");
                for (int channel = 0; channel < 2; ++channel) {
                    const std::pair<double, double> gain = gainOf(original, leveled, channel);
                    EXPECT_NEAR(gain.first, net, c.codec == std::string("pcm_s16le") ? 0.01 : 0.2) << "channel " << channel;
                    EXPECT_GT(gain.second, c.codec == std::string("pcm_s16le") ? 0.9999 : 0.95) << "channel " << channel;
                }
            }
            if (mode.first == "limited to a target") {
                std::string summary;
                const std::pair<double, double> measured = ffmpegLoudness(folder, out, summary);
                // The tool's tolerance of 0.1 LU, and ffmpeg's figure rounded to 0.1.
                EXPECT_NEAR(measured.first, -16.0, 0.15) << summary;
                EXPECT_LE(measured.second, -1.0 + 0.05) << summary << json;
            }
        }
        if (c.extension == std::string("mkv")) {
            const std::string tags = shell(folder, "ffprobe -v error -show_entries format_tags=title -of csv=p=0 '" +
                                                       path("out.mkv") + "'")
                                         .out;
            EXPECT_EQ(tags, "Interview\n");
        }
    }
}

// --codec names an encoder or a codec (as ffmpeg's -c:a and its codec list
// do): either way the stream written is of that codec.
TEST_F(Render, ACodecIsNamedByItsEncoderOrByItself)
{
    if (!installed("ffmpeg") || !installed("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    writeWav(path("in.wav"), programLike(48000, 48000.0, 0.5f), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
    const std::pair<const char*, const char*> names[] = {
        { "libmp3lame", "mp3" }, { "mp3", "mp3" },   { "libvorbis", "vorbis" }, { "vorbis", "vorbis" },
        { "libopus", "opus" },   { "opus", "opus" }, { "flac", "flac" },        { "aac", "aac" },
    };
    for (const auto& [codec, written] : names) {
        SCOPED_TRACE(codec);
        const Result r = run(kB + "-q -y --codec " + codec + " " + shellWord(path("in.wav")) + " " +
                             shellWord(path("out.mka")));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string name = probe(folder, path("out.mka"), "stream=codec_name");
        name.erase(name.find_last_not_of(" \n") + 1);
        EXPECT_EQ(name, written);
    }
    // A video's encoder or codec, or none at all, is refused before anything is written.
    unlink(path("out.mka").c_str());
    for (const char* codec : { "mpeg4", "h264", "nosuch" }) {
        SCOPED_TRACE(codec);
        const Result r = run(kB + "-q -y --codec " + codec + " " + shellWord(path("in.wav")) + " " +
                             shellWord(path("out.mka")));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("names no audio encoder"), std::string::npos) << r.err;
        EXPECT_NE(access(path("out.mka").c_str(), F_OK), 0);
    }
}

// A lossless codec through FFmpeg keeps the depth of the samples libsndfile
// read: 16 bits stay 16, 24 bits and float become 24 (as much as FLAC
// holds), in FLAC and in ALAC, every sample within one step of the same
// command's integer WAV at that depth.
TEST_F(Render, ALosslessOutputThroughFfmpegKeepsTheInputsDepth)
{
    if (!installed("ffmpeg") || !installed("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const StereoBuffer audio = programLike(48000, 48000.0, 0.5f);
    const struct {
        const char* input;
        int format;
        const char* output;
        const char* codec;
        int bits;
    } cases[] = {
        { "s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "s16.mka", "", 16 },
        { "s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "s24.mka", "", 24 },
        { "f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "f32.mka", "", 24 },
        { "s32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, "s32.mka", "", 24 },
        { "s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "s24.m4a", "--codec alac ", 24 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        writeWav(path(c.input), audio, 2, c.format, 48000);
        const Result r = run(kB + "-q -y " + c.codec + shellWord(path(c.input)) + " " + shellWord(path(c.output)));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string bits = probe(folder, path(c.output), "stream=bits_per_raw_sample");
        bits.erase(bits.find_last_not_of(" \n") + 1);
        EXPECT_EQ(bits, std::to_string(c.bits));
        const std::string depth = c.bits == 16 ? "pcm16" : "pcm24";
        ASSERT_EQ(run(kB + "-q -y --format " + depth + " " + shellWord(path(c.input)) + " " + shellWord(path("same.wav")))
                      .status,
                  0);
        const ReadBack same = readWav(path("same.wav"));
        const std::vector<float> written = decoded(folder, path(c.output));
        ASSERT_EQ(written.size(), same.samples.size());
        const double step = std::ldexp(1.0, 1 - c.bits);
        double farthest = 0.0;
        for (size_t i = 0; i < written.size(); ++i)
            farthest = std::max(farthest, std::fabs(double(written[i]) - double(same.samples[i])));
        EXPECT_LE(farthest, 1.01 * step) << "steps: " << farthest / step;
    }
}

// Ogg holding what libsndfile does not read (FLAC, Speex, a video's Theora
// beside Vorbis) goes through FFmpeg, leveled as any file it reads: held,
// every frame ffmpeg decodes, times one gain; an Ogg Vorbis file libsndfile
// finds damaged stays refused in libsndfile's words.
TEST_F(Render, OggThatLibsndfileDoesNotReadGoesThroughFfmpeg)
{
    if (!installed("ffmpeg") || !installed("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string source = programSource(48000, 4);
    const struct {
        const char* name;
        std::string making;
        const char* codec;
    } files[] = {
        { "flac.oga", source + " -c:a flac", "flac" },
        { "theora.ogv", videoSource(4) + " " + source + " -c:v libtheora -c:a libvorbis", "vorbis" },
        { "speex.spx", source + " -ar 16000 -c:a libspeex", "speex" },
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string in = path(f.name);
        if (shell(folder, "ffmpeg -v error -y " + f.making + " " + shellWord(in)).status != 0) {
            std::cout << "ffmpeg cannot write " << f.name << " here: not tried\n";
            continue;
        }
        const Result r = run(kB + "-q -y --hold --report " + shellWord(path("r.json")) + " " + shellWord(in) + " " +
                             shellWord(path("out.wav")));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = readText(path("r.json"));
        EXPECT_NE(json.find(std::string("\"container\": \"ogg\", \"codec\": \"") + f.codec + "\""), std::string::npos)
            << json;
        const std::vector<float> original = decoded(folder, in), leveled = decoded(folder, path("out.wav"));
        ASSERT_EQ(leveled.size(), original.size());
        for (int channel = 0; channel < 2; ++channel) {
            const std::pair<double, double> gain = gainOf(original, leveled, channel);
            EXPECT_NEAR(gain.first, jsonValue(json, "net_gain_db"), 0.01) << "channel " << channel;
            EXPECT_GT(gain.second, 0.9999) << "channel " << channel;
        }
    }
    writeWav(path("vorbis.ogg"), programLike(48000, 48000.0, 0.5f), 2, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000);
    std::string damaged = readText(path("vorbis.ogg"));
    damaged[40] = char(damaged[40] ^ 0xFF);
    std::ofstream(path("damaged.ogg"), std::ios::binary) << damaged;
    const Result r = run(kB + "-q -y " + shellWord(path("damaged.ogg")) + " " + shellWord(path("out.wav")));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not an audio file that can be read"), std::string::npos) << r.err;
}

// An audio file into the containers FFmpeg writes: their usual codec, aligned
// and as long where the container records it; ADTS records no delay, so it
// decodes the encoder's priming first and is at least as long.
TEST_F(Render, AudioGoesIntoTheContainersFfmpegWrites)
{
    if (!installed("ffmpeg") || !installed("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // 4 s and 7 frames: no whole number of milliseconds, nor of encoder frames.
    ASSERT_EQ(shell(folder, "ffmpeg -v error " + programSource(48000, 5) + " -af atrim=end_sample=192007 -c:a pcm_f32le '" +
                                path("in.wav") + "'")
                  .status,
              0);
    writeTitled(path("tags.wav"), "Episode 12", 48000, 4800);
    const std::vector<float> original = decoded(folder, path("in.wav"));
    // libsndfile's tags go into the container's own.
    ASSERT_EQ(run(kB + "-q " + shellWord(path("tags.wav")) + " " + shellWord(path("tags.m4a"))).status, 0);
    EXPECT_EQ(shell(folder, "ffprobe -v error -show_entries format_tags=title -of csv=p=0 '" + path("tags.m4a") + "'").out,
              "Episode 12\n");
    // Every tag both sides name, from a FLAC file into MP4 and Matroska: as ffprobe reads the input's.
    StereoBuffer level(4800);
    std::fill(level.left.begin(), level.left.end(), 0.1f);
    std::fill(level.right.begin(), level.right.end(), 0.1f);
    ASSERT_TRUE(writeTagged(path("tags.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000,
                            { { SF_STR_TITLE, "Episode 12" }, { SF_STR_ARTIST, "The Hosts" },
                              { SF_STR_ALBUM, "Season 2" }, { SF_STR_DATE, "2026" },
                              { SF_STR_COMMENT, "one take" }, { SF_STR_GENRE, "Podcast" },
                              { SF_STR_TRACKNUMBER, "12" }, { SF_STR_COPYRIGHT, "(c) 2026 The Hosts" } },
                            level));
    const auto tagsOf = [&](const std::string& file) {
        return shell(folder, "ffprobe -v error -show_entries format_tags=title,artist,album,date,comment,genre,track,"
                             "copyright -of default=nw=1 '" + file + "' | tr A-Z a-z | sort")
            .out;
    };
    const std::string given = tagsOf(path("tags.flac"));
    EXPECT_EQ(std::count(given.begin(), given.end(), '\n'), 8) << given;
    for (const char* name : { "tags.m4a", "tags.mka" }) {
        SCOPED_TRACE(name);
        ASSERT_EQ(run(kB + "-q -y " + shellWord(path("tags.flac")) + " " + shellWord(path(name))).status, 0);
        EXPECT_EQ(tagsOf(path(name)), given);
    }
    // The output stream as the report and the summary name it: the
    // container by the name the user wrote where FFmpeg's differs (its M4A
    // muxer is "ipod"), the codec by its encoder.
    const struct {
        const char* name;
        const char* codec;
        bool recordsDelay;
        const char* stream; // "ENCODER in CONTAINER"
    } outputs[] = { { "out.m4a", "aac", true, "aac in m4a" },       { "out.mka", "flac", true, "flac in matroska" },
                    { "out.webm", "opus", true, "libopus in webm" }, { "out.aac", "aac", false, "aac in adts" },
                    { "out.mov", "aac", true, "aac in mov" },        { "out.mp4", "aac", true, "aac in mp4" } };
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.name);
        const Result r = run(kB + "-y --hold --report " + shellWord(path("r.json")) + " " + shellWord(path("in.wav")) +
                             " " + shellWord(path(o.name)));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(probe(folder, path(o.name), "stream=codec_name"), std::string(o.codec) + "\n");
        const std::string stream = o.stream, encoder = stream.substr(0, stream.find(' ')),
                          container = stream.substr(stream.rfind(' ') + 1);
        EXPECT_NE(r.out.find("\noutput stream       " + stream + "\n"), std::string::npos) << r.out;
        EXPECT_NE(readText(path("r.json")).find("\"output_stream\": {\"container\": \"" + container +
                                                 "\", \"codec\": \"" + encoder + "\"}"),
                  std::string::npos)
            << readText(path("r.json"));
        const std::vector<float> leveled = decoded(folder, path(o.name));
        if (o.recordsDelay) {
            // ffmpeg 5 decodes an MP4's last AAC frame whole: the edit list holds the length.
            if (o.codec == std::string("aac"))
                EXPECT_EQ(probe(folder, path(o.name), "stream=duration_ts"), "192007\n");
            else
                EXPECT_EQ(leveled.size(), original.size());
            EXPECT_EQ(bestLag(original, leveled, 0, 48), 0);
            EXPECT_EQ(bestLag(original, leveled, 1, 48), 0);
        } else {
            EXPECT_GE(leveled.size(), original.size());
            EXPECT_EQ(bestLag(original, leveled, 0, 2048), 1024) << "the AAC encoder's priming";
        }
        // What the tool itself reads back from it: every frame, aligned where the container says how.
        const Result back = run(kB + "-y --analyze --report " + shellWord(path("a.json")) + " " + shellWord(path(o.name)));
        ASSERT_EQ(back.status, 0) << back.err;
        if (o.recordsDelay && o.codec == std::string("aac")) {
            EXPECT_EQ(jsonValue(readText(path("a.json")), "frames"), 192007.0);
        }
    }
}

// Damage, an existing output, another stream, a codec without an encoder and
// a signal: as for WAV, one line, exit 1 (128+N), nothing left behind.
TEST_F(Render, VideosKeepTheContract)
{
    if (!installed("ffmpeg") || !installed("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const Container& mp4 = containers()[0];
    const Container& mkv = containers()[2];
    ASSERT_TRUE(makeInput(folder, mp4, path("in.mp4")));
    ASSERT_TRUE(makeInput(folder, mkv, path("in.mkv"), 20));
    const auto oneLine = [](const Result& r) { return std::count(r.err.begin(), r.err.end(), '\n') == 1; };

    // An existing output is kept without -y.
    std::ofstream(path("old.mp4")) << "old\n";
    Result r = run(kB + shellWord(path("in.mp4")) + " " + shellWord(path("old.mp4")));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists; use --overwrite (-y)"), std::string::npos) << r.err;
    EXPECT_TRUE(readText(path("old.mp4")) == "old\n");

    // A video without audio, with one stream or two: said so, not taken for a file of no known kind.
    ASSERT_EQ(shell(folder, "ffmpeg -v error -y " + videoSource(2) + " -c:v mpeg4 '" + path("silent.mp4") + "'").status, 0);
    ASSERT_EQ(shell(folder, "ffmpeg -v error -y " + videoSource(2) + " " + videoSource(2) +
                                " -map 0 -map 1 -c:v mpeg4 '" + path("silent2.mkv") + "'")
                  .status,
              0);
    for (const char* name : { "silent.mp4", "silent2.mkv" }) {
        SCOPED_TRACE(name);
        r = run(kB + shellWord(path(name)) + " " + shellWord(path("out.mkv")));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(oneLine(r)) << r.err;
        EXPECT_NE(r.err.find("input " + path(name) + " ("), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(") holds no audio stream"), std::string::npos) << r.err;
        EXPECT_NE(access(path("out.mkv").c_str(), F_OK), 0);
    }
    // One whose audio stream is there but holds no packet (every one dropped):
    // nothing decodes, into a video or into a WAV.
    ASSERT_EQ(shell(folder, "ffmpeg -v error -y " + videoSource(2) + " " + programSource(48000, 2) +
                                " -map 0:v -map 1:a -c:v mpeg4 -c:a flac -bsf:a noise=dropamount=1 '" +
                                path("dropped.mkv") + "'")
                  .status,
              0);
    for (const char* out : { "out.mkv", "out.wav" }) {
        SCOPED_TRACE(out);
        r = run(kB + shellWord(path("dropped.mkv")) + " " + shellWord(path(out)));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "quietan-render: input " + path("dropped.mkv") + " holds no audio that decodes\n");
        EXPECT_NE(access(path(out).c_str(), F_OK), 0);
    }

    // An MP4 cut before its index and a Matroska file cut mid-cluster.
    const std::string whole = readText(path("in.mp4"));
    std::ofstream(path("cut.mp4"), std::ios::binary) << whole.substr(0, whole.size() * 2 / 3);
    const std::string matroska = readText(path("in.mkv"));
    std::ofstream(path("cut.mkv"), std::ios::binary) << matroska.substr(0, matroska.size() / 2 + 7);
    const std::vector<std::string> before = listing(folder);
    for (const char* name : { "cut.mp4", "cut.mkv" }) {
        SCOPED_TRACE(name);
        r = run(kB + "-q " + shellWord(path(name)) + " " + shellWord(path("out.mkv")));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(oneLine(r)) << r.err;
        EXPECT_NE(r.err.find(path(name)), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
        EXPECT_EQ(listing(folder), before);
    }
    // Whole but damaged: three AAC packets mid-file scrambled (by ffprobe's
    // offsets), 64 ms of 6 s, well inside what a cut is allowed to miss: the
    // decoder's refusal of them is the file's.
    ASSERT_EQ(shell(folder, "ffmpeg -v error " + videoSource(6) + " " + programSource(48000, 6) +
                                " -map 0:v -map 1:a -c:v libx264 -c:a aac '" + path("aac.mkv") + "'")
                  .status,
              0);
    {
        std::istringstream offsets(shell(folder, "ffprobe -v error -select_streams a:0 -show_entries packet=pos,size "
                                                 "-of csv=p=0 '" + path("aac.mkv") + "'")
                                       .out);
        std::vector<std::pair<long, long>> spans;
        long pos = 0, size = 0;
        char comma = 0;
        while (offsets >> size >> comma >> pos) // ffprobe's order
            spans.emplace_back(pos, size);
        ASSERT_GT(spans.size(), 200u);
        std::string bytes = readText(path("aac.mkv"));
        for (size_t k = spans.size() / 2; k < spans.size() / 2 + 3; ++k) {
            ASSERT_GT(spans[k].second, 64);
            for (long i = spans[k].first + 8; i < spans[k].first + spans[k].second - 4; ++i)
                bytes[size_t(i)] = char((unsigned(uint8_t(bytes[size_t(i)])) * 37u + 101u) & 0xFFu);
        }
        std::ofstream(path("damaged.mkv"), std::ios::binary) << bytes;
    }
    r = run(kB + "-q " + shellWord(path("damaged.mkv")) + " " + shellWord(path("damaged-out.mkv")));
    EXPECT_EQ(r.status, 1) << "a stream that does not decode is levelled as whole";
    EXPECT_TRUE(oneLine(r)) << r.err;
    EXPECT_NE(r.err.find(path("damaged.mkv") + " is damaged: its audio does not decode after"), std::string::npos)
        << r.err;
    EXPECT_NE(access(path("damaged-out.mkv").c_str(), F_OK), 0);
    // Cut by a little: 1.2 s of 10 missing from a PCM Matroska file that records its duration.
    ASSERT_EQ(shell(folder, "ffmpeg -v error -f lavfi -i sine=f=440:d=10:sample_rate=48000 -ac 2 -c:a pcm_s16le '" +
                                path("pcm.mkv") + "'")
                  .status,
              0);
    const std::string pcm = readText(path("pcm.mkv"));
    std::ofstream(path("nearly.mkv"), std::ios::binary) << pcm.substr(0, pcm.size() * 88 / 100);
    r = run(kB + "-q " + shellWord(path("nearly.mkv")) + " " + shellWord(path("nearly-out.mka")));
    EXPECT_EQ(r.status, 1) << "a file 1.2 s short is levelled as whole";
    EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
    // A lossy output of a PCM stream takes its encoder's own bit rate (128 kb/s for AAC), not the
    // PCM's 1536 kb/s (which the AAC encoder caps near 240).
    r = run(kB + "-q " + shellWord(path("pcm.mkv")) + " " + shellWord(path("pcm.m4a")));
    ASSERT_EQ(r.status, 0) << r.err;
    const double bitRate = std::atof(probe(folder, path("pcm.m4a"), "stream=bit_rate").c_str());
    EXPECT_GT(bitRate, 32000.0);
    EXPECT_LT(bitRate, 200000.0);
    r = run(kB + "-q --accept-short --report " + shellWord(path("r.json")) + " " + shellWord(path("cut.mkv")) + " " +
            shellWord(path("short.mkv")));
    EXPECT_EQ(r.status, 0) << r.err;
    const double held = jsonValue(readText(path("r.json")), "frames");
    EXPECT_GT(held, 48000.0 * 5);
    EXPECT_LT(held, 48000.0 * 15);
    EXPECT_NEAR(jsonValue(readText(path("r.json")), "declared_frames"), 48000.0 * 20, 48000.0 * 0.1);

    // --stream: the second audio stream, leveled in its place; the first copied.
    r = run(kB + "-q --stream 1 " + shellWord(path("in.mkv")) + " " + shellWord(path("second.mkv")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(packets(folder, path("second.mkv"), "-map 0:v -map 0:a:0"),
              packets(folder, path("in.mkv"), "-map 0:v -map 0:a:0"));
    r = run(kB + "-q --stream 2 " + shellWord(path("in.mkv")) + " " + shellWord(path("third.mkv")));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has 2 audio stream(s): --stream 2 names none"), std::string::npos) << r.err;
    // An OUTPUT without an extension keeps the input's container and its streams.
    r = run(kB + "-q " + shellWord(path("in.mkv")) + " " + shellWord(path("kept")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(packets(folder, path("kept"), "-map 0:v"), packets(folder, path("in.mkv"), "-map 0:v"));
    // A file libsndfile reads has one stream, and its outputs take no FFmpeg encoder.
    ASSERT_EQ(shell(folder, "ffmpeg -v error -f lavfi -i sine=d=1 '" + path("tone.wav") + "'").status, 0);
    r = run(kB + "-q --stream 1 " + shellWord(path("tone.wav")) + " " + shellWord(path("tone-out.wav")));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has one audio stream: --stream 1 names none"), std::string::npos) << r.err;
    r = run(kB + "-q --codec aac " + shellWord(path("tone.wav")) + " " + shellWord(path("tone-out.flac")));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--codec is for an output through FFmpeg"), std::string::npos) << r.err;
    EXPECT_NE(access(path("tone-out.flac").c_str(), F_OK), 0);
    // A codec the container does not take is refused before anything is
    // read, naming both; one it takes is written (and ffprobe finds it there).
    const struct {
        const char* codec;
        const char* output;
        const char* refusedBy; // the container as the refusal names it, or null: taken
        const char* found;     // taken: the codec as ffprobe names it
    } pairs[] = { { "pcm_s16le", "tone.m4a", "m4a", nullptr },   { "pcm_s16le", "tone.mp4", "mp4", nullptr },
                  { "libvorbis", "tone.m4a", "m4a", nullptr },   { "aac", "tone.webm", "webm", nullptr },
                  { "libmp3lame", "tone.webm", "webm", nullptr }, { "flac", "tone.aac", "adts", nullptr },
                  { "pcm_s24le", "tone.mov", nullptr, "pcm_s24le" }, { "alac", "tone.mkv", nullptr, "alac" },
                  { "libmp3lame", "tone.mka", nullptr, "mp3" } };
    for (const auto& p : pairs) {
        SCOPED_TRACE(std::string(p.codec) + " into " + p.output);
        r = run(kB + "-q --codec " + p.codec + " " + shellWord(path("tone.wav")) + " " + shellWord(path(p.output)));
        if (p.refusedBy == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(probe(folder, path(p.output), "stream=codec_name"), std::string(p.found) + "\n");
            unlink(path(p.output).c_str());
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "quietan-render: the " + std::string(p.refusedBy) + " container does not take " + p.codec +
                             "\n");
        EXPECT_NE(access(path(p.output).c_str(), F_OK), 0);
    }

    // More than two channels are refused naming the stream; a codec FFmpeg
    // cannot encode is refused before the render, naming --codec.
    ASSERT_EQ(shell(folder, "ffmpeg -v error " + videoSource(2) +
                                " -f lavfi -i sine=d=2 -map 0:v -map 1:a -c:v libx264 -c:a aac -ac 6 '" +
                                path("six.mp4") + "'")
                  .status,
              0);
    r = run(kB + "-q " + shellWord(path("six.mp4")) + " " + shellWord(path("six-out.mp4")));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(oneLine(r)) << r.err;
    EXPECT_NE(r.err.find("audio stream 0:1 (aac) has 6 channels"), std::string::npos) << r.err;
    ASSERT_EQ(shell(folder, "ffmpeg -v error " + videoSource(2) +
                                " -f lavfi -i sine=d=2:sample_rate=48000 -map 0:v -map 1:a -c:v libx264 -c:a "
                                "dca -strict -2 -ac 2 '" + path("dts.mkv") + "'")
                  .status,
              0);
    r = run(kB + "-q " + shellWord(path("dts.mkv")) + " " + shellWord(path("dts-out.mkv")));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(oneLine(r)) << r.err;
    EXPECT_NE(r.err.find("no encoder for the input's dts stream: choose one with --codec"), std::string::npos)
        << r.err;
    EXPECT_NE(access(path("dts-out.mkv").c_str(), F_OK), 0);
    r = run(kB + "-q --codec flac " + shellWord(path("dts.mkv")) + " " + shellWord(path("dts-out.mkv")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probe(folder, path("dts-out.mkv"), "stream=codec_name"), "flac\n");

    // SIGINT in the middle: the old output as it was, no temporary beside it.
    ASSERT_TRUE(makeInput(folder, mkv, path("long.mkv"), 240));
    std::ofstream(path("old.mkv")) << "old\n";
    const std::vector<std::string> kept = listing(folder);
    r = shell(folder, "'" + kTool + "' -q -y " + kB + "--hold --target-lufs -16 --limit '" + path("long.mkv") +
                          "' '" + path("old.mkv") + "' & sleep 1; kill -INT $!; wait $!");
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err, "quietan-render: stopped by SIGINT; unfinished files removed\n");
    EXPECT_TRUE(readText(path("old.mkv")) == "old\n");
    EXPECT_EQ(listing(folder), kept);
}

// What a video carries besides its audio, and how its audio was coded: the
// streams in their order with their kinds (subtitles and the chapter track
// among them), each with its own tags and dispositions (the leveled one's
// too), the chapters with their times and titles, the container's tags, a
// lossless stream's depth and a lossy one's bit rate are the input's;
// --bitrate sets the rate, and is refused outside 6 to 1536 kbit/s.
TEST_F(Render, AVideosStreamsChaptersTagsAndCodingAreKept)
{
    if (!installed("ffmpeg") || !installed("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    std::ofstream(path("meta.txt")) << ";FFMETADATA1\ntitle=Lecture\nartist=Someone\n\n"
                                       "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2500\ntitle=Opening\n\n"
                                       "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2500\nEND=6000\ntitle=Questions\n";
    std::ofstream(path("subs.srt")) << "1\n00:00:00,500 --> 00:00:02,000\nHello\n\n"
                                       "2\n00:00:03,000 --> 00:00:04,000\nWorld\n";
    // A second audio stream, every stream with a language or a title, and
    // dispositions on each kind: the leveled stream (the default) keeps its own.
    const std::string sources = videoSource(6) + " " + programSource(48000, 6) + " -i '" + path("subs.srt") +
                                "' -i '" + path("meta.txt") +
                                "' -map 0:v -map 1:a -map 1:a -map 2:s -map_metadata 3 -map_chapters 3 -c:v libx264 "
                                "-metadata:s:v:0 title=Camera -metadata:s:a:0 language=fra -metadata:s:a:0 title=Original "
                                "-metadata:s:a:1 language=eng -metadata:s:a:1 title=Dubbed -metadata:s:s:0 language=deu "
                                "-metadata:s:s:0 title=Untertitel -disposition:a:0 default -disposition:a:1 comment "
                                "-disposition:s:0 forced+hearing_impaired ";
    struct Case {
        const char* input;
        std::string coding; // ffmpeg's options for the audio and the subtitles
        std::string entries; // what of the audio stream must be the input's
    };
    const Case cases[] = {
        { "in.mkv", "-c:a flac -sample_fmt s32 -c:s srt", "stream=codec_name,sample_fmt,bits_per_raw_sample" },
        { "in.mp4", "-c:a aac -b:a 96k -c:s mov_text", "stream=codec_name,sample_fmt" },
        { "in.mov", "-c:a pcm_s24le -c:s mov_text", "stream=codec_name,sample_fmt,bits_per_raw_sample" },
    };
    const auto streams = [&](const std::string& file) {
        return shell(folder, "ffprobe -v error -show_entries stream=index,codec_type,codec_name:stream_tags=language,"
                             "title,handler_name:stream_disposition -of csv=p=0 '" + file + "'")
            .out;
    };
    const auto chapters = [&](const std::string& file) {
        return shell(folder, "ffprobe -v error -show_entries chapter=start_time,end_time:chapter_tags=title "
                             "-of csv=p=0 '" + file + "'")
            .out;
    };
    const auto tags = [&](const std::string& file) {
        return shell(folder, "ffprobe -v error -show_entries format_tags=title,artist -of csv=p=0 '" + file + "'").out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string in = path(c.input), out = path(std::string("out-") + c.input);
        ASSERT_EQ(shell(folder, "ffmpeg -v error -y " + sources + c.coding + " '" + in + "'").status, 0);
        ASSERT_NE(chapters(in), "");
        ASSERT_NE(streams(in).find("fra"), std::string::npos) << streams(in);
        const Result r = run(kB + "--hold " + shellWord(in) + " " + shellWord(out));
        ASSERT_EQ(r.status, 0) << r.err;
        // Every stream kept (an MP4's chapter track is made again from its chapters): no word of one left out.
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        EXPECT_EQ(streams(out), streams(in));
        EXPECT_EQ(chapters(out), chapters(in));
        EXPECT_EQ(tags(out), tags(in));
        EXPECT_EQ(probe(folder, out, c.entries), probe(folder, in, c.entries));
        // The packets: the MP4 muxer writes a subtitle stream's description anew.
        const auto withoutExtradata = [](std::string text) {
            const size_t at = text.find("#extradata");
            return at == std::string::npos ? text : text.erase(at, text.find('\n', at) - at);
        };
        EXPECT_EQ(withoutExtradata(packets(folder, out, "-map 0:s")), withoutExtradata(packets(folder, in, "-map 0:s")));
    }
    // The AAC stream's 96 kbit/s kept, and --bitrate's own, in thousands of
    // bits: FFmpeg's AAC encoder averages within 0.5 % of its rate on this
    // audio, by ffprobe's count of the stream's bytes.
    const auto rate = [&](const std::string& file) { return std::atof(probe(folder, file, "stream=bit_rate").c_str()); };
    EXPECT_NEAR(rate(path("out-in.mp4")), 96000.0, 96000.0 * 0.01);
    Result r = run(kB + "-q --bitrate 48 " + shellWord(path("in.mp4")) + " " + shellWord(path("48.mp4")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(rate(path("48.mp4")), 48000.0, 48000.0 * 0.01);
    r = run(kB + "-q --bitrate 256 " + shellWord(path("in.mkv")) + " " + shellWord(path("256.m4a")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(rate(path("256.m4a")), 256000.0, 256000.0 * 0.01);
    for (const char* bitrate : { "5", "1537", "0", "96k" }) {
        r = run(kB + "-q --bitrate " + bitrate + " " + shellWord(path("in.mp4")) + " " + shellWord(path("no.mp4")));
        EXPECT_EQ(r.status, 2) << bitrate;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << bitrate << "\n" << r.err;
        EXPECT_NE(access(path("no.mp4").c_str(), F_OK), 0) << bitrate;
    }
    for (const char* bitrate : { "6", "1536" }) {
        // Opus takes 6 kbit/s and no more than 512; AAC takes any rate.
        r = run(kB + "-q -y --codec " + (bitrate == std::string("6") ? "libopus" : "aac") + " --bitrate " + bitrate +
                " " + shellWord(path("in.mkv")) + " " + shellWord(path("edge.mkv")));
        EXPECT_EQ(r.status, 0) << bitrate << "\n" << r.err;
    }
}

// -r over a folder of videos with --ext: every file found, each leveled; a
// video into its own family keeps its video, one into another keeps its audio.
TEST_F(Render, AFolderOfVideosIsLeveledWithItsExtension)
{
    if (!installed("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    mkdir(path("in").c_str(), 0755);
    mkdir(path("in/day2").c_str(), 0755);
    ASSERT_TRUE(makeInput(folder, containers()[0], path("in/lecture.mp4"), 3));
    ASSERT_TRUE(makeInput(folder, containers()[2], path("in/day2/talk.mkv"), 3));
    std::ofstream(path("in/notes.txt")) << "not audio\n";
    const Result r = run(kB + "-r --ext mkv --hold -o " + shellWord(path("out")) + " " + shellWord(path("in")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(path("out")), (std::vector<std::string>{ "day2", "lecture-leveled.mkv" }));
    EXPECT_EQ(packets(folder, path("out/day2/talk-leveled.mkv"), "-map 0:v"),
              packets(folder, path("in/day2/talk.mkv"), "-map 0:v"));
    EXPECT_EQ(probe(folder, path("out/lecture-leveled.mkv"), "stream=codec_name"), "aac\n");
    EXPECT_NE(r.err.find("are kept only in a mp4 output"), std::string::npos) << r.err;
}

// A full disk fails the run with its reason in one line and keeps the old
// file; the encoded audio, kept beside the target, fails there too.
TEST_F(Render, AFullDiskFailsAVideoAndKeepsTheOldOne)
{
    if (!installed("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    mkdir(path("full").c_str(), 0755);
    if (geteuid() != 0 || mount("tmpfs", path("full").c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (not root, or no mount allowed)";
    const Container& mp4 = containers()[0];
    ASSERT_TRUE(makeInput(folder, mp4, path("in.mp4"), 30));
    for (const char* name : { "out.mp4", "out.m4a", "out.mkv" }) {
        SCOPED_TRACE(name);
        const std::string out = path("full/") + name;
        std::ofstream(out) << "old\n";
        const std::vector<std::string> before = listing(path("full"));
        const Result r = run(kB + "-q -y " + shellWord(path("in.mp4")) + " " + shellWord(out));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(readText(out) == "old\n");
        EXPECT_EQ(listing(path("full")), before);
        unlink(out.c_str());
    }
    umount(path("full").c_str());
}

// --quality through FFmpeg spans each encoder's whole scale, the right way:
// 0 to 1 is Vorbis's 0 to 10, LAME's V9 to V0 (1 is best, larger) and
// FLAC's compression 0 to 12 (1 is smallest). ffmpeg given the same samples
// (the same command's WAV) at that setting writes the same bytes but for the
// muxer's tags, within 1 %, at each end and in the middle; and each step
// towards best writes at least a quarter more, each towards smallest less.
TEST_F(Render, QualityRunsTheRightWayThroughFfmpeg)
{
    if (!installed("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_EQ(shell(folder, "ffmpeg -v error " + programSource(48000, 4) + " -c:a pcm_s16le '" + path("in.wav") + "'")
                  .status,
              0);
    // The leveled samples as the encoders take them: float, or 16 bits as FLAC keeps the input's.
    for (const char* format : { "float", "pcm16" }) {
        const Result r = run(kB + "-q -y --format " + format + " " + shellWord(path("in.wav")) + " " +
                             shellWord(path(std::string(format) + ".wav")));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const struct {
        const char* codec;
        bool best; // 1 is best (larger), else smallest
        const char* samples;
        const char* setting;
        const char* values[3]; // at --quality 0, 0.5 and 1
    } codecs[] = { { "libvorbis", true, "float.wav", "-q:a", { "0", "5", "10" } },
                   { "libmp3lame", true, "float.wav", "-q:a", { "9", "4.5", "0" } },
                   { "flac", false, "pcm16.wav", "-compression_level", { "0", "6", "12" } } };
    const char* qualities[] = { "0", "0.5", "1" };
    for (const auto& c : codecs) {
        std::vector<double> sizes;
        for (size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(std::string(c.codec) + " --quality " + qualities[k]);
            const Result r = run(kB + "-q -y --codec " + c.codec + " --quality " + qualities[k] + " " +
                                 shellWord(path("in.wav")) + " " + shellWord(path("out.mka")));
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(shell(folder, "ffmpeg -v error -y -i '" + path(c.samples) + "' -c:a " + c.codec + " " +
                                        c.setting + " " + c.values[k] + " '" + path("ffmpeg.mka") + "'")
                          .status,
                      0);
            struct stat tool, ffmpeg;
            ASSERT_EQ(stat(path("out.mka").c_str(), &tool), 0);
            ASSERT_EQ(stat(path("ffmpeg.mka").c_str(), &ffmpeg), 0);
            EXPECT_NEAR(double(tool.st_size), double(ffmpeg.st_size), 0.01 * double(ffmpeg.st_size))
                << c.setting << " " << c.values[k];
            sizes.push_back(double(tool.st_size));
            if (k == 0)
                continue;
            if (c.best)
                EXPECT_GT(sizes[k], 1.25 * sizes[k - 1]);
            else
                EXPECT_LT(sizes[k], sizes[k - 1]);
        }
    }
}

// A stream the output's container cannot take is left out, and said so on
// standard error and in the report's warnings, naming it; what it takes is
// copied; an output that keeps everything warns of nothing.
TEST_F(Render, AStreamTheContainerCannotTakeIsLeftOutWithAWarning)
{
    if (!installed("ffmpeg") || !installed("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    std::ofstream(path("subs.srt")) << "1\n00:00:00,500 --> 00:00:01,500\nHello\n";
    ASSERT_EQ(shell(folder, "ffmpeg -v error " + videoSource(3) + " " + programSource(48000, 3) + " -i '" +
                                path("subs.srt") + "' -map 0:v -map 1:a -map 2:s -c:v libx264 -c:a libopus -c:s srt '" +
                                path("in.mkv") + "'")
                  .status,
              0);
    const auto kinds = [&](const std::string& file) {
        return shell(folder, "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + file + "'").out;
    };
    const struct {
        const char* output;
        const char* dropped; // as the warning names them, or empty
        const char* kept;    // the output's streams, by ffprobe
    } cases[] = { { "out.webm", "0:0 (h264), 0:2 (subrip)", "opus\n" }, { "out.mkv", "", "h264\nopus\nsubrip\n" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const Result r = run(kB + "-y --report " + shellWord(path("r.json")) + " " + shellWord(path("in.mkv")) + " " +
                             shellWord(path(c.output)));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kinds(path(c.output)), c.kept);
        const std::string container = std::string(c.output).substr(4);
        const std::string warning = "the " + container + " container takes no stream " + c.dropped +
                                    " of the input: not copied";
        const std::string json = readText(path("r.json"));
        if (*c.dropped != '\0') {
            EXPECT_NE(r.err.find("quietan-render: warning: " + warning + "\n"), std::string::npos) << r.err;
            EXPECT_NE(json.find("\"warnings\": [\"" + warning + "\"]"), std::string::npos) << json;
        } else {
            EXPECT_EQ(r.err.find("takes no stream"), std::string::npos) << r.err;
            EXPECT_NE(json.find("\"warnings\": []"), std::string::npos) << json;
        }
    }
}

// The encoded audio waits for the muxer beside its output, not in TMPDIR:
// a TMPDIR that does not exist, or (as root) one on a tmpfs far too small
// for it, fails no output through FFmpeg.
TEST_F(Render, TheEncodedAudioWaitsBesideItsOutputNotInTmpdir)
{
    if (!installed("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(makeInput(folder, containers()[0], path("in.mp4"), 20));
    mkdir(path("small").c_str(), 0755);
    const bool mounted = geteuid() == 0 && mount("tmpfs", path("small").c_str(), "tmpfs", 0, "size=64k") == 0;
    const struct {
        const char* tmpdir;
        bool needsMount;
    } cases[] = { { "missing", false }, { "small", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir);
        if (c.needsMount && !mounted) {
            std::cout << "[ SKIPPED ] TMPDIR on a small tmpfs: one cannot be mounted here (not root, or no mount "
                         "allowed)\n";
            continue;
        }
        for (const char* name : { "out.mp4", "out.mkv" }) {
            const Result r = run(kB + "-q -y " + shellWord(path("in.mp4")) + " " + shellWord(path(name)),
                                 "TMPDIR=" + shellWord(path(c.tmpdir)) + " ");
            EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
        }
    }
    if (mounted)
        umount(path("small").c_str());
}

namespace {

// The file cut `packets` packets of its audio stream `stream` before their
// end, at the packet's start or in its middle; false if it has too few.
bool cutBefore(const std::string& folder, const std::string& from, const std::string& to, int stream, int packets,
               bool midPacket)
{
    std::istringstream offsets(shell(folder, "ffprobe -v error -select_streams a:" + std::to_string(stream) +
                                                 " -show_entries packet=pos,size -of csv=p=0 '" + from + "'")
                                   .out);
    std::vector<std::pair<long, long>> spans; // position, size
    std::string line;
    while (std::getline(offsets, line)) {
        long size = 0, pos = 0;
        if (std::sscanf(line.c_str(), "%ld,%ld", &size, &pos) == 2)
            spans.emplace_back(pos, size);
    }
    if (spans.size() < size_t(packets) + 10)
        return false;
    const std::pair<long, long> at = spans[spans.size() - size_t(packets)];
    const std::string bytes = readText(from);
    std::ofstream(to, std::ios::binary) << bytes.substr(0, size_t(at.first + (midPacket ? at.second / 2 : 0)));
    return true;
}

} // namespace

// Each audio stream is judged against the length its container records for
// it: whole, it is leveled with every frame written; cut (a few packets
// before its end, at a packet's start or in its middle) it is refused in
// one line, exit 1, with nothing written. An MP4's edit list (or its
// stream's duration, without one) holds the length to the sample, before
// or after the media (faststart); a Matroska stream's DURATION tag within
// 50 ms, so AAC and Opus 150 ms short are found; without it, a file of one
// audio stream and nothing else has the container's length, within half a
// second; a file of two records no length of either (the container's is the
// longer one's), and the shorter is whole; nor does a video's, whose
// container runs to its video's end, or ADTS, whatever length FFmpeg
// estimates from its bit rate.
TEST_F(Render, LengthsAreJudgedPerStreamAgainstWhatTheContainerRecords)
{
    if (!installed("ffmpeg") || !installed("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // 1 s and 3 s of different stereo, for the files of two streams.
    const std::string two = programSource(48000, 1) + " -f lavfi -i \"aevalsrc=exprs='0.2*sin(2*PI*200*t)|"
                            "0.1*sin(2*PI*310*t)':s=48000:d=3\" -map 0:a -map 1:a ";
    const struct {
        const char* name;
        std::string making;  // ffmpeg's options, after its inputs
        bool renameTags;     // the streams' DURATION tags renamed: no length recorded
        int64_t frames[2];   // each audio stream's length, as the tool reads it whole
        bool recorded[2];    // whether the container records the stream's own length
    } files[] = {
        { "flac.mka", programSource(48000, 4) + " -c:a flac", false, { 192000, -1 }, { true } },
        // One stream without its tag: the container's length is its own.
        { "untagged.mka", programSource(48000, 4) + " -c:a flac", true, { 192000, -1 }, { true } },
        { "aac.mka", programSource(48000, 4) + " -c:a aac", false, { 193536, -1 }, { true } },
        { "opus.webm", programSource(48000, 4) + " -c:a libopus", false, { 192000, -1 }, { true } },
        { "aac.m4a", programSource(48000, 4) + " -c:a aac", false, { 192000, -1 }, { true } },
        { "faststart.m4a", programSource(48000, 4) + " -c:a aac -movflags +faststart", false, { 192000, -1 }, { true } },
        { "noedits.m4a", programSource(48000, 4) + " -c:a aac -use_editlist 0 -movflags +faststart", false,
          { 193024, -1 }, { true } },
        { "two.mkv", two + "-c:a flac", false, { 48000, 144000 }, { true, true } },
        { "untagged.mkv", two + "-c:a flac", true, { 48000, 144000 }, { false, false } },
        { "two.mp4", two + "-c:a aac -movflags +faststart", false, { 48000, 144000 }, { true, true } },
        // A video of 6 s whose audio ends at 4 s: untagged, the container's
        // length is the video's, no record of the audio's.
        { "video.mkv", videoSource(6) + " " + programSource(48000, 4) + " -map 0:v -map 1:a -c:v mpeg4 -c:a flac",
          true, { 192000, -1 }, { false } },
        // ADTS records no length; FFmpeg's guess from the bit rate, which
        // near-silence then noise moves a long way, is no record.
        { "vbr.aac",
          "-f lavfi -i \"aevalsrc=exprs='if(lt(t,4),3e-5*sin(2*PI*440*t),0.5*(random(0)-0.5))|"
          "if(lt(t,4),2e-5*sin(2*PI*330*t),0.3*(random(1)-0.5))':s=48000:d=8\" -c:a aac",
          false, { 385024, -1 }, { false } },
    };
    for (const auto& f : files) {
        const std::string made = path(f.name);
        const int streams = f.frames[1] < 0 ? 1 : 2;
        ASSERT_EQ(shell(folder, "ffmpeg -v error -y " + f.making + " '" + made + "'").status, 0) << f.name;
        if (f.renameTags) {
            std::string bytes = readText(made);
            size_t renamed = 0;
            for (size_t at = bytes.find("DURATION"); at != std::string::npos; at = bytes.find("DURATION", at)) {
                bytes[at + 7] = 'X';
                ++renamed;
            }
            ASSERT_GE(renamed, size_t(streams)); // a video's tag too
            std::ofstream(made, std::ios::binary) << bytes;
        }
        for (int cut = 0; cut < 3; ++cut) {
            // Cut the file's last stream: its packets end it.
            const int last = streams - 1;
            const std::string input = cut == 0 ? made : path(std::string("cut-") + f.name);
            if (cut > 0) {
                ASSERT_TRUE(cutBefore(folder, made, input, last, 7, cut == 2)) << f.name;
            }
            for (int stream = 0; stream < streams; ++stream) {
                SCOPED_TRACE(std::string(f.name) + (cut == 0 ? " whole" : cut == 1 ? " cut at a packet" : " cut mid-packet") +
                             ", stream " + std::to_string(stream));
                // A cut stream that records no length of its own holds what it holds: not judged.
                if (cut > 0 && stream == last && !f.recorded[stream])
                    continue;
                const bool whole = cut == 0 || stream != last;
                const Result r = run(kB + "-q -y --hold --stream " + std::to_string(stream) + " --report " +
                                     shellWord(path("r.json")) + " " + shellWord(input) + " " + shellWord(path("out.wav")));
                if (whole) {
                    ASSERT_EQ(r.status, 0) << r.err;
                    EXPECT_EQ(jsonValue(readText(path("r.json")), "frames"), double(f.frames[stream]));
                    EXPECT_EQ(readWav(path("out.wav")).info.frames, f.frames[stream]);
                } else {
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
                    EXPECT_EQ(r.err.rfind("quietan-render: input " + input + " ", 0), 0u) << r.err;
                    EXPECT_TRUE(r.err.find("cut short") != std::string::npos ||
                                r.err.find("is damaged: its audio does not decode") != std::string::npos)
                        << r.err;
                    EXPECT_NE(access(path("out.wav").c_str(), F_OK), 0);
                }
                unlink(path("out.wav").c_str());
                unlink(path("r.json").c_str());
            }
        }
    }
}

// A Matroska stream's DURATION tag (hours, minutes, seconds) is held to 50 ms:
// the same 4 s of FLAC, its tag rewritten in place to claim more, is leveled
// whole while the claim is within 50 ms of what it holds, and refused past
// that with the frames the tag records, counted here from the tag itself.
TEST_F(Render, AMatroskaDurationTagIsHeldToFiftyMilliseconds)
{
    if (!installed("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_EQ(shell(folder, "ffmpeg -v error -y " + programSource(48000, 4) + " -c:a flac -frame_size 1024 '" +
                                path("whole.mka") + "'")
                  .status,
              0);
    const std::string whole = readText(path("whole.mka"));
    const size_t tag = whole.find("00:00:04.000000000");
    ASSERT_NE(tag, std::string::npos);
    ASSERT_EQ(whole.find("00:00:04.000000000", tag + 1), std::string::npos);
    for (const char* claim : { "00:00:04.030000000", "00:00:04.049000000", "00:00:04.075000000",
                               "00:00:04.120000000", "00:01:04.000000000", "01:00:04.000000000",
                               "02:13:04.500000000" }) {
        SCOPED_TRACE(claim);
        unsigned hours = 0, minutes = 0;
        double seconds = 0.0;
        ASSERT_EQ(std::sscanf(claim, "%u:%u:%lf", &hours, &minutes, &seconds), 3);
        const double claimed = hours * 3600.0 + minutes * 60.0 + seconds;
        std::string bytes = whole;
        bytes.replace(tag, std::strlen(claim), claim);
        std::ofstream(path("claim.mka"), std::ios::binary) << bytes;
        const Result r = run(kB + "-q " + shellWord(path("claim.mka")) + " " + shellWord(path("out.wav")));
        if (claimed - 4.0 < 0.05) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(readWav(path("out.wav")).info.frames, 192000);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "quietan-render: input " + path("claim.mka") + " ends after 192000 of the " +
                                 std::to_string(int64_t(claimed * 48000.0 + 0.5)) +
                                 " frames its container records: it is damaged or cut short (--accept-short levels "
                                 "what it holds)\n");
            EXPECT_NE(access(path("out.wav").c_str(), F_OK), 0);
        }
        unlink(path("out.wav").c_str());
    }
}

// An MP4 is written back to its start (its index, its sizes) when done: into
// a FIFO or onto a character device every extension of its family is
// refused before the render, in one line, exit 1, the reader getting
// nothing, as are WAV, AIFF and CAF into a FIFO; the containers that stream
// (Matroska, WebM, ADTS, AU, FLAC) go through a FIFO whole. Every reader and writer here is bounded by timeout, so a tool
// that never opens the FIFO, or never closes it, fails at once.
TEST_F(Render, AnMp4GoesIntoNoPipeOrDeviceAndAStreamingContainerDoes)
{
    if (!installed("ffmpeg") || !installed("timeout"))
        GTEST_SKIP() << "ffmpeg or timeout is not installed";
    ASSERT_EQ(shell(folder, "ffmpeg -v error " + programSource(48000, 2) + " -c:a pcm_s16le '" + path("in.wav") + "'")
                  .status,
              0);
    const std::string refusal = ": an MP4 file is written back to its start, which a pipe or device cannot take "
                                "(write a file, or .mkv)\n";
    // Through a FIFO: the tool's result, the reader's exit code, and what it read.
    const auto throughFifo = [&](const std::string& name, const std::string& options, int& reader, std::string& got) {
        const std::string fifo = path(name);
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const pid_t pid = startShell("timeout 20 cat " + shellWord(fifo) + " > " + shellWord(path("got")));
        const Result r = run(kB + "-q " + options + " " + shellWord(path("in.wav")) + " " + shellWord(fifo),
                             "timeout 20 ");
        // A tool that never opened the FIFO leaves the reader waiting for a
        // writer: one that opens and closes it ends the reader's wait.
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            usleep(10000);
        }
        reader = waitFor(pid);
        if (reader < 0) // ended in the loop
            reader = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        got = readText(path("got"));
        unlink(path("got").c_str());
        unlink(fifo.c_str());
        return r;
    };
    const struct {
        const char* name;
        const char* options;
    } mp4s[] = { { "p.mp4", "" },  { "p.m4a", "" },  { "p.m4b", "" },  { "p.mov", "" },
                 { "p.3gp", "--codec aac" }, { "p.3g2", "--codec aac" } };
    const std::vector<std::string> before = listing(folder);
    for (const auto& m : mp4s) {
        SCOPED_TRACE(m.name);
        int reader = 0;
        std::string got;
        const Result r = throughFifo(m.name, m.options, reader, got);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "quietan-render: cannot write OUTPUT " + path(m.name) + refusal);
        EXPECT_EQ(reader, 0);
        EXPECT_EQ(got.size(), 0u);
        EXPECT_EQ(listing(folder), before);
        // The same extension as a file is written.
        const Result file = run(kB + "-q " + m.options + " " + shellWord(path("in.wav")) + " " + shellWord(path(m.name)));
        EXPECT_EQ(file.status, 0) << file.err;
        unlink(path(m.name).c_str());
    }
    // So are libsndfile's containers written back to their start, before a
    // byte reaches the FIFO; onto a device that seeks, they are written.
    for (const char* name : { "p.wav", "p.aiff", "p.caf", "p.w64", "p.rf64" }) {
        SCOPED_TRACE(name);
        int reader = 0;
        std::string got;
        const Result r = throughFifo(name, "", reader, got);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("quietan-render: cannot write OUTPUT " + path(name) + ": the "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" container is written back to its start, which a pipe cannot take"), std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(reader, 0);
        EXPECT_EQ(got.size(), 0u);
        EXPECT_EQ(listing(folder), before);
        const std::string device = path(std::string("null-") + name);
        ASSERT_EQ(symlink("/dev/null", device.c_str()), 0);
        const Result onDevice = run(kB + "-q -y " + shellWord(path("in.wav")) + " " + shellWord(device));
        EXPECT_EQ(onDevice.status, 0) << onDevice.err;
        unlink(device.c_str());
    }
    // A character device: named through a link with an MP4 extension, or
    // itself, where the input's own container (MP4) is kept.
    ASSERT_EQ(symlink("/dev/null", path("null.m4a").c_str()), 0);
    Result r = run(kB + "-q -y " + shellWord(path("in.wav")) + " " + shellWord(path("null.m4a")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quietan-render: cannot write OUTPUT " + path("null.m4a") + refusal);
    ASSERT_EQ(run(kB + "-q " + shellWord(path("in.wav")) + " " + shellWord(path("in.m4a"))).status, 0);
    r = run(kB + "-q -y " + shellWord(path("in.m4a")) + " /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quietan-render: cannot write OUTPUT /dev/null" + refusal);
    ASSERT_EQ(symlink("/dev/null", path("null.mka").c_str()), 0);
    r = run(kB + "-q -y " + shellWord(path("in.m4a")) + " " + shellWord(path("null.mka")));
    EXPECT_EQ(r.status, 0) << r.err;

    // What streams goes through a FIFO, every frame of it (ADTS: its priming first).
    const struct {
        const char* name;
        bool exact;
    } streaming[] = { { "p.mka", true }, { "p.mkv", true }, { "p.webm", true }, { "p.aac", false },
                      { "p.au", true },  { "p.flac", true } };
    for (const auto& s : streaming) {
        SCOPED_TRACE(s.name);
        int reader = 0;
        std::string got;
        r = throughFifo(s.name, "", reader, got);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(reader, 0);
        std::ofstream(path("got.bin"), std::ios::binary) << got;
        const size_t frames = decoded(folder, path("got.bin")).size() / 2;
        if (s.exact)
            EXPECT_EQ(frames, 96000u);
        else
            EXPECT_GE(frames, 96000u);
        unlink(path("got.bin").c_str());
    }
}
