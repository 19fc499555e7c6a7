// SPDX-License-Identifier: ISC
// Fuzzes quietan-render's input path: mutated WAV and FLAC files through the
// same read-and-process code the tool runs (InputFile, the plug-in hosted
// with lilv, renderPass, OutputFile). The contract: a complete output, or an
// error and nothing left behind; never a short output reported as success.
#include "render/AudioFile.hpp"
#include "render/FileWriter.hpp"
#include "render/LevelMeter.hpp"
#include "render/Loudness.hpp"
#include "render/Measurement.hpp"
#include "render/OutputFormat.hpp"
#include "render/PluginHost.hpp"
#include "render/RenderPass.hpp"
#include "render/RenderPlan.hpp"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <ftw.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Render;

namespace {

// One folder serves every input of the process: each overwrites "input" and removes "output.wav",
// so the entry count starts from a known state.
std::string gFolder;
// Loaded once, because finding the plug-in for each input would be slow, and kept until the
// process ends.
PluginHost* gHost = nullptr;

// Skips "." and ".." but counts other dot files, so a hidden temporary such as ".output.wav.x"
// shows up. The caller expects 1 after a failure and 2 after a success; a folder that cannot be
// opened gives 0 and fails that check.
size_t entries(const std::string& folder)
{
    size_t count = 0;
    if (DIR* const dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.' || (entry->d_name[1] != '\0' && entry->d_name[1] != '.');
        closedir(dir);
    }
    return count;
}

// What libsndfile itself reads from the file, in chunks unlike the tool's;
// not opened: a file only FFmpeg reads, which libsndfile cannot judge.
struct Reference {
    bool opened = false;
    uint64_t frames = 0;
    bool error = false;
};

Reference readReference(const std::string& path)
{
    Reference reference;
    SF_INFO info = {};
    SNDFILE* const file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return reference;
    reference.opened = true;
    std::vector<float> chunk(977 * size_t(info.channels > 0 ? info.channels : 1));
    sf_count_t got = 0;
    while ((got = sf_readf_float(file, chunk.data(), 977)) > 0)
        reference.frames += uint64_t(got);
    reference.error = sf_error(file) != SF_ERR_NO_ERROR;
    sf_close(file);
    return reference;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

// The scratch folder goes with the process: libFuzzer ends a run with exit().
void removeFolder()
{
    ::nftw(gFolder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/quietan-fuzz-render-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        std::abort();
    gFolder = pattern;
    std::atexit(removeFolder);
    gHost = new PluginHost;
    std::string error;
    if (!gHost->load(QUIETAN_FUZZ_BUNDLE, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const std::string inputPath = gFolder + "/input";
    const std::string outputPath = gFolder + "/output.wav";
    {
        FILE* const file = std::fopen(inputPath.c_str(), "wb");
        if (file == nullptr)
            std::abort();
        std::fwrite(bytes, 1, size, file);
        std::fclose(file);
    }
    ::unlink(outputPath.c_str());

    bool ok = false;
    uint64_t read = 0;
    int64_t declared = -1;
    {
        std::string error;
        InputFile input;
        if (!input.open(inputPath, error))
            return 0;
        const SF_INFO& info = input.info();
        declared = input.declaredFrames();
        if ((info.channels != 1 && info.channels != 2) || declared == 0)
            return 0;
        std::vector<Destination> destinations;
        FormatChoice choice;
        if (!planDestinations({ inputPath }, { { outputPath, "OUTPUT", "", false } }, false, destinations, error) ||
            !chooseOutputFormat(containerForName(outputPath), info, info.channels, "", declared, choice, error) ||
            !gHost->instantiate(info.samplerate, 512, error))
            return 0;
        FileWriter writer;
        OutputFile output;
        if (!writer.open(destinations[0], error) ||
            !output.open(writer, choice, info, info.channels, input.handle(), error))
            return 0;
        LevelMeter meter(info.samplerate, 0.0, false);
        Measurement inputLoudness(unsigned(info.channels), unsigned(info.samplerate), {});
        Measurement outputLoudness(unsigned(info.channels), unsigned(info.samplerate), {});
        PassSinks sinks;
        sinks.meter = &meter;
        sinks.inputLoudness = &inputLoudness;
        sinks.outputLoudness = &outputLoudness;
        sinks.output = &output;
        ok = renderPass(input, *gHost, sinks, error) && output.commit(error);
        read = input.framesRead();
    }

    const Reference reference = readReference(inputPath);
    if (ok) {
        // A success is whole: every frame the decoder has, no error, the length declared.
        SF_INFO back = {};
        SNDFILE* const out = sf_open(outputPath.c_str(), SFM_READ, &back);
        if (out == nullptr)
            std::abort();
        sf_close(out);
        if (uint64_t(back.frames) != read || read == 0 ||
            (reference.opened && (reference.error || reference.frames != read)) ||
            (declared >= 0 && uint64_t(declared) != read))
            std::abort();
    } else if (access(outputPath.c_str(), F_OK) == 0) {
        std::abort(); // a failure leaves no output
    }
    // Nothing else is left: no temporary file beside the output.
    if (entries(gFolder) != 1 + (ok ? 1 : 0))
        std::abort();
    ::unlink(outputPath.c_str());
    return 0;
}
