// quietan-render: levels an audio file with the Quietan LV2 plug-in, loaded
// and run exactly as an LV2 host does.
#include "QuietanVersion.hpp"
#include "render/AudioFile.hpp"
#include "render/Cleanup.hpp"
#include "render/ExitCodes.hpp"
#include "render/FileWriter.hpp"
#include "render/OutputFormat.hpp"
#include "render/LevelMeter.hpp"
#include "render/Plot.hpp"
#include "render/PluginHost.hpp"
#include "render/Progress.hpp"
#include "render/RenderOptions.hpp"
#include "render/RenderPass.hpp"
#include "render/RenderPlan.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <vector>

using namespace Render;

namespace {

int fail(const std::string& message, int code = kExitFailure)
{
    std::fprintf(stderr, "quietan-render: %s\n", message.c_str());
    return code;
}

bool parseValue(const std::string& text, float& value)
{
    errno = 0;
    char* end = nullptr;
    value = std::strtof(text.c_str(), &end);
    return !text.empty() && errno == 0 && end != text.c_str() && *end == '\0' && std::isfinite(value);
}

void warn(const std::string& message)
{
    std::fprintf(stderr, "quietan-render: warning: %s\n", message.c_str());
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

std::string presetLabels(const PluginHost& host)
{
    std::string labels;
    for (const PresetInfo& preset : host.presets())
        labels += (labels.empty() ? "" : ", ") + preset.label;
    return labels;
}

std::string controlSymbols(const PluginHost& host)
{
    std::string symbols;
    for (const ControlPort& port : host.controls())
        symbols += (symbols.empty() ? "" : ", ") + port.symbol;
    return symbols;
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

    // Every control value is checked before any file is touched.
    std::map<std::string, float> values;
    if (!options.preset.empty()) {
        const PresetInfo* const preset = host.preset(options.preset);
        if (preset == nullptr)
            return fail("unknown preset '" + options.preset + "' (presets: " + presetLabels(host) + ")");
        if (!host.presetValues(*preset, values, error))
            return fail(error);
    }
    for (const auto& set : options.sets) {
        const ControlPort* const port = host.control(set.first);
        if (port == nullptr)
            return fail("unknown control '" + set.first + "' (controls: " + controlSymbols(host) + ")");
        float value = 0.0f;
        if (!parseValue(set.second, value))
            return fail("the value '" + set.second + "' for " + set.first + " is not a number");
        if (value < port->minimum || value > port->maximum)
            return fail("the value " + set.second + " for " + set.first + " lies outside its range " +
                        number(port->minimum) + " .. " + number(port->maximum));
        values[set.first] = value;
    }

    InputFile input;
    if (!input.open(options.input, error))
        return fail(error);
    const SF_INFO& info = input.info();
    if (info.channels != 1 && info.channels != 2)
        return fail("input " + options.input + " has " + std::to_string(info.channels) +
                    " channels; only mono and stereo files can be leveled");
    if (input.declaredFrames() == 0)
        return fail("input " + options.input + " holds no audio");

    // Every path is checked, and the format decided, before any audio flows.
    std::vector<PlannedFile> planned = { { options.output, "OUTPUT" } };
    if (!options.reportPath.empty())
        planned.push_back({ options.reportPath, "--report" });
    if (!options.plotPath.empty())
        planned.push_back({ options.plotPath, "--plot" });
    std::vector<Destination> destinations;
    if (!planDestinations(options.input, planned, options.overwrite, destinations, error))
        return fail(error);
    FormatChoice choice;
    if (!chooseOutputFormat(containerForName(destinations[0].path), info, info.channels, options.format,
                            input.declaredFrames(), choice, error))
        return fail(error);

    if (!host.instantiate(info.samplerate, options.blockSize, error))
        return fail(error);
    for (const auto& value : values) {
        if (const ControlPort* const port = host.control(value.first))
            host.setControl(*port, value.second);
    }
    const ControlPort* const preGain = host.control("pregain");
    float preGainDb = preGain != nullptr ? preGain->defaultValue : 0.0f;
    if (values.count("pregain") != 0)
        preGainDb = values["pregain"];

    FileWriter audioWriter, reportWriter, plotWriter;
    FileWriter* const writers[] = { &audioWriter, &reportWriter, &plotWriter };
    for (size_t i = 0; i < destinations.size(); ++i) {
        const size_t which = destinations[i].label == "OUTPUT" ? 0 : destinations[i].label == "--report" ? 1 : 2;
        if (!writers[which]->open(destinations[i], error))
            return fail(error);
    }
    OutputFile output;
    if (!output.open(audioWriter, choice, info, info.channels, input.handle(), error))
        return fail(error);
    if (!options.quiet && !choice.note.empty())
        warn(choice.note);
    if (!options.quiet && !output.droppedTags().empty())
        warn("the " + containerName(output.format()) + " container keeps no " + output.droppedTags() +
             " tag: not copied");

    LevelMeter meter(info.samplerate, preGainDb, !options.plotPath.empty());
    Progress progress(!options.quiet, uint64_t(std::max<int64_t>(input.declaredFrames(), 0)), info.samplerate);
    if (!renderPass(input, host, options.blockSize, &meter, &output, &progress, error) || !output.commit(error))
        return fail(error);

    LevelReport report = meter.finish();
    report.clips = output.clips();
    report.clipped = output.clipped();
    if (!options.quiet) {
        if (report.clipped > 0)
            warn(std::to_string(report.clipped) + " samples beyond full scale were clipped in " + options.output);
        else if (!report.clips && report.outputPeakDb > 0.0)
            warn(options.output + " peaks at +" + formatDb(report.outputPeakDb) +
                 " dBFS, above full scale; its float samples keep that, a conversion to integers would clip it");
        if (report.nonFiniteInput > 0)
            warn(std::to_string(report.nonFiniteInput) + " input samples were NaN or infinite and were taken as silence");
        std::printf("%s -> %s\n", options.input.c_str(), options.output.c_str());
        std::fputs(formatReport(report).c_str(), stdout);
    }
    const std::string written = "; the audio was written to " + options.output;
    if (!options.reportPath.empty()) {
        const std::string json = reportJson(report);
        if (!reportWriter.writeAll(json.data(), json.size(), error) || !reportWriter.commit(error))
            return fail(error + written, kExitReportFailed);
    }
    if (!options.plotPath.empty()) {
        const size_t slash = options.input.rfind('/');
        const std::string title = "Quietan: " + options.input.substr(slash == std::string::npos ? 0 : slash + 1);
        if (!drawPlot(report, title, plotWriter, error) || !plotWriter.commit(error))
            return fail(error + written, kExitReportFailed);
        if (!options.quiet)
            std::printf("plot                %s\n", options.plotPath.c_str());
    }
    return kExitSuccess;
}
