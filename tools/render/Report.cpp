// SPDX-License-Identifier: ISC
#include "Report.hpp"

#include "QuietanVersion.hpp"
#include "lv2/Lv2Uris.hpp"

#include <cmath>
#include <cstdio>

namespace Render {

namespace {

std::string fixed(double value, int decimals)
{
    char text[48];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string signedDb(double db)
{
    if (!std::isfinite(db))
        return db < 0.0 ? "-inf" : "+inf";
    char text[48];
    std::snprintf(text, sizeof(text), "%+.2f", db);
    return text;
}

std::string jsonNumber(double value, int decimals = 3)
{
    return std::isfinite(value) ? fixed(value, decimals) : "null";
}

// The length of the valid UTF-8 sequence at text[i], or 0 (an overlong form,
// a surrogate, a code point past U+10FFFF or a cut sequence).
size_t utf8Length(const std::string& text, size_t i)
{
    const auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned lead = byte(i);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                        : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0)
        return 0;
    unsigned code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    const unsigned smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// A JSON string. A file name need not be UTF-8: a byte that is not part of a
// valid sequence is written as the lone surrogate U+DC80..U+DCFF of its
// value, the convention of Python's surrogateescape, so the report still
// parses and os.fsencode() gives the name's bytes back.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    char escape[8];
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const unsigned char u = static_cast<unsigned char>(c);
        const size_t length = utf8Length(text, i);
        if (length == 0) {
            std::snprintf(escape, sizeof(escape), "\\u%04x", 0xDC00u + u);
            out += escape;
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            std::snprintf(escape, sizeof(escape), "\\u%04x", u);
            out += escape;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

std::string loudnessLine(const LoudnessFigures& f)
{
    std::string line = formatDb(f.integratedLufs) + " LUFS, range " + fixed(f.rangeLu, 1) + " LU";
    if (f.truePeakMeasured)
        line += ", true peak " + formatDb(f.truePeakDb) + " dBTP";
    return line;
}

std::string maximaLine(const LoudnessFigures& f)
{
    const auto figure = [](double lufs, const char* window) {
        return std::isnan(lufs) ? std::string("none (shorter than ") + window + ")" : formatDb(lufs) + " LUFS";
    };
    return "momentary " + figure(f.maxMomentaryLufs, "400 ms") + ", short-term " + figure(f.maxShortTermLufs, "3 s");
}

std::string side(const LevelReport& levels, bool input, const LoudnessFigures& loudness)
{
    std::string text = "{ \"peak_dbfs\": " + jsonNumber(input ? levels.inputPeakDb : levels.outputPeakDb) +
                       ", \"average_dbfs\": " + jsonNumber(input ? levels.inputAverageDb : levels.outputAverageDb) +
                       ", \"non_finite_samples\": " +
                       std::to_string(input ? levels.nonFiniteInput : levels.nonFiniteOutput) +
                       ",\n      \"integrated_lufs\": " + jsonNumber(loudness.integratedLufs) +
                       ", \"loudness_range_lu\": " + jsonNumber(loudness.rangeLu) +
                       ", \"true_peak_dbtp\": " + (loudness.truePeakMeasured ? jsonNumber(loudness.truePeakDb) : "null") +
                       ", \"sample_peak_dbfs\": " + jsonNumber(loudness.samplePeakDb) +
                       ",\n      \"max_momentary_lufs\": " + jsonNumber(loudness.maxMomentaryLufs) +
                       ", \"max_short_term_lufs\": " + jsonNumber(loudness.maxShortTermLufs) + " }";
    return text;
}

} // namespace

std::string jsonText(const std::string& text)
{
    return jsonString(text);
}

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
    if (r.leveled) {
        text += "output  peak        " + formatDb(levels.outputPeakDb) + " dBFS\n";
        text += "output  average     " + formatDb(levels.outputAverageDb) + " dBFS (RMS)\n";
        text += "output  loudness    " + loudnessLine(r.outputLoudness) + "\n";
        if (r.outputLoudness.maximaMeasured)
            text += "output  loudest     " + maximaLine(r.outputLoudness) + "\n";
        text += "reduction reached   " + formatDb(levels.reductionDb) + " dB\n";
        text += "leveling engaged    " +
                (levels.firstEngagedSeconds < 0.0 ? std::string("never")
                 : r.mode == "hold"               ? std::string("from the first sample (held)")
                                                  : fixed(levels.firstEngagedSeconds, 2) + " s") +
                "\n";
        if (r.hasNetGain)
            text += "constant gain       " + signedDb(r.netGainDb) + " dB over the whole file\n";
        if (r.hasTarget)
            text += "loudness target     " + formatDb(r.target.lufs) + " LUFS: gain " + signedDb(r.target.gainDb) +
                    " dB" + (r.target.heldBack ? ", held back by the ceiling of " + formatDb(r.target.ceilingDbtp) + " dBTP"
                                              : std::string()) + "\n";
        if (r.limited)
            text += "limiter             " + r.limiter.name + (r.limiter.version.empty() ? "" : " " + r.limiter.version) +
                    ", threshold " + formatDb(r.limiter.thresholdDb) + " dB: largest reduction " +
                    formatDb(r.limiter.largestReductionDb) + " dB, " + fixed(r.limiter.secondsLimited, 2) +
                    " s limited; latency of " + std::to_string(r.limiter.latencyFrames) + " frames taken out; " +
                    std::to_string(r.limiter.renders) + (r.limiter.renders == 1 ? " render" : " renders") + "\n";
        if (levels.clips)
            text += "clipped samples     " + std::to_string(levels.clipped) + "\n";
        if (levels.nonFiniteOutput > 0)
            text += "non-finite output   " + std::to_string(levels.nonFiniteOutput) + " samples\n";
    }
    if (levels.nonFiniteInput > 0)
        text += "non-finite input    " + std::to_string(levels.nonFiniteInput) + " samples, taken as silence\n";
    if (!r.monoRule.empty())
        text += std::string("mono                ") +
                (r.monoRule == "dual" ? "measured as dual mono (heard on both loudspeakers; --mono single counts it once)"
                                      : "measured as one channel (--mono single)") +
                "\n";
    for (const std::string& note : r.notes)
        text += "note                " + note + "\n";
    if (r.declaredFrames >= 0)
        text += "frames              " + std::to_string(r.frames) + " read of the " + std::to_string(r.declaredFrames) +
                " declared\n";
    return text;
}

std::string reportJson(const JobReport& r, int indent)
{
    const std::string pad(size_t(indent), ' ');
    std::string controls;
    for (const auto& control : r.controls)
        controls += (controls.empty() ? "" : ", ") + jsonString(control.first) + ": " + jsonNumber(control.second, 6);
    std::string text = pad + "{\n";
    const auto field = [&](const std::string& name, const std::string& value, bool last = false) {
        text += pad + "  " + jsonString(name) + ": " + value + (last ? "\n" : ",\n");
    };
    field("tool", jsonString("quietan-render"));
    field("tool_version", jsonString(QuietanBuild::kVersionText));
    field("status", jsonString("ok"));
    field("plugin", jsonString(PlugCore::kPluginUri));
    field("plugin_version", r.pluginVersion.empty() ? "null" : jsonString(r.pluginVersion));
    field("input_path", jsonString(r.input));
    field("output_path", r.output.empty() ? "null" : jsonString(r.output));
    field("mode", jsonString(r.mode));
    field("preset", r.preset.empty() ? "null" : jsonString(r.preset));
    field("controls", "{ " + controls + " }");
    field("block_frames", std::to_string(r.blockFrames));
    field("sample_rate", std::to_string(r.sampleRate));
    field("channels", std::to_string(r.channels));
    field("frames", std::to_string(r.frames));
    field("declared_frames", r.declaredFrames >= 0 ? std::to_string(r.declaredFrames) : "null");
    field("seconds", jsonNumber(r.levels.seconds));
    field("leveled", r.leveled ? "true" : "false");
    field("input", side(r.levels, true, r.inputLoudness));
    field("output", r.leveled ? side(r.levels, false, r.outputLoudness) : "null");
    field("clipped_samples", std::to_string(r.levels.clipped));
    field("reduction_db", r.leveled ? jsonNumber(r.levels.reductionDb) : "null");
    field("first_engaged_seconds",
          r.leveled && r.levels.firstEngagedSeconds >= 0.0 ? jsonNumber(r.levels.firstEngagedSeconds) : "null");
    field("mono", r.monoRule.empty() ? "null" : jsonString(r.monoRule));
    field("limiter", !r.limited ? "null"
                                : "{ \"plugin\": " + jsonString(r.limiter.uri) + ", \"name\": " + jsonString(r.limiter.name) +
                                      ", \"version\": " + (r.limiter.version.empty() ? "null" : jsonString(r.limiter.version)) +
                                      ", \"threshold_db\": " + jsonNumber(r.limiter.thresholdDb) +
                                      ", \"largest_reduction_db\": " + jsonNumber(r.limiter.largestReductionDb) +
                                      ", \"seconds_limited\": " + jsonNumber(r.limiter.secondsLimited) +
                                      ", \"latency_frames\": " + std::to_string(r.limiter.latencyFrames) +
                                      ", \"renders\": " + std::to_string(r.limiter.renders) + " }");
    std::string notes;
    for (const std::string& note : r.notes)
        notes += (notes.empty() ? "" : ", ") + jsonString(note);
    field("notes", "[" + notes + "]");
    field("net_gain_db", r.hasNetGain ? jsonNumber(r.netGainDb) : "null");
    // Whether the output is on its target (within 0.1 LU), and its loudness minus the target; null without one.
    const bool judged = r.hasTarget && r.target.judged;
    field("target_reached", judged ? (r.target.reached ? "true" : "false") : "null");
    field("target_miss_lu", judged ? jsonNumber(r.target.missLu) : "null");
    field("target", r.hasTarget ? "{ \"lufs\": " + jsonNumber(r.target.lufs) + ", \"ceiling_dbtp\": " +
                                      jsonNumber(r.target.ceilingDbtp) + ", \"gain_db\": " + jsonNumber(r.target.gainDb) +
                                      ", \"held_back_by_ceiling\": " + (r.target.heldBack ? "true" : "false") + " }"
                                : "null",
          true);
    text += pad + "}";
    return indent == 0 ? text + "\n" : text;
}

std::string failedJson(const FailedFile& failed, int indent)
{
    const std::string pad(size_t(indent), ' ');
    return pad + "{\n" + pad + "  \"tool\": \"quietan-render\",\n" + pad + "  \"status\": \"failed\",\n" + pad +
           "  \"input_path\": " + jsonString(failed.input) + ",\n" + pad + "  \"output_path\": " +
           (failed.output.empty() ? "null" : jsonString(failed.output)) + ",\n" + pad +
           "  \"error\": " + jsonString(failed.error) + "\n" + pad + "}";
}

std::string jsonArray(const std::vector<std::string>& entries)
{
    std::string text = "[\n";
    for (size_t i = 0; i < entries.size(); ++i)
        text += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
    return text + "]\n";
}

} // namespace Render
