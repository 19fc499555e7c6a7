// SPDX-License-Identifier: ISC
// quietan-render: levels audio files with the Quietan LV2 plug-in, loaded and
// run exactly as an LV2 host does.
//
// argv -> options -> plan (every path checked) -> jobs (passes through the
// plug-in) -> report, JSON, plot, exit code.
#include "QuietanVersion.hpp"
#include "plugin/QuietanRamps.hpp"
#include "render/AudioFile.hpp"
#include "render/Cleanup.hpp"
#include "render/ExitCodes.hpp"
#include "render/FileWriter.hpp"
#include "render/Loudness.hpp"
#include "render/Measurement.hpp"
#include "render/OutputFormat.hpp"
#include "render/Plot.hpp"
#include "render/PluginHost.hpp"
#include "render/Progress.hpp"
#include "render/RenderOptions.hpp"
#include "render/RenderPass.hpp"
#include "render/RenderPlan.hpp"
#include "render/Report.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

void printList(const PluginHost& host)
{
    std::printf("Controls:\n");
    for (const ControlPort& port : host.controls()) {
        std::printf("  %-16s %-16s %s%s .. %s, default %s\n", port.symbol.c_str(), port.name.c_str(),
                    port.toggled ? "toggle " : "", number(port.minimum).c_str(), number(port.maximum).c_str(),
                    number(port.defaultValue).c_str());
    }
    std::printf("Presets:\n");
    for (const PresetInfo& preset : host.presets())
        std::printf("  %-16s %s\n", preset.label.c_str(), preset.uri.c_str());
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

void applyControls(PluginHost& host, const std::map<std::string, float>& values)
{
    for (const auto& value : values) {
        if (const ControlPort* const port = host.control(value.first))
            host.setControl(*port, value.second);
    }
}

void setListen(PluginHost& host, bool on)
{
    if (const ControlPort* const port = host.control("listen"))
        host.setControl(*port, on ? 1.0f : 0.0f);
}

// After a learning pass: silence with Listen off until the leveling ramps have
// landed, so that the next pass starts with the learned gain already in place.
void settleRamps(PluginHost& host, uint32_t block)
{
    setListen(host, false);
    std::vector<float> zeros(block, 0.0f), out(block), outRight(block);
    for (int64_t left = PlugCore::kLevelingRampSamples + int64_t(block); left > 0; left -= block)
        host.run(zeros.data(), zeros.data(), out.data(), outRight.data(), block);
}

// What one job writes.
struct JobPaths {
    std::string input;
    Destination output;   // label empty: nothing written (--analyze)
    Destination report;   // label empty: none (or the batch's, written at the end)
    Destination plot;     // label empty: none
};

struct Job {
    JobPaths paths;
    JobReport report;
    bool ok = false;
    bool audioWritten = false;
    int exitCode = kExitFailure;
    std::string error;
    std::vector<std::string> warnings;
};

// Everything the jobs share.
struct Run {
    const RenderOptions& options;
    std::map<std::string, float> values;
    std::mutex lilv; // lilv's world is not thread-safe for loading and instantiating
    Progress* progress = nullptr;
};

size_t availableCores()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof(cpus), &cpus) != 0)
        return 1;
    return size_t(CPU_COUNT(&cpus));
}

// Encodings of a lossy output with a loudness target before its peaks are
// taken as they are, and how much lower each new one goes than the overshoot.
constexpr int kMostLossyPasses = 3;
constexpr double kLossyMarginDb = 0.05;

// The loudness figures of what a written file decodes to: a pass over it as
// it is, through none of the plug-in.
bool measureDecoded(const std::string& path, PluginHost& host, LoudnessFigures& figures, std::string& error)
{
    LoudnessRequest request;
    request.truePeak = true;
    InputFile decoded;
    if (!decoded.open(path, error))
        return false;
    const unsigned channels = unsigned(decoded.info().channels);
    Measurement measured(channels, unsigned(decoded.info().samplerate), request,
                         availableCores() > Measurement::threads(channels, request, true));
    PassSinks sinks;
    sinks.bypass = true;
    sinks.inputLoudness = &measured;
    if (!renderPass(decoded, host, sinks, error))
        return false;
    measured.finish();
    figures = measured.figures();
    return true;
}

bool leveling(const RenderOptions& options)
{
    return !options.analyze || !options.preset.empty() || !options.sets.empty() || options.hold || options.hasTarget;
}

