// SPDX-License-Identifier: ISC
#include "Album.hpp"

#include "ExitCodes.hpp"
#include "LevelMeter.hpp"
#include "LimitSearch.hpp"
#include "Measurement.hpp"
#include "RenderPass.hpp"
#include "TargetGain.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

namespace Render {

namespace {

// What the album needs of one file.
struct Track {
    std::unique_ptr<Measurement> input; // kept for the album's integrated loudness
    LoudnessFigures inputFigures;
    double heldDb = 0.0; // PreGain and the reduction learned
    bool ok = false;
};

// The file's reduction, learned with Listen on as --hold learns it, then its
// held output beside its input: the gain held, and the input's figures.
bool measureTrack(Run& run, PluginHost& host, Job& job, Track& track)
{
    const RenderOptions& options = run.options;
    InputFile input;
    if (!input.open(job.input, job.error, options.acceptShort ? ShortInput::accept : ShortInput::refuse))
        return false;
    const SF_INFO& info = input.info();
    if (info.channels != 1 && info.channels != 2) {
        job.error = "input " + job.input + " has " + std::to_string(info.channels) +
                    " channels; only mono and stereo files can be leveled";
        return false;
    }
    if (input.declaredFrames() == 0) {
        job.error = "input " + job.input + " holds no audio";
        return false;
    }
    {
        const std::lock_guard<std::mutex> lock(run.lilv);
        if (!host.instantiate(info.samplerate, options.blockSize, job.error))
            return false;
    }
    for (const auto& value : run.values) {
        if (const ControlPort* const port = host.control(value.first))
            host.setControl(*port, value.second);
    }
    const auto preGain = run.values.find("pregain");
    const double preGainDb = preGain != run.values.end() ? preGain->second : 0.0;
    PassSinks learning;
    learning.blockSize = options.blockSize;
    learning.progress = run.progress;
    setListen(host, true);
    if (run.progress != nullptr)
        run.progress->setPass("learn");
    if (!renderPass(input, host, learning, job.error) || !input.rewind(job.error))
        return false;
    settleRamps(host, options.blockSize);

    LoudnessRequest request;
    request.truePeak = true;
    request.singleMono = options.singleMono;
    request.maxima = !options.reportPath.empty();
    track.input.reset(new Measurement(unsigned(info.channels), unsigned(info.samplerate), request));
    LevelMeter levels(info.samplerate, preGainDb, false);
    PassSinks measuring;
    measuring.blockSize = options.blockSize;
    measuring.meter = &levels;
    measuring.inputLoudness = track.input.get();
    measuring.progress = run.progress;
    if (run.progress != nullptr)
        run.progress->setPass("target");
    if (!renderPass(input, host, measuring, job.error))
        return false;
    track.input->finish();
    track.inputFigures = track.input->figures();
    track.heldDb = preGainDb + levels.finish().reductionDb;
    return true;
}

// Each job on a pool of threads, each with a plug-in host of its own.
template <typename Work>
void onEveryJob(Run& run, std::vector<Job>& jobs, Work work)
{
    const RenderOptions& options = run.options;
    unsigned workers = options.jobs != 0 ? options.jobs : std::min(64u, std::max(1u, std::thread::hardware_concurrency()));
    workers = std::min<unsigned>(workers, unsigned(jobs.size()));
    std::atomic<size_t> next{ 0 };
    std::mutex printing;
    const auto worker = [&]() {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            Job& job = jobs[i];
            if (!job.error.empty())
                continue; // failed in the first round
            std::unique_ptr<PluginHost> host(new PluginHost);
            bool loaded = false;
            {
                const std::lock_guard<std::mutex> lock(run.lilv);
                loaded = host->load(options.bundle, job.error);
            }
            if (loaded)
                work(*host, i);
            job.writer.reset();
            job.audio.reset();
            const std::lock_guard<std::mutex> lock(printing);
            if (!job.plotError.empty())
                std::fprintf(stderr, "\rquietan-render: %s; the audio was written\n", job.plotError.c_str());
            if (!job.error.empty())
                std::fprintf(stderr, "\rquietan-render: %s\n", jobError(job).c_str());
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers; ++i)
        pool.emplace_back(worker);
    for (std::thread& thread : pool)
        thread.join();
}

} // namespace

int runAlbum(Run& run, std::vector<Job>& jobs, FILE* text, const Destination& reportDestination, FileWriter& reportWriter)
{
    const RenderOptions& options = run.options;
    std::vector<Track> tracks(jobs.size());
    onEveryJob(run, jobs, [&](PluginHost& host, size_t i) { tracks[i].ok = measureTrack(run, host, jobs[i], tracks[i]); });

    // The album: its integrated loudness over every block of every file, its
    // true peak the largest, the reduction held the deepest any file needs.
    std::vector<const std::vector<double>*> blocks;
    double truePeakDb = -HUGE_VAL, heldDb = HUGE_VAL;
    for (const Track& track : tracks) {
        if (!track.ok)
            continue;
        blocks.push_back(&track.input->blocks());
        truePeakDb = std::max(truePeakDb, track.inputFigures.truePeakDb);
        heldDb = std::min(heldDb, track.heldDb);
    }
    const double albumLufs = gatedLoudness(blocks);
    if (blocks.empty())
        heldDb = 0.0;
    TargetResult target;
    if (options.hasTarget)
        target = targetGain(options.targetLufs, options.ceilingDbtp, options.limit, albumLufs + heldDb, truePeakDb + heldDb);
    run.album = true;
    run.albumHeldDb = heldDb;
    run.albumTarget = target;
    const double gainDb = heldDb + target.gainDb;
    onEveryJob(run, jobs, [&](PluginHost& host, size_t i) {
        tracks[i].input.reset();
        if (runJob(run, host, jobs[i]) && !jobs[i].plot.label.empty())
            plotJob(jobs[i], "Quietan: " + jobs[i].input + ", album gain " + formatDb(gainDb) + " dB" +
                                (options.limit ? ", limited to " + formatDb(options.ceilingDbtp) + " dBTP" : ""));
    });
    // The album as it leaves the limiter: every written track measured as it
    // decodes, their blocks together (without it, the input's moved by the gain).
    double limitedLufs = NAN;
    if (options.limit && options.hasTarget) {
        std::vector<std::unique_ptr<Measurement>> outputs(jobs.size());
        PluginHost none; // a bypassed pass runs no plug-in
        for (size_t i = 0; i < jobs.size(); ++i) {
            PluginHost& host = none;
            if (!jobs[i].ok || jobs[i].destination.path.empty())
                continue;
            InputFile written;
            std::string error;
            if (!written.open(jobs[i].destination.path, error))
                continue;
            LoudnessRequest request;
            request.singleMono = options.singleMono;
            outputs[i].reset(new Measurement(unsigned(written.info().channels), unsigned(written.info().samplerate),
                                             request));
            PassSinks sinks;
            sinks.bypass = true;
            sinks.inputLoudness = outputs[i].get();
            if (!renderPass(written, host, sinks, error))
                outputs[i].reset();
            else
                outputs[i]->finish();
        }
        std::vector<const std::vector<double>*> written;
        for (const auto& output : outputs) {
            if (output)
                written.push_back(&output->blocks());
        }
        if (!written.empty())
            limitedLufs = gatedLoudness(written);
    }
    run.progress->finish();

    size_t failed = 0;
    std::vector<std::string> entries;
    if (!options.quiet)
        std::fprintf(text, "%-6s  %-8s  %-8s  %-9s  %s\n", "result", "in LUFS", "out LUFS", "gain", "file");
    for (Job& job : jobs) {
        failed += job.ok ? 0 : 1;
        FileRecord record;
        record.status = job.ok ? "ok" : "failed";
        record.input = job.input;
        record.output = job.destination.given;
        record.report = job.ok ? &job.report : nullptr;
        record.error = job.ok ? "" : jobError(job);
        record.warnings = job.warnings;
        entries.push_back(recordJson(record, 4));
        if (options.quiet)
            continue;
        for (const std::string& w : job.warnings)
            std::fprintf(stderr, "quietan-render: warning: %s\n", w.c_str());
        if (job.ok)
            std::fprintf(text, "%-6s  %8s  %8s  %6s dB  %s -> %s\n", "ok", formatDb(job.report.inputLoudness.integratedLufs).c_str(),
                         formatDb(job.report.outputLoudness.integratedLufs).c_str(), formatDb(job.report.netGainDb).c_str(),
                         job.input.c_str(), job.destination.given.c_str());
        else
            std::fprintf(text, "%-6s  %8s  %8s  %9s  %s\n", "FAILED", "", "", "", job.input.c_str());
    }
    // The album as it leaves: the gain is one constant, so its loudness is the
    // input's moved by it (before any limiting).
    const double outputLufs = options.limit && options.hasTarget ? limitedLufs : albumLufs + gainDb;
    // An album is on target when the album is, not each track.
    const double missLu = outputLufs - options.targetLufs;
    const bool reached = std::fabs(missLu) <= kTargetToleranceLu;
    // Told, not yet its exit code: the album's gain is not searched through the limiter as a file's is.
    const bool missed = false;
    const bool limitedShort = options.limit && options.hasTarget && !reached;
    if (!options.quiet) {
        std::fprintf(text, "album   %8s  %8s  %6s dB  %zu files: input true peak %s dBTP; held %s dB, target %s dB%s\n",
                     formatDb(albumLufs).c_str(), formatDb(outputLufs).c_str(), formatDb(gainDb).c_str(),
                     jobs.size() - failed, formatDb(truePeakDb).c_str(), formatDb(heldDb).c_str(),
                     formatDb(target.gainDb).c_str(),
                     target.heldBack ? (", held back by the ceiling of " + formatDb(target.ceilingDbtp) + " dBTP").c_str()
                                     : "");
        std::fprintf(text, "%zu of %zu files leveled with one album gain%s\n", jobs.size() - failed, jobs.size(),
                     failed > 0 ? ("; " + std::to_string(failed) + " failed").c_str() : "");
    }
    std::vector<std::string> albumWarnings;
    if (limitedShort)
        albumWarnings.push_back("the album measures " + formatDb(outputLufs) + " LUFS, off the target of " +
                                formatDb(options.targetLufs) + " LUFS by " + formatDb(missLu) + " LU");
    if (!options.quiet) {
        for (const std::string& w : albumWarnings)
            std::fprintf(stderr, "quietan-render: warning: %s\n", w.c_str());
    }
    if (!reportDestination.label.empty()) {
        AlbumFigures album;
        album.files = jobs.size() - failed;
        album.inputLufs = albumLufs;
        album.inputTruePeakDb = truePeakDb;
        album.heldGainDb = heldDb;
        album.targetGainDb = options.hasTarget ? target.gainDb : NAN;
        album.gainDb = gainDb;
        album.outputLufs = outputLufs;
        album.heldBack = target.heldBack;
        album.hasTarget = options.hasTarget;
        album.reached = reached;
        album.missLu = missLu;
        album.warnings = albumWarnings;
        const std::string json = albumJson(album, entries);
        std::string error;
        if (!(reportWriter.writeAll(json.c_str(), json.size(), error) && reportWriter.commit(error))) {
            std::fprintf(stderr, "quietan-render: %s; the audio was written\n", error.c_str());
            return batchExitCode(failed > 0, missed, true);
        }
    }
    const bool unplotted = std::any_of(jobs.begin(), jobs.end(), [](const Job& job) { return !job.plotError.empty(); });
    return batchExitCode(failed > 0, missed, unplotted);
}

} // namespace Render
