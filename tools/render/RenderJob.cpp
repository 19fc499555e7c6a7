// SPDX-License-Identifier: ISC
#include "RenderJob.hpp"

#include "LevelMeter.hpp"
#include "LimitSearch.hpp"
#include "Limiter.hpp"
#include "Measurement.hpp"
#include "OutputFormat.hpp"
#include "Plot.hpp"
#include "RenderPass.hpp"
#include "TargetGain.hpp"
#include "plugin/QuietanRamps.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

namespace Render {

namespace {

// A reduction deeper than this leaves nothing a listener would call program.
constexpr double kNearSilenceDb = -60.0;

size_t availableCores()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof(cpus), &cpus) != 0)
        return 1;
    return size_t(CPU_COUNT(&cpus));
}

// The loudness figures of what a written file decodes to: a pass over it as
// it is, through none of the plug-in.
bool measureDecoded(const std::string& path, int stream, PluginHost& host, bool singleMono, LoudnessFigures& figures,
                    LevelReport& levels, std::string& error)
{
    LoudnessRequest request;
    request.truePeak = true;
    request.singleMono = singleMono;
    // The loudest moments too, where the render measured them for a report:
    // they are the decoded file's, as every other figure of the output.
    request.maxima = figures.maximaMeasured;
    InputFile decoded;
    decoded.chooseStream(stream);
    if (!decoded.open(path, error))
        return false;
    const unsigned channels = unsigned(decoded.info().channels);
    Measurement measured(channels, unsigned(decoded.info().samplerate), request);
    LevelMeter meter(double(decoded.info().samplerate), 0.0, false);
    PassSinks sinks;
    sinks.bypass = true;
    sinks.inputLoudness = &measured;
    sinks.meter = &meter;
    if (!renderPass(decoded, host, sinks, error))
        return false;
    measured.finish();
    figures = measured.figures();
    // The output's peak and average, as decoded; the leveling's figures stay the render's.
    const LevelReport read = meter.finish();
    levels.outputPeakDb = read.outputPeakDb;
    levels.outputAverageDb = read.outputAverageDb;
    return true;
}

// What one pass feeds and where its figures go.
struct PassRequest {
    bool measureInput = false;
    bool measureOutput = false;
    LevelMeter* levels = nullptr;
    bool writes = false;                  // into the job's output
    LoudnessFigures* inputFigures = nullptr;
    LoudnessFigures* outputFigures = nullptr;
    bool seal = true;                     // the output complete after it (else only finished, to be decoded)
    bool outputSetsGain = false;          // the output's figures only set the gain: its loudness and true peak
    Limiter* limiter = nullptr;           // after the gain (--limit)
};

// A job while it runs: its input, its plug-in and its passes.
class JobRunner
{
public:
    JobRunner(Run& run, PluginHost& host, Job& job)
        : fRun(run), fOptions(run.options), fHost(host), fJob(job), fReport(job.report), fError(job.error)
    {
    }

    bool run()
    {
        if (!openInput() || !prepare())
            return false;
        const std::vector<PassKind> passes = fRun.album ? std::vector<PassKind>{ PassKind::render } : passesFor(fOptions);
        if (fRun.album)
            useAlbumGain();
        for (const PassKind pass : passes) {
            if (fRun.progress != nullptr)
                fRun.progress->setPass(pass == PassKind::learn     ? "learn"
                                       : pass == PassKind::measure ? "target"
                                       : fLimiter                  ? "limit"
                                                                   : "render");
            if (pass == PassKind::measure && skipsMeasure())
                continue;
            const bool done = pass == PassKind::learn ? learn() : pass == PassKind::measure ? measure() : render();
            if (!done)
                return false;
        }
        finishReport();
        return true;
    }

private:
    bool openInput();
    bool prepare();
    bool freshInstance();
    bool openOutput();
    bool pass(const PassRequest& request);
    bool learn();
    bool measure();
    bool render();
    bool renderAgainLower(double overDb);
    bool renderLimited();
    bool renderThroughLimiter(const LimitStep& step, bool writes, bool first);
    void finishLimited(const LimitGoal& goal, const LimitStep& step, size_t renders);
    bool startLimiter();
    bool skipsMeasure() const;
    double heldGainDb();
    void setTargetGain();
    void useAlbumGain();
    void finishReport();

    Run& fRun;
    const RenderOptions& fOptions;
    PluginHost& fHost;
    Job& fJob;
    JobReport& fReport;
    std::string& fError;

