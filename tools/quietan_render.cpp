// SPDX-License-Identifier: ISC
// quietan-render: levels audio files with the Quietan LV2 plug-in, loaded and
// run exactly as an LV2 host does.
//
// argv -> options -> plan (every path checked) -> jobs (passes through the
// plug-in) -> report, JSON, plot, exit code.
#include "QuietanVersion.hpp"
#include "render/Album.hpp"
#include "render/AudioFile.hpp"
#include "render/Cleanup.hpp"
#include "render/ExitCodes.hpp"
#include "render/FileWriter.hpp"
#include "render/Limiter.hpp"
#include "render/Loudness.hpp"
#include "render/Measurement.hpp"
#include "render/OutputFormat.hpp"
#include "render/Plot.hpp"
#include "render/PluginHost.hpp"
#include "render/Progress.hpp"
#include "render/RenderOptions.hpp"
#include "render/Batch.hpp"
#include "render/RenderJob.hpp"
#include "render/RenderPlan.hpp"
#include "render/Report.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace Render;

namespace {

int fail(const std::string& message, int code = kExitFailure)
{
    std::fprintf(stderr, "quietan-render: %s\n", message.c_str());
    return code;
}

void warn(const std::string& message)
{
    std::fprintf(stderr, "quietan-render: warning: %s\n", message.c_str());
}

bool parseValue(const std::string& text, float& value)
{
    errno = 0;
    char* end = nullptr;
    value = std::strtof(text.c_str(), &end);
    return !text.empty() && errno == 0 && end != text.c_str() && *end == '\0' && std::isfinite(value);
}

std::string number(float value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", double(value));
    return text;
}

void printList(PluginHost& host)
{
    const auto withUnit = [](float value, const ControlPort& port) {
        return number(value) + (port.unit.empty() ? "" : " " + port.unit);
    };
    // The headings and the first word of each line are what the shell completion reads.
    std::printf("Controls:\n");
    for (const ControlPort& port : host.controls()) {
        std::printf("  %-16s %-16s %s%s .. %s, default %s\n", port.symbol.c_str(), port.name.c_str(),
                    port.toggled ? "toggle " : "", number(port.minimum).c_str(),
                    withUnit(port.maximum, port).c_str(), withUnit(port.defaultValue, port).c_str());
    }
    std::printf("Presets:\n");
    for (const PresetInfo& preset : host.presets()) {
        std::map<std::string, float> values;
        std::string error;
        if (!host.presetValues(preset, values, error)) {
            std::printf("  %-16s %s: its values cannot be read: %s\n", preset.label.c_str(), preset.uri.c_str(),
                        error.c_str());
            continue;
        }
        std::string line;
        for (const ControlPort& port : host.controls()) {
            const auto value = values.find(port.symbol);
            if (value != values.end())
                line += (line.empty() ? "" : ", ") + port.symbol + " " + withUnit(value->second, port);
        }
        std::printf("  %-16s %s: %s\n", preset.label.c_str(), preset.uri.c_str(),
                    line.empty() ? "sets no control" : line.c_str());
    }
}

// "a, b, c" of one field of each item.
template <typename Items, typename Field>
std::string joined(const Items& items, Field field)
{
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : ", ") + item.*field;
    return text;
}

// The control values of the run: every control's default, then the preset, then --set.
bool resolveControls(PluginHost& host, const RenderOptions& options, std::map<std::string, float>& values,
                     std::string& error)
{
    for (const ControlPort& port : host.controls())
        values[port.symbol] = port.defaultValue;
    if (!options.preset.empty()) {
        const PresetInfo* const preset = host.preset(options.preset);
        if (preset == nullptr) {
            error = "unknown preset '" + options.preset + "' (presets: " + joined(host.presets(), &PresetInfo::label) + ")";
            return false;
        }
        if (!host.presetValues(*preset, values, error))
            return false;
    }
    for (const auto& set : options.sets) {
        const ControlPort* const port = host.control(set.first);
        if (port == nullptr) {
            error = "unknown control '" + set.first + "' (controls: " + joined(host.controls(), &ControlPort::symbol) + ")";
            return false;
        }
        float value = 0.0f;
        if (!parseValue(set.second, value)) {
            error = "the value '" + set.second + "' for " + set.first + " is not a number";
            return false;
        }
        if (value < port->minimum || value > port->maximum) {
            error = "the value " + set.second + " for " + set.first + " lies outside its range " +
                    number(port->minimum) + " .. " + number(port->maximum);
            return false;
        }
        values[set.first] = value;
    }
    return true;
}

