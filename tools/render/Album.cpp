// SPDX-License-Identifier: ISC
#include "Album.hpp"

#include "ExitCodes.hpp"
#include "LevelMeter.hpp"
#include "LimitSearch.hpp"
#include "Measurement.hpp"
#include "RenderPass.hpp"
#include "TargetGain.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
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
    struct stat identity = {}; // the input as measured: the same when the album is placed
    bool ok = false;
};

// The album's integrated loudness as written: every track finished under its
// temporary name, measured as it decodes, their blocks together.
double writtenLufs(const RenderOptions& options, const std::vector<Job>& jobs)
{
    std::vector<std::unique_ptr<Measurement>> outputs;
    std::vector<const std::vector<double>*> blocks;
    PluginHost none; // a bypassed pass runs no plug-in
    for (const Job& job : jobs) {
        if (!job.ok || !job.writer)
            continue;
        InputFile written;
        std::string error;
        if (!written.open(job.writer->writingPath(), error))
            return NAN;
        LoudnessRequest request;
        request.singleMono = options.singleMono;
        outputs.emplace_back(new Measurement(unsigned(written.info().channels), unsigned(written.info().samplerate), request));
        PassSinks sinks;
        sinks.bypass = true;
        sinks.inputLoudness = outputs.back().get();
        if (!renderPass(written, none, sinks, error))
            return NAN;
        outputs.back()->finish();
        blocks.push_back(&outputs.back()->blocks());
    }
    return blocks.empty() ? NAN : gatedLoudness(blocks);
}

// The one gain an output carries over its input, in dB, by least squares
// over the whole file (an album's output without the limiter is its input
// times one constant); NaN where the two do not line up.
double carriedGainDb(const std::string& inputPath, const std::string& outputPath)
{
    InputFile input, output;
    std::string error;
    if (!input.open(inputPath, error) || !output.open(outputPath, error) ||
        input.info().channels != output.info().channels || input.info().frames != output.info().frames)
        return NAN;
    const size_t channels = size_t(input.info().channels);
    constexpr sf_count_t kFrames = 4096;
    std::vector<float> in(size_t(kFrames) * channels), out(size_t(kFrames) * channels);
    double through = 0.0, power = 0.0;
    for (;;) {
        const sf_count_t got = input.read(in.data(), kFrames);
        if (got <= 0 || output.read(out.data(), got) != got)
            break;
        for (size_t k = 0; k < size_t(got) * channels; ++k) {
            through += double(out[k]) * in[k];
            power += double(in[k]) * in[k];
        }
    }
    return power > 0.0 && through > 0.0 ? 10.0 * std::log10(through * through / (power * power)) : NAN;
}

// How far an output left as it is may carry another gain than the album's, in dB.
constexpr double kSameGainDb = 0.01;

