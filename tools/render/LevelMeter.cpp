#include "LevelMeter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Render {

namespace {

// The plug-in's pre-gain stage ramps to its gain over its first 1000 samples;
// before then the gain ratio says nothing about leveling.
constexpr uint64_t kPreGainRampFrames = 1000;
// Windows whose input is quieter than this give no gain reading.
constexpr double kQuietestMeasuredDb = -80.0;
// A gain this far below 0 dB counts as leveling at work.
constexpr double kEngagedDb = -0.05;

double toDb(double linear)
{
    return linear > 0.0 ? 20.0 * std::log10(linear) : -HUGE_VAL;
}

std::string dbText(double db)
{
    if (!std::isfinite(db))
        return "-inf";
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", db);
    return text;
}

std::string jsonNumber(double value)
{
    if (!std::isfinite(value))
        return "null";
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", value);
    return text;
}

} // namespace

LevelMeter::LevelMeter(double sampleRate, double preGainDb)
    : fSampleRate(sampleRate), fPreGainDb(preGainDb), fWindowFrames(std::max<uint64_t>(1, uint64_t(sampleRate / 100.0)))
{
}

void LevelMeter::add(float inLeft, float inRight, float outLeft, float outRight)
{
    const double il = inLeft, ir = inRight, ol = outLeft, orr = outRight;
    fInputPeak = std::max({ fInputPeak, std::fabs(il), std::fabs(ir) });
    fOutputPeak = std::max({ fOutputPeak, std::fabs(ol), std::fabs(orr) });
    const double inEnergy = il * il + ir * ir;
    const double outEnergy = ol * ol + orr * orr;
    fInputEnergy += inEnergy;
    fOutputEnergy += outEnergy;
    fWindowIn += inEnergy;
    fWindowOut += outEnergy;
    ++fFrames;
    if (++fWindowCount == fWindowFrames)
        closeWindow();
}

void LevelMeter::closeWindow()
{
    if (fWindowCount == 0)
        return;
    const double count = 2.0 * double(fWindowCount);
    const double inputDb = toDb(std::sqrt(fWindowIn / count));
    const double outputDb = toDb(std::sqrt(fWindowOut / count));
    const uint64_t start = fFrames - fWindowCount;
    double reduction = 0.0;
    if (start >= kPreGainRampFrames && inputDb > kQuietestMeasuredDb && fWindowOut > 0.0)
        reduction = std::min(0.0, outputDb - inputDb - fPreGainDb);
    fWindows.push_back({ double(start) / fSampleRate, inputDb, outputDb, reduction });
    fDeepest = std::min(fDeepest, reduction);
    if (fFirstEngaged < 0.0 && reduction < kEngagedDb)
        fFirstEngaged = double(start) / fSampleRate;
    fWindowCount = 0;
    fWindowIn = fWindowOut = 0.0;
}

LevelReport LevelMeter::finish()
{
    closeWindow();
    const double samples = 2.0 * double(std::max<uint64_t>(fFrames, 1));
    LevelReport report;
    report.inputPeakDb = toDb(fInputPeak);
    report.outputPeakDb = toDb(fOutputPeak);
    report.inputAverageDb = toDb(std::sqrt(fInputEnergy / samples));
    report.outputAverageDb = toDb(std::sqrt(fOutputEnergy / samples));
    report.reductionDb = fDeepest;
    report.firstEngagedSeconds = fFirstEngaged;
    report.seconds = double(fFrames) / fSampleRate;
    report.windows = fWindows;
    return report;
}

std::string formatReport(const LevelReport& report)
{
    char engaged[64];
    if (report.firstEngagedSeconds >= 0.0)
        std::snprintf(engaged, sizeof(engaged), "%.2f s", report.firstEngagedSeconds);
    else
        std::snprintf(engaged, sizeof(engaged), "never");
    char length[32];
    std::snprintf(length, sizeof(length), "%.2f s", report.seconds);

    std::string text;
    text += "length              " + std::string(length) + "\n";
    text += "input   peak        " + dbText(report.inputPeakDb) + " dBFS\n";
    text += "input   average     " + dbText(report.inputAverageDb) + " dBFS (RMS)\n";
    text += "output  peak        " + dbText(report.outputPeakDb) + " dBFS\n";
    text += "output  average     " + dbText(report.outputAverageDb) + " dBFS (RMS)\n";
    text += "reduction reached   " + dbText(report.reductionDb) + " dB\n";
    text += "leveling engaged    " + std::string(engaged) + "\n";
    return text;
}

std::string reportJson(const LevelReport& report)
{
    std::string text = "{\n";
    text += "  \"seconds\": " + jsonNumber(report.seconds) + ",\n";
    text += "  \"input\": { \"peak_dbfs\": " + jsonNumber(report.inputPeakDb) +
            ", \"average_dbfs\": " + jsonNumber(report.inputAverageDb) + " },\n";
    text += "  \"output\": { \"peak_dbfs\": " + jsonNumber(report.outputPeakDb) +
            ", \"average_dbfs\": " + jsonNumber(report.outputAverageDb) + " },\n";
    text += "  \"reduction_db\": " + jsonNumber(report.reductionDb) + ",\n";
    text += "  \"first_engaged_seconds\": " +
            (report.firstEngagedSeconds >= 0.0 ? jsonNumber(report.firstEngagedSeconds) : std::string("null")) + "\n";
    text += "}\n";
    return text;
}

} // namespace Render
