// SPDX-License-Identifier: ISC
#include "Report.hpp"

#include "Json.hpp"
#include "QuietanVersion.hpp"
#include "lv2/Lv2Uris.hpp"

#include <cmath>
#include <cstdio>

namespace Render {

namespace {

// Cut off at 47 characters by snprintf, which ends the text within the buffer however large the
// value is. With decimals 1, 6.24 gives "6.2".
std::string fixed(double value, int decimals)
{
    char text[48];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// Gives a gain its sign even when it raises the level, so that 2.0 reads "+2.00" and -3.5 reads
// "-3.50". Used for gains only; levels go through formatDb.
std::string signedDb(double db)
{
    // Infinities are settled before snprintf, so the rest deals with finite values only.
    if (!std::isfinite(db))
        return db < 0.0 ? "-inf" : "+inf";
    char text[48];
    std::snprintf(text, sizeof(text), "%+.2f", db);
    // The comparison is on the rounded text, not on the value: -0.004 prints as "-0.00" and
    // becomes "+0.00", while -0.006 stays "-0.01".
    return std::string(text) == "-0.00" ? "+0.00" : text; // what rounds to nothing has no minus
}

// The true peak is left out when it was not measured, as its field then holds no figure; side()
// writes null in that case.
std::string loudnessLine(const LoudnessFigures& f)
{
    std::string line = formatDb(f.integratedLufs) + " LUFS, range " + fixed(f.rangeLu, 1) + " LU";
    if (f.truePeakMeasured)
        line += ", true peak " + formatDb(f.truePeakDb) + " dBTP";
    return line;
}

std::string maximaLine(const LoudnessFigures& f)
{
    // NaN marks a window the signal never filled, and window names its length: with a short-term
    // maximum of NaN the line ends "short-term none (shorter than 3 s)". Any other value, an
    // infinite one included, goes to formatDb.
    const auto figure = [](double lufs, const char* window) {
        return std::isnan(lufs) ? std::string("none (shorter than ") + window + ")" : formatDb(lufs) + " LUFS";
    };
    return "momentary " + figure(f.maxMomentaryLufs, "400 ms") + ", short-term " + figure(f.maxShortTermLufs, "3 s");
}

// The keys of every record, each list in the order written. A key added here
// is written wherever it is set, and the README's JSON section names them all.
const JsonKeys kRecordKeys = { "tool", "tool_version", "status", "plugin", "plugin_version", "input_path",
                               "output_path", "mode", "preset", "controls", "block_frames", "sample_rate",
                               "channels", "input_stream", "output_stream", "frames", "declared_frames", "seconds",
                               "leveled", "input", "output", "output_measured", "clipped_samples", "reduction_db",
                               "first_engaged_seconds", "mono", "limiter", "notes", "warnings", "net_gain_db",
                               "target_reached", "target_miss_lu", "target", "error" };
// Shared by "input" and "output", so that both sides of a record have the same keys and can be
// compared one by one.
const JsonKeys kSideKeys = { "peak_dbfs", "average_dbfs", "non_finite_samples", "integrated_lufs",
                             "loudness_range_lu", "true_peak_dbtp", "sample_peak_dbfs", "max_momentary_lufs",
                             "max_short_term_lufs" };
const JsonKeys kLimiterKeys = { "plugin", "name", "version", "threshold_db", "largest_reduction_db",
                                "seconds_limited", "latency_frames", "renders" };
// A stream read or written through FFmpeg.
const JsonKeys kStreamKeys = { "container", "codec", "index" };
const JsonKeys kTargetKeys = { "lufs", "ceiling_dbtp", "gain_db", "held_back_by_ceiling" };
// A --log line: the file's record under "report" (or its error), with the time it took.
const JsonKeys kLogKeys = { "status", "input", "output", "seconds", "warnings", "report", "error" };
const JsonKeys kAlbumKeys = { "tool", "tool_version", "album", "tracks" };
// The album's own figures, nested under "album"; those of its files stay in their records under
// "tracks".
const JsonKeys kAlbumFigureKeys = { "files", "input_integrated_lufs", "input_true_peak_dbtp", "held_gain_db",
                                    "target_gain_db", "gain_db", "output_integrated_lufs", "held_back_by_ceiling",
                                    "target_reached", "target_miss_lu", "renders", "warnings" };

// One side of a record. The flag picks the fields of levels, but the loudness is taken as handed
// over, so the caller must pass the figures of the same side: true with inputLoudness, false with
// outputLoudness.
std::string side(const LevelReport& levels, bool input, const LoudnessFigures& loudness)
{
    JsonObject o(kSideKeys);
    o.number("peak_dbfs", input ? levels.inputPeakDb : levels.outputPeakDb)
        .number("average_dbfs", input ? levels.inputAverageDb : levels.outputAverageDb)
        .whole("non_finite_samples", int64_t(input ? levels.nonFiniteInput : levels.nonFiniteOutput))
        .number("integrated_lufs", loudness.integratedLufs)
        .number("loudness_range_lu", loudness.rangeLu)
        .set("true_peak_dbtp", loudness.truePeakMeasured ? jsonNumber(loudness.truePeakDb) : "null")
        .number("sample_peak_dbfs", loudness.samplePeakDb)
        .number("max_momentary_lufs", loudness.maxMomentaryLufs)
        .number("max_short_term_lufs", loudness.maxShortTermLufs);
    return o.str();
}

// Neither the limiter's ceiling nor its reduction curve is written here; the curve is for a plot,
// and a target's ceiling is in targetJson.
std::string limiterJson(const LimiterReport& l)
{
    JsonObject o(kLimiterKeys);
    o.text("plugin", l.uri)
        .text("name", l.name)
        .textOrNull("version", l.version)
        .number("threshold_db", l.thresholdDb)
        .number("largest_reduction_db", l.largestReductionDb)
        .number("seconds_limited", l.secondsLimited)
        .whole("latency_frames", l.latencyFrames)
        .whole("renders", l.renders);
    return o.str();
}

// What was asked for and applied. Whether the output got there is not in this object: reportFields
// writes target_reached and target_miss_lu beside it, at the record's top level.
std::string targetJson(const TargetResult& t)
{
    JsonObject o(kTargetKeys);
    o.number("lufs", t.lufs).number("ceiling_dbtp", t.ceilingDbtp).number("gain_db", t.gainDb).flag("held_back_by_ceiling", t.heldBack);
    return o.str();
}

// A finished report's own keys.
void reportFields(const JobReport& r, JsonObject& o)
{
    // A target alone is not enough for a verdict: an album's track has one that is not judged, and
    // its record then has the "target" object but null for target_reached and target_miss_lu.
    const bool judged = r.hasTarget && r.target.judged;
    // The plug-in's control symbols are known only at run time, so this key list is built from the
    // report before the object that needs it. The pointers lead into r.controls, which must stay
    // unchanged until controls.str() has been called.
    JsonKeys symbols;
    for (const auto& control : r.controls)
        symbols.push_back(control.first.c_str());
    JsonObject controls(symbols);
    for (const auto& control : r.controls)
        controls.number(control.first.c_str(), control.second, 6);
    // recordJson has already set output_path from the record; it is set here again from the
    // report, so the two must name the same file.
    o.text("plugin", PlugCore::kPluginUri)
        .textOrNull("plugin_version", r.pluginVersion)
        .textOrNull("output_path", r.output)
        .text("mode", r.mode)
        .textOrNull("preset", r.preset)
        .set("controls", controls.str())
        .whole("block_frames", r.blockFrames)
        .whole("sample_rate", r.sampleRate)
        .whole("channels", r.channels);
    // Stream 0 is a real stream, so the test is for 0 or above; a negative index means there is
    // none to tell of, and the key is not set.
    if (r.inputStream >= 0) {
        JsonObject stream(kStreamKeys);
        stream.text("container", r.inputContainer).text("codec", r.inputCodec).whole("index", r.inputStream);
        o.set("input_stream", stream.str());
    }
    // The output's stream object sets no index, though the shared key list has one.
    if (!r.outputContainer.empty()) {
        JsonObject stream(kStreamKeys);
        stream.text("container", r.outputContainer).text("codec", r.outputCodec);
        o.set("output_stream", stream.str());
    }
    // A figure that does not apply becomes null rather than its default, which could pass for a
    // measurement: without leveling, "output" and "reduction_db" are null, and
    // first_engaged_seconds is null as well when it is below 0, the mark for never engaged.
    o.whole("frames", int64_t(r.frames))
        .set("declared_frames", r.declaredFrames >= 0 ? std::to_string(r.declaredFrames) : "null")
        .number("seconds", r.levels.seconds)
        .flag("leveled", r.leveled)
        .set("input", side(r.levels, true, r.inputLoudness))
        .set("output", r.leveled ? side(r.levels, false, r.outputLoudness) : "null")
        .textOrNull("output_measured", r.outputMeasured)
        .whole("clipped_samples", int64_t(r.levels.clipped))
        .set("reduction_db", r.leveled ? jsonNumber(r.levels.reductionDb) : "null")
        .set("first_engaged_seconds",
             r.leveled && r.levels.firstEngagedSeconds >= 0.0 ? jsonNumber(r.levels.firstEngagedSeconds) : "null")
        .textOrNull("mono", r.monoRule)
        .set("limiter", r.limited ? limiterJson(r.limiter) : "null")
        .strings("notes", r.notes)
        .set("net_gain_db", r.hasNetGain ? jsonNumber(r.netGainDb) : "null")
        // Whether the output is on its target (within 0.1 LU), and its loudness minus the target; null without one.
        .set("target_reached", judged ? (r.target.reached ? "true" : "false") : "null")
        .set("target_miss_lu", judged ? jsonNumber(r.target.missLu) : "null")
        .set("target", r.hasTarget ? targetJson(r.target) : "null");
}

} // namespace

// Builds the report line by line, each label padded to 20 characters so that the values line up; a
// new label must keep that width. Lines that do not apply are left out, where the JSON record
// mostly writes null.
std::string formatReport(const JobReport& r)
{
    const LevelReport& levels = r.levels;
    std::string text;
    text += "length              " + fixed(levels.seconds, 2) + " s\n";
    text += "input   peak        " + formatDb(levels.inputPeakDb) + " dBFS\n";
    text += "input   average     " + formatDb(levels.inputAverageDb) + " dBFS (RMS)\n";
    text += "input   loudness    " + loudnessLine(r.inputLoudness) + "\n";
    if (r.inputLoudness.maximaMeasured)
        text += "input   loudest     " + maximaLine(r.inputLoudness) + "\n";
    // Everything about the output depends on the plug-in having run; for a plain analysis these
    // fields hold only their defaults and must not be printed.
    if (r.leveled) {
        text += "output  peak        " + formatDb(levels.outputPeakDb) + " dBFS\n";
        text += "output  average     " + formatDb(levels.outputAverageDb) + " dBFS (RMS)\n";
        text += "output  loudness    " + loudnessLine(r.outputLoudness) + "\n";
        if (r.outputLoudness.maximaMeasured)
            text += "output  loudest     " + maximaLine(r.outputLoudness) + "\n";
        // Any value other than "written" and "decoded" gets the last wording, so a new kind of
        // measurement needs its own case here. The JSON record gives the value itself.
        if (!r.outputMeasured.empty())
            text += "output  measured    " +
                    std::string(r.outputMeasured == "written"   ? "on the samples as written"
                                : r.outputMeasured == "decoded" ? "on the file as it decodes"
                                                                : "before encoding (a lossy file is decoded only with a "
                                                                  "target or --limit)") +
                    "\n";
        text += "reduction reached   " + formatDb(levels.reductionDb) + " dB\n";
        // A held gain (--hold, analyzed too) is in place from the first sample.
        text += "leveling engaged    " +
                (levels.firstEngagedSeconds < 0.0 ? std::string("never")
                 : r.hasNetGain                   ? std::string("from the first sample (held)")
                                                  : fixed(levels.firstEngagedSeconds, 2) + " s") +
                "\n";
        if (r.hasNetGain)
            text += "constant gain       " + signedDb(r.netGainDb) + " dB over the whole file\n";
        // For a file at -20 LUFS with a true peak of -3 dBTP, a target of -14 and a ceiling of -1,
        // targetGain finds 6 dB to the target but 2 dB to the ceiling: the line says gain +2.00
        // dB, held back. If the output is then judged at -18 LUFS, missLu is -4 and the miss is
        // added.
        if (r.hasTarget)
            text += "loudness target     " + formatDb(r.target.lufs) + " LUFS: gain " + signedDb(r.target.gainDb) +
                    " dB" + (r.target.heldBack ? ", held back by the ceiling of " + formatDb(r.target.ceilingDbtp) + " dBTP"
                                              : std::string()) +
                    (r.target.judged && !r.target.reached ? ", off it by " + formatDb(r.target.missLu) + " LU" : std::string()) +
                    "\n";
        if (r.limited)
            text += "limiter             " + r.limiter.name + (r.limiter.version.empty() ? "" : " " + r.limiter.version) +
                    ", threshold " + formatDb(r.limiter.thresholdDb) + " dB: largest reduction " +
                    formatDb(r.limiter.largestReductionDb) + " dB, " + fixed(r.limiter.secondsLimited, 2) +
                    " s limited; latency of " + std::to_string(r.limiter.latencyFrames) + " frames taken out; " +
                    std::to_string(r.limiter.renders) + (r.limiter.renders == 1 ? " render" : " renders") + "\n";
        // The flag decides, not the count, so a count of 0 is printed too when clips is set.
        if (levels.clips)
            text += "clipped samples     " + std::to_string(levels.clipped) + "\n";
        if (levels.nonFiniteOutput > 0)
            text += "non-finite output   " + std::to_string(levels.nonFiniteOutput) + " samples\n";
    }
    // Outside the leveled block, since a plain analysis meets such samples as well.
    if (levels.nonFiniteInput > 0)
        text += "non-finite input    " + std::to_string(levels.nonFiniteInput) + " samples, taken as silence\n";
    if (!r.monoRule.empty())
        text += std::string("mono                ") +
                (r.monoRule == "dual" ? "measured as dual mono (heard on both loudspeakers; --mono single counts it once)"
                                      : "measured as one channel (--mono single)") +
                "\n";
    if (r.inputStream >= 0)
        text += "input stream        0:" + std::to_string(r.inputStream) + ", " + r.inputCodec + " in " +
                r.inputContainer + "\n";
    if (!r.outputContainer.empty())
        text += "output stream       " + r.outputCodec + " in " + r.outputContainer + "\n";
    for (const std::string& note : r.notes)
        text += "note                " + note + "\n";
    // Appears only for a file cut short, as declaredFrames is otherwise -1: for example 48000 read
    // of the 96000 declared.
    if (r.declaredFrames >= 0)
        text += "frames              " + std::to_string(r.frames) + " read of the " + std::to_string(r.declaredFrames) +
                " declared\n";
    return text;
}

// Common keys first, then the report's own through reportFields, then error and warnings. The
// record only points to its report, which must still exist during this call.
std::string recordJson(const FileRecord& record, int indent)
{
    JsonObject o(kRecordKeys);
    o.text("tool", "quietan-render")
        .text("tool_version", QuietanBuild::kVersionText)
        .text("status", record.status)
        .text("input_path", record.input)
        .textOrNull("output_path", record.output);
    // A record without a report, such as a failed file's, keeps just the common keys.
    if (record.report != nullptr)
        reportFields(*record.report, o);
    // The status decides, not the text: an error left in a record of another status is not
    // written, and a failed one has the key even if its text is empty.
    if (record.status == "failed")
        o.text("error", record.error);
    o.strings("warnings", record.warnings);
    return o.str(indent);
}

// Must stay on one line, as a log is read line by line; the nested record is therefore made with
// an indent of -1. The warnings appear both here and in that record.
std::string logJson(const FileRecord& record)
{
    JsonObject o(kLogKeys);
    o.text("status", record.status).text("input", record.input).textOrNull("output", record.output);
    // Below 0 means no time was taken, and the key is not set.
    if (record.seconds >= 0.0)
        o.number("seconds", record.seconds);
    o.strings("warnings", record.warnings);
    if (record.report != nullptr)
        o.set("report", recordJson(record, -1));
    if (record.status == "failed")
        o.text("error", record.error);
    return o.str();
}

// Each track must already be a finished JSON object, as recordJson returns it: the texts are
// joined as they are, with no quoting or check.
std::string albumJson(const AlbumFigures& album, const std::vector<std::string>& tracks)
{
    JsonObject figures(kAlbumFigureKeys);
    // Without a target, target_reached and target_miss_lu are null, while the gains are written in
    // either case.
    figures.whole("files", int64_t(album.files))
        .number("input_integrated_lufs", album.inputLufs)
        .number("input_true_peak_dbtp", album.inputTruePeakDb)
        .number("held_gain_db", album.heldGainDb)
        .number("target_gain_db", album.targetGainDb)
        .number("gain_db", album.gainDb)
        .number("output_integrated_lufs", album.outputLufs)
        .flag("held_back_by_ceiling", album.heldBack)
        .set("target_reached", album.hasTarget ? (album.reached ? "true" : "false") : "null")
        .set("target_miss_lu", album.hasTarget ? jsonNumber(album.missLu) : "null")
        .whole("renders", int64_t(album.renders))
        .strings("warnings", album.warnings);
    std::string list = "[\n";
    // JSON allows no comma after the last element: of three tracks, the first two get one. With no
    // tracks the loop does nothing and the list is still a valid empty array.
    for (size_t i = 0; i < tracks.size(); ++i)
        list += tracks[i] + (i + 1 < tracks.size() ? ",\n" : "\n");
    JsonObject o(kAlbumKeys);
    o.text("tool", "quietan-render")
        .text("tool_version", QuietanBuild::kVersionText)
        .set("album", figures.str())
        .set("tracks", list + "  ]");
    return o.str(0) + "\n";
}

} // namespace Render