// The folder standard input is kept in: checked before any audio flows.
bool spoolFolderUsable(const RenderOptions& options, std::string& error)
{
    if (std::find(options.inputs.begin(), options.inputs.end(), "-") == options.inputs.end())
        return true;
    const char* const tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = "TMPDIR " + folder + ", where standard input is kept for a second pass, is not a folder";
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        error = "cannot write to TMPDIR " + folder + ", where standard input is kept: " + std::strerror(errno);
        return false;
    }
    return true;
}

// What a run writes, checked before any audio flows.
struct Plan {
    std::vector<Job> jobs;
    Destination report, plot; // label empty: none
    FileWriter reportWriter, plotWriter;
    FILE* text = stdout; // the report's text; standard error when the audio owns standard output
};

bool makePlan(const RenderOptions& options, Plan& plan, std::string& error)
{
    plan.jobs = std::vector<Job>(options.inputs.size());
    std::vector<PlannedFile> planned;
    plan.jobs[0].input = options.inputs[0];
    if (!options.analyze) {
        planned.push_back({ options.output, "OUTPUT", "", false });
        int container = 0;
        if (options.output != "-" && !containerForOutput(options.output, container, error))
            return false;
    }
    if (!spoolFolderUsable(options, error))
        return false;
    const size_t audioFiles = planned.size();
    if (!options.reportPath.empty())
        planned.push_back({ options.reportPath, "--report", "", false });
    if (!options.plotPath.empty())
        planned.push_back({ options.plotPath, "--plot", "", false });
    std::vector<Destination> destinations;
    if (!planDestinations(options.inputs, planned, options.overwrite, destinations, error, true))
        return false;
    for (size_t i = 0; i < audioFiles; ++i)
        plan.jobs[i].destination = destinations[i];
    for (size_t i = audioFiles; i < destinations.size(); ++i)
        (destinations[i].label == "--report" ? plan.report : plan.plot) = destinations[i];
    if (!plan.jobs.empty() && plan.jobs[0].destination.standardOutput)
        plan.text = stderr;
    // What a killed run left beside these targets goes first.
    for (const Destination& d : destinations) {
        if (!d.stream && d.madeFrom.empty())
            FileWriter::removeStale(folderOf(d.path), { d.path });
    }
    // The report and the plot are made ready before the render, so that they
    // seldom fail after it and an interruption removes them too.
    return (plan.report.label.empty() || plan.reportWriter.open(plan.report, error)) &&
           (plan.plot.label.empty() || plan.plotWriter.open(plan.plot, error));
}

// Seconds of audio of every job, once, where the files tell.
double plannedSeconds(const std::vector<std::string>& inputs)
{
    double total = 0.0;
    for (const std::string& input : inputs) {
        SF_INFO info = {};
        struct stat file;
        // Only regular files: opening a FIFO here would eat what the render reads.
        if (input == "-" || input.size() > kLongestSndfilePath || ::stat(input.c_str(), &file) != 0 ||
            !S_ISREG(file.st_mode))
            continue;
        if (SNDFILE* const sound = sf_open(input.c_str(), SFM_READ, &info)) {
            if (info.frames != SF_COUNT_MAX && info.samplerate > 0)
                total += double(info.frames) / double(info.samplerate);
            sf_close(sound);
        }
    }
    return total;
}

