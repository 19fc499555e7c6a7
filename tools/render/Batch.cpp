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

// What the closing table keeps of a file that ran: a few numbers, not its
// report (a skipped file's row is told by the plan).
struct Outcome {
    uint32_t input = 0;
    enum Status : char { ok, failed } status = failed;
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

BatchPlan::~BatchPlan()
{
    if (log >= 0)
        ::close(log);
}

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

// The audio outputs under -o: two inputs leveled into one output are refused
// before anything, skipped or not (told apart by their names' hashes; the
// inputs of an equal hash are checked by their names); one that exists is
// skipped with --skip-existing.
bool planAudio(const RenderOptions& options, BatchPlan& plan, Planned& planned, std::string& error)
{
    if (!makeOutputFolder(options.outputFolder, error))
        return false;
    const std::vector<size_t> shared = sharedHashes(options, plan.inputs);
    std::unordered_multimap<size_t, size_t> named; // the inputs of a shared hash, so far
    PathList::Reader reader(plan.inputs);
    BatchInput input;
    for (size_t i = 0; reader.next(input); ++i) {
        const std::string output = batchOutputName(options, input);
        const size_t hash = std::hash<std::string>()(output);
        if (std::binary_search(shared.begin(), shared.end(), hash)) {
            const auto same = named.equal_range(hash);
            for (auto other = same.first; other != same.second; ++other) {
                const BatchInput earlier = plan.inputs[other->second];
                if (batchOutputName(options, earlier) == output) {
                    error = "INPUT " + earlier.path + " and INPUT " + input.path + " would both be leveled into " +
                            output;
                    return false;
                }
            }
            named.emplace(hash, i);
        }
        struct stat info;
        if (options.skipExisting && ::lstat(output.c_str(), &info) == 0) {
            plan.skipped[i] = true;
            continue;
        }
        planned.files.push_back({ output, "OUTPUT", input.path, true });
        planned.audioOf.push_back(uint32_t(i));
    }
    return true;
}

// --plot DIR with -o: a plot a file, named as its output, checked as it is.
bool planPlots(const RenderOptions& options, BatchPlan& plan, Planned& planned, std::string& error)
{
    if (!makeOutputFolder(options.plotPath, error))
        return false;
    PathList::Reader reader(plan.inputs);
    BatchInput input;
    for (size_t i = 0; reader.next(input); ++i) {
        if (!plan.skipped[i])
            planned.files.push_back({ batchPlotName(options, input), "--plot", input.path, true });
    }
    planned.plots = true;
    return true;
}

// Each input pointed at its files; what a killed run of the same batch left
// beside the files still to make is removed.
void keepDestinations(BatchPlan& plan, Planned& planned, std::vector<Destination>& destinations)
{
    std::unordered_map<std::string, std::vector<std::string>> byFolder;
    for (size_t k = 0; k < planned.audioOf.size(); ++k) {
        if (destinations[k].madeFrom.empty() && !destinations[k].stream)
            byFolder[folderOf(destinations[k].path)].push_back(destinations[k].path);
    }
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
    if (!options.outputExtension.empty() && containerForName("x." + options.outputExtension) == 0) {
        error = "--ext " + options.outputExtension + " names no container quietan-render writes" +
                formatHint("x." + options.outputExtension, false);
        return false;
    }
    return true;
}

} // namespace