// Renders of the whole album through the limiter at most, its gain moved
// between them to bring the album's loudness to the target: one fewer
// rounds of the search, so that the album again at an earlier round's gain
// is still within them.
constexpr int kMostAlbumRenders = 5;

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
    if (::stat(job.input.c_str(), &track.identity) != 0) {
        job.error = "cannot read input " + job.input + ": " + std::strerror(errno);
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
void onEveryJob(Run& run, std::vector<Job>& jobs, Work work, bool keepFiles = false)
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
            if (!keepFiles || !job.ok) {
                job.writer.reset();
                job.audio.reset();
            }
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
    // -n: an output left as it is must carry the album's gain, or the album
    // would have two. Without the limiter it is read off the file; with it
    // the gain is only found by rendering every track: refused either way,
    // naming the files -y makes again.
    std::string stale;
    size_t staleCount = 0;
    for (const Job& job : jobs) {
        if (job.left.empty() || !job.error.empty())
            continue;
        const double carried = options.limit ? NAN : carriedGainDb(job.input, job.left);
        if (std::fabs(carried - (heldDb + target.gainDb)) <= kSameGainDb)
            continue;
        stale += (staleCount++ == 0 ? "" : ", ") + job.left +
                 (std::isfinite(carried) ? " (" + formatDb(carried) + " dB)" : std::string());
    }
    if (staleCount > 0) {
        run.progress->finish(false);
        const std::string why = options.limit ? "--limit cannot check the gain of " + stale + ", left as they are"
                                              : stale + (staleCount == 1 ? " was" : " were") + " made with another";
        std::fprintf(stderr, "quietan-render: --album -n: the album's gain is %s dB, but %s: -y makes %s again\n",
                     formatDb(heldDb + target.gainDb).c_str(), why.c_str(), staleCount == 1 ? "it" : "them");
        return kExitFailure;
    }
    run.album = true;
    run.albumHeldDb = heldDb;
    run.albumTarget = target;
    // Every track is finished under its temporary name, and put in place with
    // the others once all are done and every input is still the one measured.
    run.placeEach = false;
    // With the limiter, the album's loudness as written is what must meet the
    // target: the gain moves between renders of the whole album as a file's
    // does (LimitSearch), each track keeping the ceiling with its threshold.
    const bool search = options.limit && options.hasTarget && std::isfinite(albumLufs);
    LimitGoal goal;
    goal.ceilingDbtp = options.ceilingDbtp;
    goal.hasTarget = true;
    goal.targetLufs = options.targetLufs;
    goal.firstGainDb = target.gainDb;
    goal.peakDbtp = truePeakDb + heldDb;
    goal.mostRenders = kMostAlbumRenders - 1;
    std::vector<LimitRender> rounds;
    LimitStep step = firstLimitStep(goal);
    if (!search)
        step.gainDb = target.gainDb;
    double limitedLufs = NAN;
    bool rendersAgain = false;
    // Every track rendered at the album's gain, kept under its temporary name.
    const auto renderAll = [&]() {
        onEveryJob(
            run, jobs,
            [&](PluginHost& host, size_t i) {
                tracks[i].input.reset();
                Job& job = jobs[i];
                job.report = JobReport();
                job.warnings.clear();
                job.ok = false;
                runJob(run, host, job);
            },
            true);
    };
    for (bool again = false;;) {
        run.albumTarget.gainDb = step.gainDb;
        renderAll();
        if (!search)
            break;
        limitedLufs = writtenLufs(options, jobs);
        if (again)
            break;
        // Each track keeps the ceiling on its own: the round's peak is not the search's to move.
        double deepest = 0.0;
        for (const Job& job : jobs)
            deepest = job.ok ? std::min(deepest, job.report.limiter.largestReductionDb) : deepest;
        rounds.push_back({ step.gainDb, goal.ceilingDbtp, limitedLufs, -HUGE_VAL, deepest });
        const LimitStep next = nextLimitStep(goal, rounds);
        if (next.done || int(rounds.size()) >= goal.mostRenders) {
            const size_t kept = next.done ? next.kept : bestLimitRender(goal, rounds);
            if (kept == rounds.size() - 1 || kept == LimitStep::kNone)
                break;
            // An earlier round was nearer: the album again at its gain.
            step.gainDb = rounds[kept].gainDb;
            again = rendersAgain = true;
            continue;
        }
        step = next;
    }
    // A lossy track decodes with peaks of its encoder's own: while one passes
    // the ceiling, the album's one gain goes lower by the largest overshoot,
    // every track rendered again, three encodings at most.
    std::vector<std::string> albumWarnings;
    int encodings = 1;
    for (; !search && options.hasTarget; ++encodings) {
        double decodedPeakDb = -HUGE_VAL;
        for (const Job& job : jobs) {
            if (job.ok && job.report.outputMeasured == "decoded")
                decodedPeakDb = std::max(decodedPeakDb, job.report.outputLoudness.truePeakDb);
        }
        const double over = decodedPeakDb - options.ceilingDbtp;
        if (!(over > 0.0))
            break;
        if (encodings == kMostLossyPasses) {
            albumWarnings.push_back("the album's lossy tracks decode with a true peak of " + formatDb(decodedPeakDb) +
                                    " dBTP, above the ceiling of " + formatDb(options.ceilingDbtp) + " dBTP, after " +
                                    std::to_string(encodings) + " encodings");
            break;
        }
        run.albumTarget.gainDb -= over + kLossyMarginDb;
        run.albumTarget.heldBack = true;
        renderAll();
    }
    target.gainDb = run.albumTarget.gainDb;
    target.heldBack = run.albumTarget.heldBack;
    const double gainDb = heldDb + target.gainDb;

    // An input that changed since it was measured fails the album: nothing is placed.
    for (size_t i = 0; i < jobs.size(); ++i) {
        struct stat now;
        if (tracks[i].ok && jobs[i].ok && (::stat(jobs[i].input.c_str(), &now) != 0 || !sameFile(now, tracks[i].identity))) {
            run.progress->finish(false);
            std::fprintf(stderr, "quietan-render: input %s changed while the album was made (its size, time or file): "
                                 "nothing written\n",
                         jobs[i].input.c_str());
            return kExitFailure;
        }
    }
    std::vector<FileWriter*> written;
    for (Job& job : jobs) {
        if (job.ok && job.writer)
            written.push_back(job.writer.get());
    }
    std::string placeError;
    if (!FileWriter::placeTogether(written, true, placeError)) {
        run.progress->finish(false);
        std::fprintf(stderr, "quietan-render: %s\n", placeError.c_str());
        return kExitFailure;
    }
    for (Job& job : jobs) {
        job.writer.reset();
        job.audio.reset();
        if (job.ok && !job.plot.label.empty() &&
            !plotJob(job, "Quietan: " + job.input + ", album gain " + formatDb(gainDb) + " dB" +
                              (options.limit ? ", limited to " + formatDb(options.ceilingDbtp) + " dBTP" : "")))
            std::fprintf(stderr, "\rquietan-render: %s; the audio was written\n", job.plotError.c_str());
    }
    run.progress->finish(true);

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
    // The album as it leaves: with --limit as written; else the gain is one
    // constant, and its loudness the input's moved by it.
    const double outputLufs = options.limit && options.hasTarget ? limitedLufs : albumLufs + gainDb;
    // An album is on target when the album is, not each track.
    const double missLu = outputLufs - options.targetLufs;
    const bool reached = std::fabs(missLu) <= kTargetToleranceLu;
    const bool missed = options.limit && options.hasTarget && !reached;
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
    // A warning, as a file's is: -q leaves it to the report.
    for (const std::string& warning : albumWarnings) {
        if (!options.quiet)
            std::fprintf(stderr, "quietan-render: warning: %s\n", warning.c_str());
    }
    // Off its promised target: said even under -q, as the run's error.
    if (missed) {
        albumWarnings.push_back("the album measures " + formatDb(outputLufs) + " LUFS, off the target of " +
                                formatDb(options.targetLufs) + " LUFS by " + formatDb(missLu) + " LU");
        std::fprintf(stderr, "quietan-render: %s\n", albumWarnings.back().c_str());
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
        album.renders = search ? int(std::max<size_t>(1, rounds.size() + (rendersAgain ? 1 : 0))) : encodings;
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
