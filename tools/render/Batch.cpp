// SPDX-License-Identifier: ISC
#include "Batch.hpp"

#include "Cleanup.hpp"
#include "ExitCodes.hpp"
#include "LevelMeter.hpp"
#include "OutputFormat.hpp"
#include "PluginHost.hpp"
#include "Report.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace Render {

namespace {

// What the closing table keeps of a file: a few numbers, not its report.
struct Outcome {
    uint32_t input = 0;
    enum Status : char { ok, failed, skipped } status = failed;
    bool leveled = false;
    bool offTarget = false; // --limit: off its target
    bool heldBack = false;  // short of its target, the ceiling holding it back
    float inputLufs = NAN, outputLufs = NAN, gainDb = NAN;
};

// The gain a file's row shows: the one constant gain where there is one,
// else the target's after the leveling, else the leveling's deepest reduction.
float appliedGainDb(const JobReport& report)
{
    return float(report.hasNetGain ? report.netGainDb : report.hasTarget ? report.target.gainDb : report.levels.reductionDb);
}

// -o DIR made when it is missing, in a folder that exists (a typo higher up
// makes no tree), and remembered: a run that leaves nothing in it removes it.
bool makeOutputFolder(const std::string& folder, std::string& error)
{
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return true;
        error = "-o " + folder + " is not a folder";
        return false;
    }
    const std::string parent = folderOf(folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1)
                                                                                   : folder);
    if (::stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = "cannot make the folder -o " + folder + ": " + parent + " is not a folder that exists";
        return false;
    }
    if (!makeFolder(folder)) {
        error = "cannot make the folder -o " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

namespace {

// The files a plan writes, each with the input it is made for.
struct Planned {
    std::vector<PlannedFile> files;
    std::vector<uint32_t> audioOf; // the input of each output
    bool plots = false;            // and a plot after them for each
};

// The hashes of the outputs' names that are more than one input's, sorted:
// none for a list whose outputs all differ. Only while they are found is
// there a hash for every input.
std::vector<size_t> sharedHashes(const RenderOptions& options, const PathList& inputs)
{
    std::vector<size_t> hashes;
    hashes.reserve(inputs.size());
    PathList::Reader reader(inputs);
    for (BatchInput input; reader.next(input);)
        hashes.push_back(std::hash<std::string>()(batchOutputName(options, input)));
    std::sort(hashes.begin(), hashes.end());
    std::vector<size_t> shared;
    for (size_t i = 1; i < hashes.size(); ++i) {
        if (hashes[i] == hashes[i - 1] && (shared.empty() || shared.back() != hashes[i]))
            shared.push_back(hashes[i]);
    }
    return shared;
}

// Whether two inputs are one file: the same identity, or the same path.
bool sameFile(const std::string& a, const std::string& b)
{
    struct stat first, second;
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return a == b;
}

// The list without the inputs dropped (ascending), and the plan's indices with it.
void dropInputs(BatchPlan& plan, Planned& planned, const std::vector<size_t>& dropped)
{
    PathList kept;
    std::vector<bool> skipped;
    PathList::Reader reader(plan.inputs);
    auto next = dropped.begin();
    BatchInput input;
    for (size_t i = 0; reader.next(input); ++i) {
        if (next != dropped.end() && *next == i) {
            ++next;
            continue;
        }
        kept.add(input.path, input.path.size() - input.relative.size());
        skipped.push_back(plan.skipped[i]);
    }
    for (uint32_t& index : planned.audioOf)
        index -= uint32_t(std::lower_bound(dropped.begin(), dropped.end(), size_t(index)) - dropped.begin());
    plan.inputs = std::move(kept);
    plan.skipped = std::move(skipped);
}

// The audio outputs under -o: two inputs leveled into one output are refused
// before anything, skipped or not (told apart by their names' hashes; the
// inputs of an equal hash are checked by their names), unless they are one
// file named twice, which is leveled once; one that exists is skipped with
// --skip-existing.
bool planAudio(const RenderOptions& options, BatchPlan& plan, Planned& planned, std::string& error)
{
    if (!makeOutputFolder(options.outputFolder, error))
        return false;
    const std::vector<size_t> shared = sharedHashes(options, plan.inputs);
    std::unordered_multimap<size_t, size_t> named; // the inputs of a shared hash, so far
    std::vector<size_t> dropped;                   // named again
    PathList::Reader reader(plan.inputs);
    BatchInput input;
    for (size_t i = 0; reader.next(input); ++i) {
        const std::string output = batchOutputName(options, input);
        const size_t hash = std::hash<std::string>()(output);
        if (std::binary_search(shared.begin(), shared.end(), hash)) {
            const auto same = named.equal_range(hash);
            bool again = false;
            for (auto other = same.first; other != same.second && !again; ++other) {
                const BatchInput earlier = plan.inputs[other->second];
                if (batchOutputName(options, earlier) != output)
                    continue;
                if (!sameFile(earlier.path, input.path)) {
                    error = "INPUT " + earlier.path + " and INPUT " + input.path + " would both be leveled into " +
                            output;
                    return false;
                }
                plan.notes.push_back("INPUT " + input.path + " is " + earlier.path + " again: leveled once");
                again = true;
            }
            if (again) {
                dropped.push_back(i);
                continue;
            }
            named.emplace(hash, i);
        }
        struct stat info;
        if (options.skipExisting && ::lstat(output.c_str(), &info) == 0) {
            plan.skipped[i] = true;
            continue;
        }
        planned.files.push_back({ output, "OUTPUT", input.path, true, false, options.skipExisting });
        planned.audioOf.push_back(uint32_t(i));
    }
    if (!dropped.empty())
        dropInputs(plan, planned, dropped);
    return true;
}

// --plot DIR with -o: a plot a file, named as its output, checked as it is;
// under --skip-existing a plot describes this run and is replaced. sweep:
// every plot's name, a skipped file's too, for what a killed run left.
bool planPlots(const RenderOptions& options, BatchPlan& plan, Planned& planned, std::vector<std::string>& sweep,
               std::string& error)
{
    if (!makeOutputFolder(options.plotPath, error))
        return false;
    PathList::Reader reader(plan.inputs);
    BatchInput input;
    for (size_t i = 0; reader.next(input); ++i) {
        const std::string plot = batchPlotName(options, input);
        if (!plan.skipped[i])
            planned.files.push_back({ plot, "--plot", input.path, true, options.skipExisting });
        else
            sweep.push_back(plot);
    }
    planned.plots = true;
    return true;
}

// Whether an existing --report reads as a report, which --skip-existing
// replaces: empty, or JSON.
bool readsAsReport(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    FILE* const file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    int c = 0;
    while ((c = std::fgetc(file)) == ' ' || c == '\n' || c == '\t' || c == '\r') {
    }
    std::fclose(file);
    return c == EOF || c == '[' || c == '{';
}

// Each input pointed at its files; what a killed run of the same batch left
// beside the files still to make, the plots and the report is removed.
void keepDestinations(BatchPlan& plan, Planned& planned, std::vector<Destination>& destinations,
                      const std::vector<std::string>& sweep)
{
    std::unordered_map<std::string, std::vector<std::string>> byFolder;
    for (const Destination& d : destinations) {
        if (d.madeFrom.empty() && !d.stream)
            byFolder[folderOf(d.path)].push_back(d.path);
    }
    if (!plan.report.label.empty() && !plan.report.stream)
        byFolder[folderOf(plan.report.path)].push_back(plan.report.path);
    for (const std::string& path : sweep)
        byFolder[folderOf(path)].push_back(path);
    for (const auto& folder : byFolder)
        FileWriter::removeStale(folder.first, folder.second);
    plan.written = std::move(planned.audioOf);
    plan.plotted = planned.plots;
    plan.planned = std::move(destinations);
}

bool checkBatchOptions(const RenderOptions& options, const BatchPlan& plan, std::string& error)
{
    if (plan.inputs.empty()) {
        error = "no INPUT to level" + std::string(options.recursive ? ": the folders hold no audio file" : "");
        return false;
    }
    if (!options.plotPath.empty() && !options.batch()) {
        error = "--plot draws one INPUT, not " + std::to_string(plan.inputs.size());
        return false;
    }
    if (!options.outputExtension.empty() && containerForName("x." + options.outputExtension) == 0 &&
        mediaMuxerFor("x." + options.outputExtension).empty()) {
        error = "--ext " + options.outputExtension + " names no container quietan-render writes";
        return false;
    }
    return true;
}

} // namespace

bool planBatch(const RenderOptions& options, BatchPlan& plan, std::string& error)
{
    if (!expandInputs(options, plan.inputs, error, &plan.unsharded))
        return false;
    if (plan.inputs.empty() && plan.unsharded > 0)
        return true; // an empty shard: the others hold every file
    if (!checkBatchOptions(options, plan, error))
        return false;
    if (!LogFile::check(options, plan.inputs, error)) {
        plan.errorCode = kExitUsage;
        return false;
    }
    Planned planned;
    std::vector<std::string> sweep;
    plan.skipped.assign(plan.inputs.size(), false);
    if (options.batch() && !planAudio(options, plan, planned, error))
        return false;
    if (options.batch() && !options.plotPath.empty() && !planPlots(options, plan, planned, sweep, error))
        return false;
    // Under --skip-existing the report describes this run: one a run before
    // left is replaced, so that the same command again always resumes.
    if (!options.reportPath.empty())
        planned.files.push_back(
            { options.reportPath, "--report", "", false, options.skipExisting && readsAsReport(options.reportPath) });
    const EachInput inputs = [&](const std::function<void(const std::string&)>& visit) {
        PathList::Reader reader(plan.inputs);
        for (BatchInput input; reader.next(input);)
            visit(input.path);
    };
    std::vector<Destination> destinations;
    if (!planDestinations(inputs, planned.files, options.overwrite, destinations, error, false))
        return false;
    if (!options.reportPath.empty()) {
        plan.report = destinations.back();
        destinations.pop_back();
    }
    // Outputs another run put in place since they were looked for are skipped as theirs.
    for (size_t k = 0; k < planned.audioOf.size(); ++k) {
        if (destinations[k].foundInPlace)
            plan.skipped[planned.audioOf[k]] = true;
    }
    keepDestinations(plan, planned, destinations, sweep);
    if (!plan.report.label.empty() && !plan.reportWriter.open(plan.report, error))
        return false;
    return options.logPath.empty() || plan.log.open(options.logPath, error);
}

namespace {

class BatchRunner
{
public:
    BatchRunner(Run& run, BatchPlan& plan, FILE* text)
        : fRun(run), fOptions(run.options), fPlan(plan), fText(text)
    {
    }

    int run();

private:
    void worker();
    bool place(Job& job, const BatchInput& input, double seconds);
    void finished(size_t index, const BatchInput& input, const Job* job, Outcome::Status status, double seconds,
                  bool logged);
    FileRecord record(const BatchInput& input, const Job* job, Outcome::Status status, double seconds) const;
    std::string logLine(const BatchInput& input, const Job* job, Outcome::Status status, double seconds) const;
    void log(const std::string& line);
    void closingTable();
    std::string counts() const;

    Run& fRun;
    const RenderOptions& fOptions;
    BatchPlan& fPlan;
    FILE* fText;
    std::vector<Outcome> fOutcomes; // of the files that ran, as they finish
    std::atomic<size_t> fNext{ 0 };
    // As each file ends, for the line of a signal: an output counts as done
    // once in place and logged, under the same lock as the signal's sweep.
    std::atomic<size_t> fDone{ 0 }, fFailed{ 0 }, fSkipped{ 0 };
    std::atomic<size_t> fMissed{ 0 }, fHeldBack{ 0 }; // of the files done: off their target, held back by the ceiling
    std::atomic<bool> fStopped{ false }; // a --log line could not be written: no file more is started
    std::mutex fPrinting; // the lines, the JSON, the outcomes, in the order files finish
    bool fFirstEntry = true;
    bool fUnplotted = false; // a plot that could not be drawn, its audio in place
    std::string fReportError;
    std::mutex fLogging;
    std::string fLogError; // the first line --log did not take
};

void BatchRunner::worker()
{
    // One host a worker, loaded once (from the world the run has read):
    // each job still gets a fresh instance.
    std::unique_ptr<PluginHost> own;
    for (size_t i = fNext++; i < fPlan.inputs.size() && !fStopped; i = fNext++) {
        const BatchInput input = fPlan.inputs[i];
        if (fPlan.skipped[i]) {
            finished(i, input, nullptr, Outcome::skipped, 0.0, false);
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        Job job;
        job.input = input.path;
        job.destination = fPlan.output(i);
        job.plot = fPlan.plot(i);
        bool loaded = own != nullptr;
        if (!loaded) {
            own.reset(new PluginHost);
            const std::lock_guard<std::mutex> lock(fRun.lilv);
            loaded = fRun.loaded != nullptr ? own->loadShared(*fRun.loaded, job.error)
                                            : own->load(fOptions.bundle, job.error);
        }
        if (!loaded)
            own.reset();
        const bool ran = loaded && runJob(fRun, *own, job);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bool logged = false;
        Outcome::Status status = ran ? Outcome::ok : Outcome::failed;
        if (ran && job.writer && fStopped)
            continue; // left unfinished, its temporary file removed: the batch stopped
        if (ran && job.writer) {
            logged = place(job, input, seconds);
            if (!job.ok)
                status = job.writer->appeared() && fOptions.skipExisting ? Outcome::skipped : Outcome::failed;
        }
        if (job.ok && !job.plot.label.empty())
            plotJob(job, plotTitle(fOptions, job.report));
        job.writer.reset(); // put in place already, or removed
        job.audio.reset();
        finished(i, input, &job, status, seconds, logged);
    }
    // Its last instance goes back to the shared world.
    const std::lock_guard<std::mutex> lock(fRun.lilv);
    own.reset();
}

// The audio of a job that ran, complete, put in place with its log line
// under one lock, so that no signal falls between: every output in place
// has its line. A target that appeared meanwhile (another run's) fails the
// job, or under --skip-existing skips it. Returns whether the line went to the log.
bool BatchRunner::place(Job& job, const BatchInput& input, double seconds)
{
    bool logged = false;
    const std::string line = logLine(input, &job, Outcome::ok, seconds);
    const bool placed = FileWriter::placeTogether({ job.writer.get() }, false, job.error, [&] {
        log(line);
        logged = true;
        ++fDone;
    });
    if (!placed)
        job.ok = false;
    return logged;
}

// What the report and the log say of a file.
FileRecord BatchRunner::record(const BatchInput& batchInput, const Job* job, Outcome::Status status,
                               double seconds) const
{
    FileRecord record;
    record.input = batchInput.path;
    record.output = job != nullptr ? job->destination.given
                                   : fOptions.batch() ? batchOutputName(fOptions, batchInput) : "";
    if (job != nullptr)
        record.warnings = job->warnings;
    record.seconds = status == Outcome::skipped ? -1.0 : seconds;
    record.status = status == Outcome::ok ? "ok" : status == Outcome::failed ? "failed" : "skipped";
    if (status == Outcome::ok)
        record.report = &job->report;
    else if (status == Outcome::failed)
        record.error = jobError(*job);
    return record;
}

std::string BatchRunner::logLine(const BatchInput& batchInput, const Job* job, Outcome::Status status,
                                 double seconds) const
{
    return logJson(record(batchInput, job, status, seconds)) + "\n";
}

// A line that --log does not take whole stops the batch: the files in hand
// are not put in place, and none more is started.
void BatchRunner::log(const std::string& line)
{
    if (!fPlan.log.isOpen())
        return;
    std::string error;
    if (fPlan.log.append(line, error))
        return;
    const std::lock_guard<std::mutex> lock(fLogging);
    if (fLogError.empty())
        fLogError = error;
    fStopped = true;
}

// One file is done: its line, its log line (unless logged as it was put in
// place), its JSON entry, its outcome.
void BatchRunner::finished(size_t index, const BatchInput& batchInput, const Job* job, Outcome::Status status,
                           double seconds, bool logged)
{
    Outcome outcome;
    outcome.input = uint32_t(index);
    outcome.status = status;
    std::string error;
    if (status == Outcome::ok) {
        outcome.inputLufs = float(job->report.inputLoudness.integratedLufs);
        outcome.outputLufs = float(job->report.outputLoudness.integratedLufs);
        outcome.gainDb = appliedGainDb(job->report);
        outcome.leveled = job->report.leveled;
        outcome.offTarget = offTarget(*job);
        outcome.heldBack = job->report.hasTarget && job->report.target.heldBack;
    } else if (status == Outcome::failed) {
        error = jobError(*job);
    }
    const std::string entry = recordJson(record(batchInput, job, status, seconds), 2);
    if (!logged)
        log(logLine(batchInput, job, status, seconds));
    if (!logged && status == Outcome::ok)
        ++fDone;
    if (status == Outcome::failed)
        ++fFailed;
    else if (status == Outcome::skipped)
        ++fSkipped;
    fMissed += outcome.offTarget;
    fHeldBack += outcome.heldBack;
    const std::lock_guard<std::mutex> lock(fPrinting);
    fOutcomes.push_back(outcome);
    if (job != nullptr && !job->plotError.empty()) {
        std::fprintf(stderr, "\rquietan-render: %s; the audio was written\n", job->plotError.c_str());
        fUnplotted = true;
    }
    if (status == Outcome::failed) {
        std::fprintf(stderr, "\rquietan-render: %s\n", error.c_str());
    } else if (outcome.offTarget) {
        std::fprintf(stderr, "\rquietan-render: %s\n", offTargetLine(*job).c_str());
    }
    if (job != nullptr && status == Outcome::skipped && !fOptions.quiet) {
        std::fprintf(stderr, "\rquietan-render: %s; skipped\n", job->error.c_str());
    } else if (job != nullptr && status == Outcome::ok && !fOptions.quiet) {
        for (const std::string& w : job->warnings)
            std::fprintf(stderr, "\rquietan-render: warning: %s\n", w.c_str());
    }
    if (!fPlan.report.label.empty() && fReportError.empty()) {
        const std::string text = (fFirstEntry ? "[\n" : ",\n") + entry;
        fFirstEntry = false;
        fPlan.reportWriter.writeAll(text.data(), text.size(), fReportError);
    }
    fRun.progress->fileDone(status == Outcome::skipped ? Progress::kSkipped
                            : status == Outcome::ok    ? Progress::kDone
                                                       : Progress::kFailed);
}

void BatchRunner::closingTable()
{
    std::fprintf(fText, "%-7s  %-8s  %-8s  %-9s  %s\n", "result", "in LUFS", "out LUFS", "gain", "file");
    std::sort(fOutcomes.begin(), fOutcomes.end(), [](const Outcome& a, const Outcome& b) { return a.input < b.input; });
    auto ended = fOutcomes.begin();
    PathList::Reader reader(fPlan.inputs);
    BatchInput batchInput;
    for (size_t i = 0; reader.next(batchInput); ++i) {
        const bool started = ended != fOutcomes.end() && ended->input == i;
        const Outcome o = started ? *ended++ : Outcome();
        const std::string& input = batchInput.path;
        const std::string target = fOptions.analyze ? "(analyzed)" : batchOutputName(fOptions, batchInput);
        // Marked: MISSED off its target (--limit), ^ held back by the ceiling.
        if (started && o.status == Outcome::ok) {
            std::fprintf(fText, "%-7s  %8s  %8s  %6s dB%c %s -> %s\n", o.offTarget ? "MISSED" : "ok",
                         formatDb(o.inputLufs).c_str(), o.leveled ? formatDb(o.outputLufs).c_str() : "",
                         formatDb(o.gainDb).c_str(), o.heldBack ? '^' : ' ', input.c_str(), target.c_str());
        }
        else
            std::fprintf(fText, "%-7s  %8s  %8s  %9s  %s%s\n",
                         !started ? "stopped" : o.status == Outcome::skipped ? "skipped" : "FAILED", "", "", "",
                         input.c_str(), started && o.status == Outcome::skipped ? (" -> " + target + " exists").c_str() : "");
    }
    std::fprintf(fText, "%s\n", counts().c_str());
}

// What the batch has done so far, as the table's last line says it.
std::string BatchRunner::counts() const
{
    const size_t failed = fFailed, skipped = fSkipped, total = fPlan.inputs.size();
    std::string line = std::to_string(fDone) + " of " + std::to_string(total) + " files " +
                       (fOptions.analyze ? "analyzed" : "leveled");
    if (failed > 0)
        line += "; " + std::to_string(failed) + " failed";
    if (skipped > 0)
        line += "; " + std::to_string(skipped) + " skipped (their outputs exist)";
    if (fMissed > 0)
        line += "; " + std::to_string(fMissed) + " MISSED their target";
    if (fHeldBack > 0)
        line += "; " + std::to_string(fHeldBack) + " held back by the ceiling (^)";
    const size_t ended = fDone + failed + skipped;
    if (ended < total)
        line += "; " + std::to_string(total - ended) + " not finished";
    return line;
}

int BatchRunner::run()
{
    unsigned workers = fOptions.jobs != 0 ? fOptions.jobs : std::min(64u, std::max(1u, std::thread::hardware_concurrency()));
    workers = std::min<unsigned>(workers, unsigned(fPlan.inputs.size()));
    // The batch places each file itself, with its log line.
    fRun.placeEach = false;
    setStopNote([this] { return counts(); });
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers; ++i)
        pool.emplace_back([this] { worker(); });
    for (std::thread& thread : pool)
        thread.join();
    fRun.progress->finish(true);
    removeEmptyFolders(); // made for files that failed

    if (!fOptions.quiet)
        closingTable();
    bool unwritten = fUnplotted;
    if (!fPlan.report.label.empty()) {
        const std::string end = fFirstEntry ? "[\n]\n" : "\n]\n";
        std::string error = fReportError;
        if (!error.empty() || !fPlan.reportWriter.writeAll(end.data(), end.size(), error) ||
            !fPlan.reportWriter.commit(error)) {
            setStopNote({});
            std::fprintf(stderr, "quietan-render: %s%s\n", error.c_str(), fOptions.analyze ? "" : "; the audio was written");
            unwritten = true;
        }
    }
    setStopNote({});
    settleRun(); // a signal now would stop nothing: the lines that remain say how it ended
    if (!fLogError.empty()) {
        std::fprintf(stderr, "quietan-render: %s; the batch stopped: %s\n", fLogError.c_str(), counts().c_str());
        unwritten = true;
    }
    return batchExitCode(fFailed > 0, fMissed > 0, unwritten);
}

} // namespace

std::vector<Job> batchJobs(const RenderOptions& options, const BatchPlan& plan)
{
    std::vector<Job> jobs(plan.inputs.size());
    PathList::Reader reader(plan.inputs);
    BatchInput input;
    for (size_t i = 0; reader.next(input); ++i) {
        jobs[i].input = input.path;
        jobs[i].destination = plan.output(i);
        jobs[i].plot = plan.plot(i);
        if (plan.skipped[i])
            jobs[i].left = batchOutputName(options, input);
    }
    return jobs;
}

int runBatch(Run& run, BatchPlan& plan, FILE* text)
{
    return BatchRunner(run, plan, text).run();
}

} // namespace Render