bool planBatch(const RenderOptions& options, BatchPlan& plan, std::string& error)
{
    if (!expandInputs(options, plan.inputs, error) || !checkBatchOptions(options, plan, error))
        return false;
    Planned planned;
    plan.skipped.assign(plan.inputs.size(), false);
    if (options.batch() && !planAudio(options, plan, planned, error))
        return false;
    if (options.batch() && !options.plotPath.empty() && !planPlots(options, plan, planned, error))
        return false;
    if (!options.reportPath.empty())
        planned.files.push_back({ options.reportPath, "--report", "", false });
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
        if (!plan.reportWriter.open(plan.report, error))
            return false;
    }
    keepDestinations(plan, planned, destinations);
    if (!options.logPath.empty()) {
        // Appended to by one whole write a line: processes on one host may share it.
        plan.log = ::open(options.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        struct stat info;
        if (plan.log < 0 || ::fstat(plan.log, &info) != 0 || S_ISDIR(info.st_mode)) {
            error = "cannot append to --log " + options.logPath + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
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
    void finished(size_t index, const BatchInput& input, const Job* job, double seconds);
    void logLine(const std::string& line);
    void closingTable(size_t failed, size_t skipped);

    Run& fRun;
    const RenderOptions& fOptions;
    BatchPlan& fPlan;
    FILE* fText;
    std::vector<Outcome> fOutcomes; // of the files that ran, as they finish
    size_t fSkipped = 0;
    std::atomic<size_t> fNext{ 0 };
    std::mutex fPrinting; // the lines, the log, the JSON, in the order files finish
    bool fFirstEntry = true;
    bool fUnplotted = false; // a plot that could not be drawn, its audio in place
    std::string fReportError;
};

void BatchRunner::worker()
{
    // One host a worker, loaded once (from the world the run has read):
    // each job still gets a fresh instance.
    std::unique_ptr<PluginHost> own;
    for (size_t i = fNext++; i < fPlan.inputs.size(); i = fNext++) {
        const BatchInput input = fPlan.inputs[i];
        if (fPlan.skipped[i]) {
            finished(i, input, nullptr, 0.0);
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
        if (loaded && runJob(fRun, *own, job) && !job.plot.label.empty())
            plotJob(job, plotTitle(fOptions, job.report));
        job.writer.reset(); // put in place already, or removed
        job.audio.reset();
        finished(i, input, &job, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Its last instance goes back to the shared world.
    const std::lock_guard<std::mutex> lock(fRun.lilv);
    own.reset();
}

// One file is done: its line, its log line, its JSON entry, its outcome.
void BatchRunner::finished(size_t index, const BatchInput& batchInput, const Job* job, double seconds)
{
    Outcome outcome;
    outcome.input = uint32_t(index);
    std::string error;
    const std::string& input = batchInput.path;
    const std::string output = fOptions.batch() ? batchOutputName(fOptions, batchInput) : "";
    FileRecord record;
    record.input = input;
    record.output = output;
    record.seconds = seconds;
    record.status = "skipped";
    if (job != nullptr) {
        record.output = job->destination.given;
        record.warnings = job->warnings;
    }
    if (job != nullptr && job->ok) {
        outcome.status = Outcome::ok;
        outcome.inputLufs = float(job->report.inputLoudness.integratedLufs);
        outcome.outputLufs = float(job->report.outputLoudness.integratedLufs);
        outcome.gainDb = appliedGainDb(job->report);
        outcome.leveled = job->report.leveled;
        outcome.offTarget = offTarget(*job);
        outcome.heldBack = job->report.hasTarget && job->report.target.heldBack;
        record.status = "ok";
        record.report = &job->report;
    } else if (job != nullptr) {
        outcome.status = Outcome::failed;
        error = jobError(*job);
        record.status = "failed";
        record.error = error;
    }
    if (job == nullptr)
        record.seconds = -1.0;
    const std::string entry = recordJson(record, 2);
    const std::string log = logJson(record);
    const std::lock_guard<std::mutex> lock(fPrinting);
    if (job == nullptr)
        ++fSkipped;
    else
        fOutcomes.push_back(outcome);
    if (job != nullptr && !job->plotError.empty()) {
        std::fprintf(stderr, "\rquietan-render: %s; the audio was written\n", job->plotError.c_str());
        fUnplotted = true;
    }
    if (job != nullptr && outcome.status == Outcome::failed) {
        std::fprintf(stderr, "\rquietan-render: %s\n", error.c_str());
    } else if (outcome.offTarget) {
        std::fprintf(stderr, "\rquietan-render: %s\n", offTargetLine(*job).c_str());
    }
    if (job != nullptr && outcome.status != Outcome::failed && !fOptions.quiet) {
        for (const std::string& w : job->warnings)
            std::fprintf(stderr, "\rquietan-render: warning: %s\n", w.c_str());
    }
    logLine(log + "\n");
    if (!fPlan.report.label.empty() && fReportError.empty()) {
        const std::string text = (fFirstEntry ? "[\n" : ",\n") + entry;
        fFirstEntry = false;
        fPlan.reportWriter.writeAll(text.data(), text.size(), fReportError);
    }
    fRun.progress->fileDone(job == nullptr                     ? Progress::kSkipped
                            : outcome.status == Outcome::ok ? Progress::kDone
                                                            : Progress::kFailed);
}

// One write a line, on a descriptor opened for appending: a line is never
// cut by another process's, nor left half written by a kill.
void BatchRunner::logLine(const std::string& line)
{
    if (fPlan.log < 0)
        return;
    const ssize_t written = ::write(fPlan.log, line.data(), line.size());
    if (written != ssize_t(line.size()))
        std::fprintf(stderr, "\rquietan-render: warning: cannot append to --log %s: %s\n", fOptions.logPath.c_str(),
                     written < 0 ? std::strerror(errno) : "short write");
}

void BatchRunner::closingTable(size_t failed, size_t skipped)
{
    std::fprintf(fText, "%-7s  %-8s  %-8s  %-9s  %s\n", "result", "in LUFS", "out LUFS", "gain", "file");
    std::sort(fOutcomes.begin(), fOutcomes.end(), [](const Outcome& a, const Outcome& b) { return a.input < b.input; });
    auto ran = fOutcomes.begin();
    size_t marked = 0, missed = 0;
    for (const Outcome& o : fOutcomes)
        missed += o.offTarget;
    PathList::Reader reader(fPlan.inputs);
    BatchInput batchInput;
    for (size_t i = 0; reader.next(batchInput); ++i) {
        const bool skippedFile = fPlan.skipped[i];
        const Outcome o = skippedFile ? Outcome() : *ran++;
        const std::string& input = batchInput.path;
        const std::string target = fOptions.analyze ? "(analyzed)" : batchOutputName(fOptions, batchInput);
        // Marked: MISSED off its target (--limit), ^ held back by the ceiling.
        if (!skippedFile && o.status == Outcome::ok) {
            marked += o.heldBack;
            std::fprintf(fText, "%-7s  %8s  %8s  %6s dB%c %s -> %s\n", o.offTarget ? "MISSED" : "ok",
                         formatDb(o.inputLufs).c_str(), o.leveled ? formatDb(o.outputLufs).c_str() : "",
                         formatDb(o.gainDb).c_str(), o.heldBack ? '^' : ' ', input.c_str(), target.c_str());
        }
        else
            std::fprintf(fText, "%-7s  %8s  %8s  %9s  %s%s\n", skippedFile ? "skipped" : "FAILED", "", "", "",
                         input.c_str(), skippedFile ? (" -> " + target + " exists").c_str() : "");
    }
    const size_t done = fPlan.inputs.size() - failed - skipped;
    std::string tail;
    if (failed > 0)
        tail += "; " + std::to_string(failed) + " failed";
    if (skipped > 0)
        tail += "; " + std::to_string(skipped) + " skipped (their outputs exist)";
    if (missed > 0)
        tail += "; " + std::to_string(missed) + " MISSED their target";
    if (marked > 0)
        tail += "; " + std::to_string(marked) + " held back by the ceiling (^)";
    std::fprintf(fText, "%zu of %zu files %s%s\n", done, fPlan.inputs.size(), fOptions.analyze ? "analyzed" : "leveled",
                 tail.c_str());
}

int BatchRunner::run()
{
    unsigned workers = fOptions.jobs != 0 ? fOptions.jobs : std::min(64u, std::max(1u, std::thread::hardware_concurrency()));
    workers = std::min<unsigned>(workers, unsigned(fPlan.inputs.size()));
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers; ++i)
        pool.emplace_back([this] { worker(); });
    for (std::thread& thread : pool)
        thread.join();
    fRun.progress->finish();
    removeEmptyFolders(); // made for files that failed

    size_t failed = 0, missed = 0;
    for (const Outcome& o : fOutcomes) {
        failed += o.status == Outcome::failed;
        missed += o.offTarget;
    }
    if (!fOptions.quiet)
        closingTable(failed, fSkipped);
    bool unwritten = fUnplotted;
    if (!fPlan.report.label.empty()) {
        const std::string end = fFirstEntry ? "[\n]\n" : "\n]\n";
        std::string error = fReportError;
        if (!error.empty() || !fPlan.reportWriter.writeAll(end.data(), end.size(), error) ||
            !fPlan.reportWriter.commit(error)) {
            std::fprintf(stderr, "quietan-render: %s%s\n", error.c_str(), fOptions.analyze ? "" : "; the audio was written");
            unwritten = true;
        }
    }
    return batchExitCode(failed > 0, missed > 0, unwritten);
}

} // namespace

std::vector<Job> batchJobs(const BatchPlan& plan)
{
    std::vector<Job> jobs(plan.inputs.size());
    PathList::Reader reader(plan.inputs);
    BatchInput input;
    for (size_t i = 0; reader.next(input); ++i) {
        jobs[i].input = input.path;
        jobs[i].destination = plan.output(i);
        jobs[i].plot = plan.plot(i);
    }
    return jobs;
}

int runBatch(Run& run, BatchPlan& plan, FILE* text)
{
    return BatchRunner(run, plan, text).run();
}

} // namespace Render