// One file: its report, then the audio, the report and the plot in place
// together, once all are complete, so that a signal before then replaces nothing.
int runOne(Run& run, PluginHost& host, Plan& plan)
{
    const RenderOptions& options = run.options;
    Job& job = plan.jobs[0];
    std::string error;
    const bool ok = runJob(run, host, job);
    run.progress->finish(ok);
    if (!ok)
        return fail(job.error);
    if (!options.quiet) {
        for (const std::string& w : job.warnings)
            warn(w);
        std::fprintf(plan.text, "%s -> %s\n", job.input.c_str(),
                     options.analyze ? "(analyzed, nothing written)" : job.destination.given.c_str());
        std::fputs(formatReport(job.report).c_str(), plan.text);
    }
    std::vector<FileWriter*> files;
    if (job.writer)
        files.push_back(job.writer.get());
    const std::string written = options.analyze ? "" : "; the audio was written to " + job.destination.given;
    // Off its promised target: said even under -q, and its code before that of a report or plot not written.
    const bool missed = offTarget(job);
    const auto sayMissed = [&]() { return fail(offTargetLine(job), kExitOffTarget); };
    const auto placeAudioAlone = [&](const std::string& why) {
        std::string placeError;
        if (!FileWriter::placeTogether(files, true, placeError))
            return fail(placeError);
        const int code = fail(why + written, kExitReportFailed);
        return missed ? sayMissed() : code;
    };
    if (!plan.report.label.empty()) {
        FileRecord record;
        record.status = "ok";
        record.input = job.input;
        record.output = job.destination.given;
        record.report = &job.report;
        record.warnings = job.warnings;
        const std::string json = recordJson(record) + "\n";
        if (!plan.reportWriter.writeAll(json.data(), json.size(), error) || !plan.reportWriter.seal(error))
            return placeAudioAlone(error);
    }
    if (!plan.plot.label.empty()) {
        if (!drawPlot(job.report, plotTitle(options, job.report), plan.plotWriter, error) ||
            !plan.plotWriter.seal(error)) {
            if (!plan.report.label.empty())
                files.push_back(&plan.reportWriter);
            return placeAudioAlone(error);
        }
    }
    if (!plan.report.label.empty())
        files.push_back(&plan.reportWriter);
    if (!plan.plot.label.empty())
        files.push_back(&plan.plotWriter);
    if (!FileWriter::placeTogether(files, true, error))
        return fail(error);
    if (!plan.plot.label.empty() && !options.quiet)
        std::fprintf(plan.text, "plot                %s\n", plan.plot.given.c_str());
    return missed ? sayMissed() : kExitSuccess;
}

} // namespace

// argv -> options -> plan (every path checked) -> jobs -> summary and exit code.
int main(int argc, char** argv)
{
    RenderOptions options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "quietan-render: %s (see --help)\n", error.c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(usageText(), stdout);
        return kExitSuccess;
    }
    if (options.version) {
        std::printf("quietan-render %s\n", QuietanBuild::kVersionText);
        return kExitSuccess;
    }
    // Before any thread: every one made later holds the signals blocked.
    startSignalWatch();
    if (!options.plotPath.empty() && findGnuplot().empty())
        return fail(gnuplotMissingMessage());
    if (options.limit && !limiterInstalled(error))
        return fail("--limit: " + error);

    PluginHost host;
    if (!host.load(options.bundle, error))
        return fail(error);
    if (options.list) {
        printList(host);
        return kExitSuccess;
    }
    Run run{ options, options.batch(), {}, {}, nullptr };
    // An unknown preset or control, or a value out of range, is the command line's fault.
    if (!resolveControls(host, options, run.values, error))
        return fail(error + " (see --list)", kExitUsage);

    if (options.several()) {
        BatchPlan batch;
        if (!planBatch(options, batch, error)) {
            removeEmptyFolders(); // -o DIR, made for a plan that failed
            return fail(error, batch.errorCode);
        }
        if (batch.inputs.empty()) {
            // More tasks than files: nothing is this shard's, and that is no failure.
            std::printf("shard %u/%u holds no file: the %zu inputs are the other shards'\n", options.shardIndex,
                        options.shardCount, batch.unsharded);
            return kExitSuccess;
        }
        if (!options.quiet) {
            for (const std::string& note : batch.notes)
                std::fprintf(stderr, "quietan-render: note: %s\n", note.c_str());
        }
        if (options.album) {
            std::vector<Job> jobs = batchJobs(options, batch);
            // The album's inputs as found (-r, --files-from), not as named.
            std::vector<std::string> inputs;
            for (const Job& job : jobs)
                inputs.push_back(job.input);
            Progress progress(!options.quiet, plannedSeconds(inputs), plannedPasses(options));
            run.progress = &progress;
            const int code = runAlbum(run, jobs, stdout, batch.report, batch.reportWriter);
            removeEmptyFolders();
            return code;
        }
        Progress progress(!options.quiet, 0.0, 0, batch.inputs.size());
        run.progress = &progress;
        run.loaded = &host;
        return runBatch(run, batch, stdout);
    }
    Plan plan;
    if (!makePlan(options, plan, error))
        return fail(error);
    Progress progress(!options.quiet, plannedSeconds(options.inputs), plannedPasses(options));
    run.progress = &progress;
    return runOne(run, host, plan);
}