// One input through its passes; on failure, job.error says why and nothing is left.
bool runJob(Run& run, PluginHost& host, Job& job)
{
    const RenderOptions& options = run.options;
    JobReport& report = job.report;
    report.input = job.paths.input;
    report.preset = options.preset;
    report.blockFrames = options.blockSize;
    report.pluginVersion = host.version();
    report.mode = options.analyze ? "analyze" : options.hold ? "hold" : "live";
    const bool writes = !job.paths.output.label.empty();
    const bool passes = options.hold || options.hasTarget; // more than one pass over the input
    const bool level = leveling(options);

    Spool spool;
    InputFile input;
    std::string& error = job.error;
    if (job.paths.input == "-" && passes) {
        if (!spool.fill(error) || !input.open(spool.path(), error, true))
            return false;
    } else if (!input.open(job.paths.input, error)) {
        return false;
    }
    const SF_INFO& info = input.info();
    if (info.channels != 1 && info.channels != 2) {
        error = "input " + job.paths.input + " has " + std::to_string(info.channels) +
                " channels; only mono and stereo files can be leveled";
        return false;
    }
    if (input.declaredFrames() == 0) {
        error = "input " + job.paths.input + " holds no audio";
        return false;
    }
    report.sampleRate = info.samplerate;
    report.channels = info.channels;

    FormatChoice choice;
    if (writes) {
        const Destination& out = job.paths.output;
        const int container = out.standardOutput ? SF_FORMAT_AU : containerForName(out.path);
        if (!chooseOutputFormat(container, info, info.channels, options.format, input.declaredFrames(), choice, error))
            return false;
        choice.quality = options.quality;
        report.output = out.given;
    }
    const float preGainDb = run.values.count("pregain") != 0 ? run.values.at("pregain") : 0.0f;
    for (const auto& value : run.values)
        report.controls.emplace_back(value.first, value.second);
    report.leveled = level;

    if (level) {
        const std::lock_guard<std::mutex> lock(run.lilv);
        if (!host.instantiate(info.samplerate, options.blockSize, error))
            return false;
    }
    applyControls(host, run.values);

    // The output's temporary file is made before any pass, so that a path
    // that cannot be written fails at once.
    std::unique_ptr<FileWriter> writer;
    std::unique_ptr<OutputFile> output;
    const auto openOutput = [&]() {
        writer.reset(new FileWriter);
        output.reset(new OutputFile);
        return writer->open(job.paths.output, error) &&
               output->open(*writer, choice, info, info.channels, input.handle(), error);
    };
    if (writes) {
        if (!openOutput())
            return false;
        if (!choice.note.empty())
            job.warnings.push_back(choice.note);
        if (!output->droppedTags().empty())
            job.warnings.push_back("the " + containerName(output->format()) + " container keeps no " +
                                   output->droppedTags() + " tag: not copied");
    }

    // True peaks cost more than the rest of a render: measured where a figure
    // is asked for (a report, an analysis, a loudness target). A quiet run
    // with no report, plot or target shows no figure and measures none.
    LoudnessRequest request;
    request.truePeak = !options.reportPath.empty() || options.analyze || options.hasTarget;
    request.curve = !options.plotPath.empty();
    const bool figuresShown = !options.quiet || request.truePeak || request.curve;
    const unsigned channels = unsigned(info.channels);
    // A file alone on a machine with cores to spare spreads its meters.
    const bool spread = !options.batch() && availableCores() > 2 * Measurement::threads(channels, request, true);
    // commit: put the output in place at the end; otherwise it is only finished.
    const auto meterPass = [&](bool measureInput, bool measureOutput, LevelMeter* levels, OutputFile* sink,
                               double gain, LoudnessFigures* inFigures, LoudnessFigures* outFigures,
                               bool commit = true) {
        std::unique_ptr<Measurement> inMeasured, outMeasured;
        if (measureInput && figuresShown)
            inMeasured.reset(new Measurement(channels, unsigned(info.samplerate), request, spread));
        if (measureOutput && figuresShown)
            outMeasured.reset(new Measurement(channels, unsigned(info.samplerate), request, spread));
        PassSinks sinks;
        sinks.blockSize = options.blockSize;
        sinks.gain = gain;
        sinks.meter = levels;
        sinks.inputLoudness = inMeasured.get();
        sinks.outputLoudness = outMeasured.get();
        sinks.output = sink;
        sinks.progress = run.progress;
        sinks.bypass = !level; // nothing to level: the input is measured as it is
        if (!renderPass(input, host, sinks, error))
            return false;
        // The output goes to disk while the meters finish their last chunks.
        if (sink != nullptr && !(commit ? sink->commit(error) : sink->finish(error)))
            return false;
        if (inMeasured) {
            inMeasured->finish();
            *inFigures = inMeasured->figures();
            report.inputCurve = inMeasured->curve();
        }
        if (outMeasured) {
            outMeasured->finish();
            *outFigures = outMeasured->figures();
            report.outputCurve = outMeasured->curve();
        }
        return true;
    };
    const auto rewind = [&]() { return input.rewind(error); };

    double gain = 1.0;
    if (options.hold) {
        // Pass 1 learns with Listen on; its audio is discarded and nothing is measured.
        setListen(host, true);
        LoudnessFigures unused;
        if (!meterPass(false, false, nullptr, nullptr, 1.0, &unused, &unused) || !rewind())
            return false;
        settleRamps(host, options.blockSize);
    }
    if (options.hasTarget) {
        // A measuring pass of the render: held, its output is that of the final
        // pass but for the gain; live, a fresh instance then renders it again.
        if (!meterPass(true, true, nullptr, nullptr, 1.0, &report.inputLoudness, &report.outputLoudness) ||
            !rewind())
            return false;
        if (!options.hold) {
            const std::lock_guard<std::mutex> lock(run.lilv);
            if (!host.instantiate(info.samplerate, options.blockSize, error))
                return false;
        }
    }
    if (options.hasTarget) {
        const LoudnessFigures& measured = report.outputLoudness;
        TargetResult& target = report.target;
        target.lufs = options.targetLufs;
        target.ceilingDbtp = options.ceilingDbtp;
        const double toTarget = options.targetLufs - measured.integratedLufs;
        const double toCeiling = options.ceilingDbtp - measured.truePeakDb;
        target.gainDb = std::isfinite(toTarget) ? std::min(toTarget, toCeiling) : 0.0;
        target.heldBack = std::isfinite(toTarget) && toCeiling < toTarget;
        if (!std::isfinite(toTarget))
            job.warnings.push_back(job.paths.input + " is silent: no gain brings it to a loudness target");
        report.hasTarget = true;
        gain = std::pow(10.0, target.gainDb / 20.0);
    }

    // The pass that counts: levels, loudness and, unless analyzing, the output.
    // A lossy encoder's output peaks above what it was given: with a target,
    // what decodes from the file is measured, and the pass is made again
    // lower while it passes the ceiling.
    const bool checkDecoded = report.hasTarget && writes && isLossy(choice.format) && !job.paths.output.stream;
    const bool measureInput = !options.hasTarget;
    LoudnessFigures inputFigures;
    for (int attempt = 1;; ++attempt) {
        // The meter sees the final output: its leveling leaves out PreGain and the target's gain.
        LevelMeter levels(info.samplerate, preGainDb + (report.hasTarget ? report.target.gainDb : 0.0), request.curve);
        if (!meterPass(measureInput, level, &levels, writes ? output.get() : nullptr, gain, &inputFigures,
                       &report.outputLoudness, !checkDecoded))
            return false;
        report.levels = levels.finish();
        if (!checkDecoded)
            break;
        if (!measureDecoded(writer->writingPath(), host, report.outputLoudness, error))
            return false;
        const double over = report.outputLoudness.truePeakDb - options.ceilingDbtp;
        if (over <= 0.0 || attempt == kMostLossyPasses) {
            if (over > 0.0)
                job.warnings.push_back(job.paths.output.given + " decodes with a true peak of " +
                                       formatDb(report.outputLoudness.truePeakDb) + " dBTP, above the ceiling of " +
                                       formatDb(options.ceilingDbtp) + " dBTP, after " +
                                       std::to_string(attempt) + " encodings");
            if (!output->commit(error))
                return false;
            break;
        }
        // Lower by the overshoot and a little more: the encoder's own is not quite proportional.
        report.target.gainDb -= over + kLossyMarginDb;
        report.target.heldBack = true;
        gain = std::pow(10.0, report.target.gainDb / 20.0);
        if (!rewind() || !openOutput())
            return false;
        if (!options.hold) {
            // Live: a fresh instance renders it again. Held: Listen is off and
            // the learned reduction stays, so the same instance gives the same.
            const std::lock_guard<std::mutex> lock(run.lilv);
            if (!host.instantiate(info.samplerate, options.blockSize, error))
                return false;
        }
    }
    if (measureInput)
        report.inputLoudness = inputFigures;
    job.audioWritten = writes;

    report.levels.clips = writes && output->clips();
    report.levels.clipped = writes ? output->clipped() : 0;
    report.frames = input.framesRead();
    if (options.hold) {
        // One constant gain: PreGain and the reduction learned, with the target's on top.
        report.hasNetGain = true;
        report.netGainDb = report.levels.reductionDb + preGainDb + (report.hasTarget ? report.target.gainDb : 0.0);
    }
    if (report.levels.clipped > 0)
        job.warnings.push_back(std::to_string(report.levels.clipped) + " samples beyond full scale were clipped in " +
                               report.output);
    else if (writes && !report.levels.clips && report.levels.outputPeakDb > 0.0)
        job.warnings.push_back(report.output + " peaks at +" + formatDb(report.levels.outputPeakDb) +
                               " dBFS, above full scale; its float samples keep that, a conversion to integers "
                               "would clip it");
    if (report.levels.nonFiniteInput > 0)
        job.warnings.push_back(std::to_string(report.levels.nonFiniteInput) +
                               " input samples were NaN or infinite and were taken as silence");
    job.ok = true;
    job.exitCode = kExitSuccess;
    return true;
}