    Spool fSpool;
    InputFile fInput;
    FormatChoice fChoice;
    LoudnessRequest fRequest;
    bool fWrites = false;
    bool fLevel = false;
    bool fFiguresShown = false;
    float fPreGainDb = 0.0f;
    double fGain = 1.0; // the target's, after the plug-in
    double fBaseGainDb = 0.0; // an album's: its held gain, before the target's
    std::unique_ptr<Limiter> fLimiter;
    double fThresholdDb = 0.0;
    double fLimitGainDb = 0.0; // without a target: what the limiter's search took off to keep the ceiling
    double fUnlimitedPeakDb = NAN; // the true peak at the target's gain of 0 dB, before the limiter
    LoudnessFigures fInputFigures;
    bool fDecoded = false; // the output's figures are those of the file decoded
};

bool JobRunner::openInput()
{
    const bool again = fOptions.hold || fOptions.hasTarget; // more than one pass over the input
    fInput.chooseStream(fOptions.stream);
    if (fJob.input == "-" && again) {
        if (!fSpool.fill(fError) || !fInput.openSpool(fSpool, fError))
            return false;
    } else if (!fInput.open(fJob.input, fError, fOptions.acceptShort ? ShortInput::accept : ShortInput::refuse)) {
        // What a folder's walk found and could not look into says so.
        struct stat info;
        if (::lstat(fJob.input.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && ::stat(fJob.input.c_str(), &info) != 0 &&
            errno == ENOENT) {
            fError = "input " + fJob.input + " is a symbolic link to nothing";
        } else if (::stat(fJob.input.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            DIR* const folder = ::opendir(fJob.input.c_str());
            if (folder == nullptr)
                fError = "cannot read the folder " + fJob.input + ": " + std::strerror(errno);
            else
                ::closedir(folder);
        }
        return false;
    }
    if (fOptions.stream > 0 && fInput.media() == nullptr) {
        fError = "input " + fJob.input + " has one audio stream: --stream " + std::to_string(fOptions.stream) +
                 " names none (they count from 0)";
        return false;
    }
    if (!fInput.note().empty())
        fJob.warnings.push_back(fInput.note());
    const SF_INFO& info = fInput.info();
    if (info.channels != 1 && info.channels != 2) {
        fError = "input " + fJob.input + " has " + std::to_string(info.channels) +
                 " channels; only mono and stereo files can be leveled";
        return false;
    }
    if (fInput.declaredFrames() == 0) {
        fError = "input " + fJob.input + " holds no audio";
        return false;
    }
    return true;
}

// The report's fixed fields, the output's format and file, the plug-in
// instance with the run's controls, and which figures are measured.
bool JobRunner::prepare()
{
    const SF_INFO& info = fInput.info();
    fReport.input = fJob.input;
    fReport.preset = fOptions.preset;
    fReport.blockFrames = fOptions.blockSize;
    fReport.pluginVersion = fHost.version();
    fReport.mode = fOptions.analyze ? "analyze" : fRun.album ? "album" : fOptions.hold ? "hold" : "live";
    fReport.sampleRate = info.samplerate;
    fReport.channels = info.channels;
    if (const MediaInput* const media = fInput.media()) {
        fReport.inputContainer = media->container();
        fReport.inputCodec = media->codec();
        fReport.inputStream = media->streamIndex();
    }
    fWrites = !fJob.destination.label.empty();
    fLevel = levelsAudio(fOptions);
    fReport.leveled = fLevel;
    if (fWrites) {
        const Destination& out = fJob.destination;
        const int container = out.standardOutput ? SF_FORMAT_AU : containerForName(out.path);
        // An OUTPUT without an extension keeps the container of an input FFmpeg reads.
        const bool named = baseOf(out.given).find('.') != std::string::npos;
        const std::string muxerFrom = !named && fInput.media() != nullptr ? fJob.input : out.path;
        const bool media = !out.standardOutput && !mediaMuxerFor(muxerFrom).empty();
        if (media && !chooseMediaOutput(out.given, fInput.media(), info.samplerate, info.channels, fOptions.codec,
                                        fOptions.bitrateKbps, fOptions.quality, fChoice.media, fError, muxerFrom,
                                        fInput.media() != nullptr ? 0 : sampleDepth(info.format)))
            return false;
        // A pipe's reader converts as it likes; a clipped pipe cannot be mended: standard output is float.
        const std::string encoding = out.standardOutput && fOptions.format.empty() ? "float" : fOptions.format;
        if (!media && (!fOptions.codec.empty() || fOptions.bitrateKbps > 0)) {
            fError = std::string(fOptions.codec.empty() ? "--bitrate" : "--codec") + " is for an output through " +
                     "FFmpeg (.m4a, .mp4, .mkv, .webm, ...), not " + out.given;
            return false;
        }
        if (!media && !chooseOutputFormat(container, info, info.channels, encoding, fInput.declaredFrames(), fChoice,
                                          fError))
            return false;
        fReport.outputContainer = fChoice.media.container;
        fReport.outputCodec = fChoice.media.encoder;
        fChoice.quality = fOptions.quality;
        fReport.output = out.given;
    }
    const auto preGain = fRun.values.find("pregain");
    fPreGainDb = preGain != fRun.values.end() ? preGain->second : 0.0f;
    for (const auto& value : fRun.values)
        fReport.controls.emplace_back(value.first, value.second);
    if (fLevel && !fRun.album && !freshInstance())
        return false;

    // The output's temporary file is made before any pass, so that a path
    // that cannot be written fails at once.
    if (fWrites) {
        if (!openOutput())
            return false;
        if (!fChoice.note.empty())
            fJob.warnings.push_back(fChoice.note);
        // A tag dropped is worth a word where the user could keep it, not on
        // a pipe's AU stream, which keeps none of the usual ones.
        if (!fChoice.media.note.empty())
            fJob.warnings.push_back(fChoice.media.note);
        if (!fChoice.media.dropped.empty())
            fJob.warnings.push_back("the " + fChoice.media.container + " container takes no stream " +
                                    fChoice.media.dropped + " of the input: not copied");
        if (!fJob.audio->droppedTags().empty() && !fJob.destination.standardOutput)
            fJob.warnings.push_back("the " + containerName(fJob.audio->format()) + " container keeps no " +
                                    fJob.audio->droppedTags() + " tag: not copied");
    }

    // True peaks cost more than the rest of a render: measured where a figure
    // is asked for (a report, an analysis, a loudness target). A quiet run
    // with no report, plot or target shows no figure and measures none.
    fRequest.truePeak = !fOptions.reportPath.empty() || fOptions.analyze || fOptions.hasTarget || fOptions.limit;
    fRequest.singleMono = fOptions.singleMono;
    // The maxima go to a report or an analysis.
    fRequest.maxima = !fOptions.reportPath.empty() || fOptions.analyze;
    if (info.channels == 1)
        fReport.monoRule = fOptions.singleMono ? "single" : "dual";
    else if (fOptions.singleMono)
        fJob.warnings.push_back("--mono single measures a mono input as one channel; " + fJob.input +
                                " is stereo, so it does nothing here");
    if (fOptions.limit) {
        fLimiter.reset(new Limiter);
        {
            const std::lock_guard<std::mutex> lock(fRun.lilv);
            // A file alone spreads the limiter's segments over cores to spare; a batch's files take one each.
            const unsigned threads = fOptions.several() ? 1u : unsigned(std::min<size_t>(8, std::max<size_t>(1, availableCores() - 2)));
            if (!fLimiter->load(threads, fError))
                return false;
        }
        fThresholdDb = fOptions.ceilingDbtp;
        fReport.limited = true;
        fReport.limiter.ceilingDbtp = fOptions.ceilingDbtp;
        fReport.limiter.uri = kLimiterUri;
        fReport.limiter.name = fLimiter->name();
        fReport.limiter.version = fLimiter->version();
    }
    fRequest.curve = !fOptions.plotPath.empty();
    fFiguresShown = !fOptions.quiet || fRequest.truePeak || fRequest.curve;
    return true;
}

// A new instance of the plug-in with the run's controls (lilv's world takes one at a time).
bool JobRunner::freshInstance()
{
    {
        const std::lock_guard<std::mutex> lock(fRun.lilv);
        if (!fHost.instantiate(fInput.info().samplerate, fOptions.blockSize, fError))
            return false;
    }
    for (const auto& value : fRun.values) {
        if (const ControlPort* const port = fHost.control(value.first))
            fHost.setControl(*port, value.second);
    }
    return true;
}

bool JobRunner::openOutput()
{
    fJob.writer.reset(new FileWriter);
    fJob.audio.reset(new OutputFile);
    const SF_INFO& info = fInput.info();
    return fJob.writer->open(fJob.destination, fError) &&
           fJob.audio->open(*fJob.writer, fChoice, info, info.channels, fInput.handle(), fError);
}

bool JobRunner::pass(const PassRequest& request)
{
    const SF_INFO& info = fInput.info();
    const unsigned channels = unsigned(info.channels);
    std::unique_ptr<Measurement> inMeasured, outMeasured;
    if (request.measureInput && fFiguresShown)
        inMeasured.reset(new Measurement(channels, unsigned(info.samplerate), fRequest));
    if (request.measureOutput && fFiguresShown) {
        LoudnessRequest outRequest = fRequest;
        if (request.outputSetsGain)
            outRequest.range = outRequest.curve = outRequest.maxima = false;
        outMeasured.reset(new Measurement(channels, unsigned(info.samplerate), outRequest));
    }
    OutputFile* const sink = request.writes ? fJob.audio.get() : nullptr;
    PassSinks sinks;
    sinks.blockSize = fOptions.blockSize;
    sinks.gain = fGain;
    sinks.meter = request.levels;
    sinks.inputLoudness = inMeasured.get();
    sinks.outputLoudness = outMeasured.get();
    sinks.output = sink;
    sinks.progress = fRun.progress;
    // Nothing to level: the input is measured as it is. An album's gain, one
    // constant, is applied here, without the plug-in.
    sinks.bypass = !fLevel || fRun.album;
    sinks.limiter = request.limiter;
    if (!renderPass(fInput, fHost, sinks, fError))
        return false;
    // The output goes to disk while the meters finish their last chunks.
    if (sink != nullptr) {
        // Not sealed: a lossy file is decoded next, to be measured as it decodes.
        const bool finished = !request.seal         ? sink->finish(fError, true)
                              : fRun.placeEach ? sink->commit(fError)
                                               : sink->seal(fError);
        if (!finished)
            return false;
    }
    if (inMeasured) {
        inMeasured->finish();
        *request.inputFigures = inMeasured->figures();
        fReport.inputCurve = inMeasured->curve();
    }
    if (outMeasured) {
        outMeasured->finish();
        *request.outputFigures = outMeasured->figures();
        fReport.outputCurve = outMeasured->curve();
    }
    return true;
}

// Listen on, the audio discarded and nothing measured; then the ramps land
// with Listen off, so the next pass starts with the learned gain in place.
bool JobRunner::learn()
{
    setListen(fHost, true);
    // Held to a target, the input's figures come from here, and the held
    // gain from a probe: the target's gain follows from them (the limited
    // renders then move it themselves).
    PassRequest request;
    request.measureInput = skipsMeasure();
    request.inputFigures = &fReport.inputLoudness;
    if (!pass(request) || !fInput.rewind(fError))
        return false;
    settleRamps(fHost, fOptions.blockSize);
    if (skipsMeasure()) {
        const double heldDb = heldGainDb();
        fReport.outputLoudness = fReport.inputLoudness;
        fReport.outputLoudness.integratedLufs += heldDb;
        fReport.outputLoudness.truePeakDb += heldDb;
        setTargetGain();
    }
    return true;
}

// Held, the output before the target's gain is the input times one
// constant gain, a float stream never clipped or encoded before it is
// measured: its loudness and true peak are the input's moved by that gain,
// and the pass that would measure them again is left out.
bool JobRunner::skipsMeasure() const
{
    return fOptions.hold && fOptions.hasTarget && !fRun.album;
}

// The gain the held instance applies: a quiet tone through it, Listen off,
// far below any threshold, the power of its output over that of its input.
double JobRunner::heldGainDb()
{
    const uint32_t block = fOptions.blockSize;
    std::vector<float> tone(block), out(block), outRight(block);
    for (uint32_t i = 0; i < block; ++i)
        tone[i] = float(1e-3 * std::sin(2.0 * 3.14159265358979323846 * double(i) / 37.0));
    double in = 0.0, through = 0.0;
    for (uint32_t i = 0; i < block; ++i)
        in += double(tone[i]) * tone[i];
    fHost.run(tone.data(), tone.data(), out.data(), outRight.data(), block);
    for (uint32_t i = 0; i < block; ++i)
        through += double(out[i]) * out[i];
    return in > 0.0 && through > 0.0 ? 10.0 * std::log10(through / in) : 0.0;
}

// The render's loudness before the target's gain. Held, its output is that
// of the render pass but for the gain; live, a fresh instance renders again.
bool JobRunner::measure()
{
    PassRequest request;
    request.measureInput = request.measureOutput = true;
    request.inputFigures = &fReport.inputLoudness;
    request.outputFigures = &fReport.outputLoudness;
    // The render pass measures the output again, for the report.
    request.outputSetsGain = true;
    if (!pass(request) || !fInput.rewind(fError))
        return false;
    if (!fOptions.hold && !freshInstance())
        return false;
    setTargetGain();
    return true;
}

// An album's: the held gain and the target's of the whole batch, in place of this file's own.
void JobRunner::useAlbumGain()
{
    fPreGainDb = float(fRun.albumHeldDb);
    fBaseGainDb = fRun.albumHeldDb;
    fReport.hasTarget = fOptions.hasTarget;
    fReport.target = fRun.albumTarget;
    fGain = std::pow(10.0, (fBaseGainDb + fReport.target.gainDb) / 20.0);
}

// One constant gain to the target, as far as the true-peak ceiling allows.
void JobRunner::setTargetGain()
{
    const LoudnessFigures& measured = fReport.outputLoudness;
    TargetResult& target = fReport.target;
    target = targetGain(fOptions.targetLufs, fOptions.ceilingDbtp, fOptions.limit, measured.integratedLufs,
                        measured.truePeakDb);
    fUnlimitedPeakDb = measured.truePeakDb;
    if (!std::isfinite(measured.integratedLufs))
        fJob.warnings.push_back(fJob.input + " is silent: no gain brings it to a loudness target");
    fReport.hasTarget = true;
    fGain = std::pow(10.0, target.gainDb / 20.0);
}

// The pass that counts: levels, loudness and, unless analyzing, the output.
// A lossy encoder's output peaks above what it was given: with a target,
// what decodes from the file is measured, and the pass is made again lower
// while it passes the ceiling. An album's track is measured as it decodes
// too; the album's one gain is lowered for all its tracks (runAlbum).
bool JobRunner::render()
{
    if (fLimiter)
        return renderLimited();
    const bool checkDecoded = fReport.hasTarget && fWrites && isLossy(fChoice) && !fJob.destination.stream;
    for (int attempt = 1;; ++attempt) {
        // The meter sees the final output: its leveling leaves out PreGain and the target's gain.
        LevelMeter levels(fInput.info().samplerate, fPreGainDb + (fReport.hasTarget ? fReport.target.gainDb : 0.0),
                          fRequest.curve);
        PassRequest request;
        request.measureInput = !fOptions.hasTarget || fRun.album;
        request.measureOutput = fLevel;
        request.levels = &levels;
        request.writes = fWrites;
        request.inputFigures = &fInputFigures;
        request.outputFigures = &fReport.outputLoudness;
        request.seal = !checkDecoded;
        if (!pass(request))
            return false;
        fReport.levels = levels.finish();
        if (!checkDecoded)
            return true;
        if (!measureDecoded(fJob.writer->writingPath(), fJob.audio->audioStream(), fHost, fOptions.singleMono,
                            fReport.outputLoudness, fReport.levels, fError))
            return false;
        fDecoded = true;
        const double over = fReport.outputLoudness.truePeakDb - fOptions.ceilingDbtp;
        if (over <= 0.0 || attempt == kMostLossyPasses || fRun.album) {
            if (over > 0.0 && !fRun.album)
                fJob.warnings.push_back(fJob.destination.given + " decodes with a true peak of " +
                                        formatDb(fReport.outputLoudness.truePeakDb) + " dBTP, above the ceiling of " +
                                        formatDb(fOptions.ceilingDbtp) + " dBTP, after " + std::to_string(attempt) +
                                        " encodings");
            return fRun.placeEach ? fJob.audio->commit(fError) : fJob.audio->seal(fError);
        }
        if (!renderAgainLower(over))
            return false;
    }
}

// Lower by the overshoot and a little more (the encoder's own is not quite
// proportional), into a new file. Live: a fresh instance renders it again.
// Held: Listen is off and the learned reduction stays, so the same instance
// gives the same.
bool JobRunner::renderAgainLower(double overDb)
{
    fReport.target.gainDb -= overDb + kLossyMarginDb;
    fReport.target.heldBack = true;
    fGain = std::pow(10.0, (fBaseGainDb + fReport.target.gainDb) / 20.0);
    if (!fInput.rewind(fError) || !openOutput())
        return false;
    return fOptions.hold || freshInstance();
}

bool JobRunner::startLimiter()
{
    const std::lock_guard<std::mutex> lock(fRun.lilv);
    return fLimiter->start(fInput.info().samplerate, fOptions.blockSize, fThresholdDb, fError);
}

// Through the limiter, as the search asks (LimitSearch): each render a new
// file and, live, a new instance of each plug-in; the render delivered is the
// one closest to the target among those that keep the ceiling, its file kept
// aside until the search ends. None keeps it: the job fails, nothing placed.
bool JobRunner::renderLimited()
{
    const bool decode = fWrites && isLossy(fChoice);
    // A stream cannot be taken back: the search writes nothing, and the render it keeps is made again into it.
    const bool rehearse = fWrites && fJob.destination.stream;
    if (rehearse && decode) {
        fError = "--limit cannot check what a lossy stream decodes to: write it to a file";
        return false;
    }
    LimitGoal goal;
    goal.ceilingDbtp = fOptions.ceilingDbtp;
    goal.lowestThresholdDb = kLimiterLowestThresholdDb;
    // An album's gain is the batch's: the limiter keeps each file's peaks, the gain stays.
    goal.hasTarget = fReport.hasTarget && !fRun.album;
    goal.targetLufs = fOptions.targetLufs;
    goal.firstGainDb = fReport.hasTarget ? fReport.target.gainDb : 0.0;
    goal.peakDbtp = goal.hasTarget ? fUnlimitedPeakDb : NAN;

    struct Kept {
        std::unique_ptr<FileWriter> writer;
        std::unique_ptr<OutputFile> audio;
        JobReport report;
        double limitGainDb = 0.0;
    } kept;
    std::vector<LimitRender> renders;
    LimitStep step = firstLimitStep(goal);
    for (;;) {
        const bool first = renders.empty();
        if (!first && (!fInput.rewind(fError) || (fWrites && !rehearse && !openOutput()) ||
                       (!fOptions.hold && !freshInstance())))
            return false;
        if (!renderThroughLimiter(step, fWrites && !rehearse, first))
            return false;
        if (fWrites && !rehearse && decode) {
            if (!measureDecoded(fJob.writer->writingPath(), fJob.audio->audioStream(), fHost, fOptions.singleMono,
                                fReport.outputLoudness, fReport.levels, fError))
                return false;
            fDecoded = true;
        }
        const LoudnessFigures& out = fReport.outputLoudness;
        renders.push_back({ step.gainDb, step.thresholdDb, out.integratedLufs, out.truePeakDb,
                            fReport.limiter.largestReductionDb });
        if (!rehearse && bestLimitRender(goal, renders) == renders.size() - 1) {
            kept.writer = std::move(fJob.writer);
            kept.audio = std::move(fJob.audio);
            kept.report = fReport;
            kept.limitGainDb = fLimitGainDb;
        }
        step = nextLimitStep(goal, renders);
        if (step.done)
            break;
    }
    if (step.kept == LimitStep::kNone) {
        fError = fReport.output + ": no render through the limiter kept its true peak at or under the ceiling of " +
                 formatDb(fOptions.ceilingDbtp) + " dBTP (the last: " + formatDb(renders.back().truePeakDb) +
                 " dBTP after " + std::to_string(renders.size()) + " renders); nothing written";
        return false;
    }
    size_t made = renders.size();
    if (rehearse) {
        // The same settings give the same audio: the render kept, into the stream.
        LimitStep again;
        again.gainDb = renders[step.kept].gainDb;
        again.thresholdDb = renders[step.kept].thresholdDb;
        if (!fInput.rewind(fError) || (!fOptions.hold && !freshInstance()) || !renderThroughLimiter(again, true, false))
            return false;
        ++made;
    } else {
        fJob.writer = std::move(kept.writer);
        fJob.audio = std::move(kept.audio);
        fReport = kept.report;
        fLimitGainDb = kept.limitGainDb;
    }
    finishLimited(goal, step, made);
    if (!fWrites)
        return true;
    return fRun.placeEach ? fJob.audio->commit(fError) : fJob.audio->seal(fError);
}

// One render through the limiter at the step's gain and threshold, its figures into the report.
bool JobRunner::renderThroughLimiter(const LimitStep& step, bool writes, bool first)
{
    fThresholdDb = step.thresholdDb;
    if (fReport.hasTarget)
        fReport.target.gainDb = step.gainDb;
    else
        fLimitGainDb = step.gainDb;
    fGain = std::pow(10.0, (fBaseGainDb + step.gainDb) / 20.0);
    if (!startLimiter())
        return false;
    LevelMeter levels(fInput.info().samplerate, fPreGainDb + step.gainDb, fRequest.curve);
    PassRequest request;
    request.measureInput = (!fOptions.hasTarget || fRun.album) && first;
    request.measureOutput = true;
    request.levels = &levels;
    request.writes = writes;
    request.inputFigures = &fInputFigures;
    request.outputFigures = &fReport.outputLoudness;
    request.seal = false;
    // The meters must run for the limiter's checks, whatever is shown.
    const bool shown = fFiguresShown;
    fFiguresShown = true;
    request.limiter = fLimiter.get();
    const bool passed = pass(request);
    fFiguresShown = shown;
    if (!passed)
        return false;
    fReport.levels = levels.finish();
    const LimiterFigures limited = fLimiter->figures();
    fReport.limiter.largestReductionDb = limited.largestReductionDb;
    fReport.limiter.secondsLimited = limited.secondsLimited;
    fReport.limiter.latencyFrames = limited.latencyFrames;
    fReport.limiter.curve = limited.curve;
    fReport.limiter.thresholdDb = fThresholdDb;
    return true;
}

// The search's end in the report and the warnings: on target or by how much not, and why.
void JobRunner::finishLimited(const LimitGoal& goal, const LimitStep& step, size_t renders)
{
    fReport.limiter.renders = int(renders);
    const std::string after = " after " + std::to_string(renders) + (renders == 1 ? " render" : " renders") +
                              " through the limiter";
    if (!goal.hasTarget) {
        if (fLimitGainDb < 0.0)
            fJob.warnings.push_back(fReport.output + " is " + formatDb(-fLimitGainDb) +
                                    " dB lower than asked: the limiter could not keep the ceiling of " +
                                    formatDb(fOptions.ceilingDbtp) + " dBTP otherwise" + after);
        return;
    }
    TargetResult& target = fReport.target;
    target.judged = true;
    target.reached = step.reached;
    target.missLu = step.missLu;
    if (step.reached)
        return;
    if (step.missLu < 0.0)
        target.heldBack = true;
    fJob.warnings.push_back(fReport.output + " measures " + formatDb(fReport.outputLoudness.integratedLufs) +
                            " LUFS, " + formatDb(std::fabs(step.missLu)) + " LU " +
                            (step.missLu < 0.0 ? "short of" : "over") + " the target of " + formatDb(fOptions.targetLufs) +
                            " LUFS" + after + ": " + limitEndText(step.end) +
                            (step.end == LimitEnd::deepest ? " (" + formatDb(kDeepestLimitingDb) + " dB)" : ""));
}

void JobRunner::finishReport()
{
    JobReport& report = fReport;
    if (!fOptions.hasTarget || fRun.album)
        report.inputLoudness = fInputFigures;
    report.levels.clips = fWrites && fJob.audio->clips();
    if (fWrites && report.leveled)
        report.outputMeasured = fDecoded ? "decoded" : fJob.audio->writesMeasured() ? "written" : "before encoding";
    report.levels.clipped = fWrites ? fJob.audio->clipped() : 0;
    report.frames = fInput.framesRead();
    report.declaredFrames = fInput.headerFrames();
    if (fOptions.hold) {
        // One constant gain, in place from the first sample: PreGain and the
        // reduction learned, with the target's on top.
        if (report.levels.firstEngagedSeconds >= 0.0)
            report.levels.firstEngagedSeconds = 0.0;
        report.hasNetGain = true;
        report.netGainDb = report.levels.reductionDb + fPreGainDb + (report.hasTarget ? report.target.gainDb : fLimitGainDb);
    }
    if (fRun.album)
        report.notes.push_back("album gain: the batch's one constant gain of " + formatDb(fBaseGainDb + report.target.gainDb) +
                               " dB, the same for every file");
    else if (fOptions.hold && report.hasTarget)
        report.notes.push_back("with --hold and --target-lufs the output is one constant gain set by the target, the "
                               "ceiling and the input alone: the preset and the controls cannot change it (live "
                               "leveling, without --hold, is where they shape the file)");
    if (report.hasTarget && report.target.heldBack && !fRun.album && !fLimiter) {
        const double shortfall = report.outputLoudness.integratedLufs - report.target.lufs;
        if (std::isfinite(shortfall) && shortfall < -0.05)
            report.notes.push_back(formatDb(shortfall) + " LU short of the target: the ceiling holds it back; --limit reaches it");
    }
    // Without the limiter the target is a wish: how near it came is told, not judged by the exit code.
    if (report.hasTarget && !fRun.album && !report.target.judged) {
        const double miss = report.outputLoudness.integratedLufs - report.target.lufs;
        report.target.judged = true;
        report.target.missLu = std::isfinite(miss) ? miss : -HUGE_VAL;
        report.target.reached = std::fabs(miss) <= kTargetToleranceLu;
    }
    std::vector<std::string>& warnings = fJob.warnings;
    if (report.levels.clipped > 0)
        warnings.push_back(std::to_string(report.levels.clipped) + " samples beyond full scale were clipped in " +
                           report.output);
    else if (fWrites && !report.levels.clips && report.levels.outputPeakDb > 0.0)
        warnings.push_back(report.output + " peaks at +" + formatDb(report.levels.outputPeakDb) +
                           " dBFS, above full scale; its float samples keep that, a conversion to integers "
                           "would clip it");
    if (report.levels.nonFiniteInput > 0)
        warnings.push_back(std::to_string(report.levels.nonFiniteInput) +
                           " input samples were NaN, infinite or beyond +100 dBFS and were taken as silence");
    if (report.declaredFrames >= 0)
        warnings.push_back("input " + fJob.input + " holds " + std::to_string(report.frames) + " of the " +
                           std::to_string(report.declaredFrames) + " frames it declares: what it holds was leveled");
    if (fLevel && report.levels.reductionDb < kNearSilenceDb)
        warnings.push_back("the leveling reached " + formatDb(report.levels.reductionDb) +
                           " dB: the output is near silence");
    fJob.ok = true;
}

} // namespace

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

std::vector<PassKind> passesFor(const RenderOptions& options)
{
    std::vector<PassKind> passes;
    if (options.hold)
        passes.push_back(PassKind::learn);
    if (options.hasTarget)
        passes.push_back(PassKind::measure);
    passes.push_back(PassKind::render);
    return passes;
}

size_t plannedPasses(const RenderOptions& options)
{
    // Held to a target, the learning pass measures the input, and the held
    // output follows from it; an album's first round counts as before.
    const bool measureSkipped = options.hold && options.hasTarget && (options.limit || !options.album);
    return passesFor(options).size() + (options.limit ? 1 : 0) - (measureSkipped ? 1 : 0);
}

bool levelsAudio(const RenderOptions& options)
{
    return !options.analyze || !options.preset.empty() || !options.sets.empty() || options.hold || options.hasTarget;
}

std::string jobError(const Job& job)
{
    return job.error.find(job.input) != std::string::npos ? job.error : job.input + ": " + job.error;
}

bool offTarget(const Job& job)
{
    const TargetResult& target = job.report.target;
    return job.ok && job.report.hasTarget && target.promised && target.judged && !target.reached;
}

std::string offTargetLine(const Job& job)
{
    const TargetResult& target = job.report.target;
    const std::string name = job.report.output.empty() ? job.input : job.report.output;
    if (!std::isfinite(target.missLu))
        return name + " has no loudness: off the target of " + formatDb(target.lufs) + " LUFS";
    return name + " is off the target of " + formatDb(target.lufs) + " LUFS by " + formatDb(target.missLu) +
           " LU, within the ceiling of " + formatDb(target.ceilingDbtp) + " dBTP";
}

std::string plotTitle(const RenderOptions& options, const JobReport& report)
{
    const auto number = [](double value) {
        char text[32];
        std::snprintf(text, sizeof(text), "%g", value);
        return std::string(text);
    };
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
    if (options.limit)
        title += ", limited to " + number(float(options.ceilingDbtp)) + " dBTP";
    return title;
}

bool plotJob(Job& job, const std::string& title)
{
    FileWriter writer;
    if (!writer.open(job.plot, job.plotError) || !drawPlot(job.report, title, writer, job.plotError) ||
        !writer.commit(job.plotError))
        return false;
    return true;
}

bool runJob(Run& run, PluginHost& host, Job& job)
{
    return JobRunner(run, host, job).run();
}

} // namespace Render