std::string outputNameFor(const RenderOptions& options, const std::string& input)
{
    std::string base = baseOf(input);
    std::string extension;
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        extension = base.substr(dot);
        base = base.substr(0, dot);
    }
    std::string folder = options.outputFolder;
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder + "/" + base + options.suffix + extension;
}

std::string plotTitle(const RenderOptions& options, const JobReport& report)
{
    std::string title = "Quietan: " + baseOf(report.input);
    std::string settings;
    for (const auto& control : report.controls)
        settings += (settings.empty() ? "" : ", ") + control.first + " " + number(control.second);
    if (!options.preset.empty())
        title += ", preset " + options.preset;
    title += " (" + settings + ")";
    if (options.hold)
        title += ", held";
    if (options.hasTarget)
        title += ", target " + number(float(options.targetLufs)) + " LUFS";
    return title;
}

bool writeReport(FileWriter& writer, const std::string& json, std::string& error)
{
    return writer.writeAll(json.data(), json.size(), error) && writer.commit(error);
}

} // namespace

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
    installCleanupHandler();
    if (!options.plotPath.empty() && findGnuplot().empty())
        return fail(gnuplotMissingMessage());

    PluginHost host;
    if (!host.load(options.bundle, error))
        return fail(error);
    if (options.list) {
        printList(host);
        return kExitSuccess;
    }
    Run run{ options, {}, {}, nullptr };
    if (!resolveControls(host, options, run.values, error))
        return fail(error);

    // Every path is checked before any audio flows.
    std::vector<Job> jobs(options.inputs.size());
    std::vector<PlannedFile> planned;
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].paths.input = options.inputs[i];
        if (options.batch())
            planned.push_back({ outputNameFor(options, options.inputs[i]), "OUTPUT" });
        else if (!options.analyze)
            planned.push_back({ options.output, "OUTPUT" });
    }
    if (options.batch()) {
        struct stat info;
        if (::stat(options.outputFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return fail("-o " + options.outputFolder + " is not a folder");
    }
    const size_t audioFiles = planned.size();
    if (!options.reportPath.empty())
        planned.push_back({ options.reportPath, "--report" });
    if (!options.plotPath.empty())
        planned.push_back({ options.plotPath, "--plot" });
    std::vector<Destination> destinations;
    if (!planDestinations(options.inputs, planned, options.overwrite, destinations, error, !options.batch()))
        return fail(error);
    for (size_t i = 0; i < audioFiles; ++i)
        jobs[i].paths.output = destinations[i];
    Destination reportDestination, plotDestination;
    for (size_t i = audioFiles; i < destinations.size(); ++i)
        (destinations[i].label == "--report" ? reportDestination : plotDestination) = destinations[i];
    const bool toStandardOutput = !jobs.empty() && jobs[0].paths.output.standardOutput;
    FILE* const text = toStandardOutput ? stderr : stdout; // audio owns standard output then

    // The report and the plot are made ready before the render, so that they
    // seldom fail after it and an interruption removes them too.
    FileWriter reportWriter, plotWriter;
    if (!reportDestination.label.empty() && !reportWriter.open(reportDestination, error))
        return fail(error);
    if (!plotDestination.label.empty() && !plotWriter.open(plotDestination, error))
        return fail(error);

    // Progress over every pass of every job, in seconds of audio where known.
    double totalSeconds = 0.0;
    const int passes = 1 + (options.hold ? 1 : 0) + (options.hasTarget ? 1 : 0);
    for (const std::string& input : options.inputs) {
        SF_INFO info = {};
        struct stat file;
        // Only regular files: opening a FIFO here would eat what the render reads.
        if (input == "-" || ::stat(input.c_str(), &file) != 0 || !S_ISREG(file.st_mode))
            continue;
        if (SNDFILE* const file = sf_open(input.c_str(), SFM_READ, &info)) {
            if (info.frames != SF_COUNT_MAX && info.samplerate > 0)
                totalSeconds += double(info.frames) / double(info.samplerate) * passes;
            sf_close(file);
        }
    }
    Progress progress(!options.quiet, totalSeconds);
    run.progress = &progress;

    if (!options.batch()) {
        Job& job = jobs[0];
        const bool ok = runJob(run, host, job);
        progress.finish();
        if (!ok)
            return fail(job.error);
        if (!options.quiet) {
            for (const std::string& w : job.warnings)
                warn(w);
            std::fprintf(text, "%s -> %s\n", job.paths.input.c_str(),
                         options.analyze ? "(analyzed, nothing written)" : job.paths.output.given.c_str());
            std::fputs(formatReport(job.report).c_str(), text);
        }
        const std::string written = options.analyze ? "" : "; the audio was written to " + job.paths.output.given;
        if (!reportDestination.label.empty() && !writeReport(reportWriter, reportJson(job.report), error))
            return fail(error + written, kExitReportFailed);
        if (!plotDestination.label.empty()) {
            if (!drawPlot(job.report, plotTitle(options, job.report), plotWriter, error) || !plotWriter.commit(error))
                return fail(error + written, kExitReportFailed);
            if (!options.quiet)
                std::fprintf(text, "plot                %s\n", plotDestination.given.c_str());
        }
        return kExitSuccess;
    }

    // A batch: jobs on a pool of threads, each with a plug-in host of its own.
    unsigned workers = options.jobs != 0 ? options.jobs : std::min(64u, std::max(1u, std::thread::hardware_concurrency()));
    workers = std::min<unsigned>(workers, unsigned(jobs.size()));
    std::atomic<size_t> next{ 0 };
    std::mutex printing;
    const auto worker = [&]() {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            Job& job = jobs[i];
            std::unique_ptr<PluginHost> own(new PluginHost);
            bool loaded = false;
            {
                const std::lock_guard<std::mutex> lock(run.lilv);
                loaded = own->load(options.bundle, job.error);
            }
            if (loaded)
                runJob(run, *own, job);
            const std::lock_guard<std::mutex> lock(printing);
            if (!job.ok) {
                std::fprintf(stderr, "\rquietan-render: %s: %s\n", job.paths.input.c_str(), job.error.c_str());
            } else if (!options.quiet) {
                for (const std::string& w : job.warnings)
                    std::fprintf(stderr, "\rquietan-render: warning: %s\n", w.c_str());
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers; ++i)
        pool.emplace_back(worker);
    for (std::thread& thread : pool)
        thread.join();
    progress.finish();

    size_t failed = 0;
    std::vector<JobReport> reports;
    if (!options.quiet)
        std::fprintf(text, "%-6s  %-8s  %-8s  %-9s  %s\n", "result", "in LUFS", "out LUFS", "reduction", "file");
    for (const Job& job : jobs) {
        failed += job.ok ? 0 : 1;
        if (job.ok)
            reports.push_back(job.report);
        if (options.quiet)
            continue;
        if (job.ok)
            std::fprintf(text, "%-6s  %8s  %8s  %6s dB  %s -> %s\n", "ok", formatDb(job.report.inputLoudness.integratedLufs).c_str(),
                         formatDb(job.report.outputLoudness.integratedLufs).c_str(),
                         formatDb(job.report.levels.reductionDb).c_str(), job.paths.input.c_str(),
                         job.paths.output.given.c_str());
        else
            std::fprintf(text, "%-6s  %8s  %8s  %9s  %s\n", "FAILED", "", "", "", job.paths.input.c_str());
    }
    if (!options.quiet)
        std::fprintf(text, "%zu of %zu files leveled%s\n", jobs.size() - failed, jobs.size(),
                     failed > 0 ? ("; " + std::to_string(failed) + " failed").c_str() : "");
    if (!reportDestination.label.empty() && !writeReport(reportWriter, reportsJson(reports), error))
        return fail(error + "; the audio was written", kExitReportFailed);
    return failed > 0 ? kExitFailure : kExitSuccess;
}
