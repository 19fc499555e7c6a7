// SPDX-License-Identifier: ISC
#include "LevelMeter.hpp"

#include "plugin/QuietanLimits.hpp"

#include "plugin/QuietanRamps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Render {

namespace {

// The plug-in's pre-gain stage ramps to its gain over its first samples;
// before then the gain ratio says nothing about leveling.
constexpr uint64_t kPreGainRampFrames = uint64_t(PlugCore::kPreGainRampSamples);
// Windows whose input is quieter than this give no gain reading.
constexpr double kQuietestMeasuredDb = -80.0;
// A gain this far below 0 dB counts as leveling at work.
constexpr double kEngagedDb = -0.05;

} // namespace

std::string formatDb(double db)
{
    // Plus infinity and NaN also come out as "-inf", not only true silence.
    if (!std::isfinite(db))
        return "-inf";
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", db);
    return std::string(text) == "-0.00" ? "0.00" : text; // no sign on what rounds to nothing
}

// Takes an amplitude, not an energy, so callers pass the root of a mean square: 0.5 gives about
// -6.02. Zero, negative values and NaN all fail the comparison and give minus infinity.
double toDb(double linear)
{
    return linear > 0.0 ? 20.0 * std::log10(linear) : -HUGE_VAL;
}

// A window is a hundredth of a second in whole frames, 441 at 44.1 kHz. It is at least one frame,
// since add() could not advance with empty windows.
LevelMeter::LevelMeter(double sampleRate, double constantGainDb, bool keepWindows)
    : fSampleRate(sampleRate), fConstantGainDb(constantGainDb), fWindowFrames(std::max<uint64_t>(1, uint64_t(sampleRate / 100.0))),
      fKeepWindows(keepWindows)
{
}

namespace {

// The largest magnitude of each side over a piece, and whether every input
// sample is in range and every output sample finite. Maxima are exact in any
// order, so this loop takes four frames at a time.
struct PieceScan {
    // The peaks mean something only while clean is true; add() ignores them otherwise and measures
    // the piece again sample by sample.
    float inPeak = 0.0f, outPeak = 0.0f;
    bool clean = true;
};

PieceScan scan(const float* inLeft, const float* inRight, const float* outLeft, const float* outRight, size_t from,
               size_t to)
{
    constexpr float largest = float(PlugCore::kLargestSample);
    constexpr float finite = std::numeric_limits<float>::max();
    float inPeak = 0.0f, outPeak = 0.0f;
    bool clean = true;
    size_t i = from;
#if defined(__SSE2__)
    // "Not less or equal" holds for NaN too.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 inBound = _mm_set1_ps(largest), outBound = _mm_set1_ps(finite);
    __m128 inMax = _mm_setzero_ps(), outMax = _mm_setzero_ps(), bad = _mm_setzero_ps();
    // Only whole groups of four go through here; the scalar loop below takes the up to three
    // frames left, or the whole piece without SSE2.
    for (; i + 4 <= to; i += 4) {
        const __m128 a = _mm_and_ps(_mm_loadu_ps(inLeft + i), magnitude);
        const __m128 b = _mm_and_ps(_mm_loadu_ps(inRight + i), magnitude);
        const __m128 c = _mm_and_ps(_mm_loadu_ps(outLeft + i), magnitude);
        const __m128 d = _mm_and_ps(_mm_loadu_ps(outRight + i), magnitude);
        bad = _mm_or_ps(bad, _mm_or_ps(_mm_or_ps(_mm_cmpnle_ps(a, inBound), _mm_cmpnle_ps(b, inBound)),
                                       _mm_or_ps(_mm_cmpnle_ps(c, outBound), _mm_cmpnle_ps(d, outBound))));
        // A NaN may be lost or kept by these maxima, depending on operand order, which is why bad
        // is gathered separately.
        inMax = _mm_max_ps(inMax, _mm_max_ps(a, b));
        outMax = _mm_max_ps(outMax, _mm_max_ps(c, d));
    }
    alignas(16) float lanes[8];
    _mm_store_ps(lanes, inMax);
    _mm_store_ps(lanes + 4, outMax);
    for (int k = 0; k < 4; ++k) {
        inPeak = std::max(inPeak, lanes[k]);
        outPeak = std::max(outPeak, lanes[4 + k]);
    }
    // Each failed comparison sets all the bits of its lane, so one sign bit left in the mask means
    // a bad sample.
    clean = _mm_movemask_ps(bad) == 0;
#endif
    for (; i < to; ++i) {
        const float a = std::fabs(inLeft[i]), b = std::fabs(inRight[i]);
        const float c = std::fabs(outLeft[i]), d = std::fabs(outRight[i]);
        clean &= (a <= largest) & (b <= largest) & (c <= finite) & (d <= finite);
        inPeak = std::max({ inPeak, a, b });
        outPeak = std::max({ outPeak, c, d });
    }
    return { inPeak, outPeak, clean };
}

} // namespace

// Cuts the block where windows end, so that each piece belongs to one window; an unfinished window
// carries over to the next call. At 48 kHz a first block of 1024 frames makes pieces of 480, 480
// and 64, and the next call has 416 frames to go.
void LevelMeter::add(const float* inLeft, const float* inRight, const float* outLeft, const float* outRight,
                     size_t frames)
{
    // Mono is told by both pointers being the same; a bad sample is then counted once, though its
    // energy is still summed for both sides.
    const bool mono = inLeft == inRight;
    size_t i = 0;
    while (i < frames) {
        const size_t end = std::min<size_t>(frames, i + size_t(fWindowFrames - fWindowCount));
        const size_t start = i;
        double inPeak = fInputPeak, outPeak = fOutputPeak, windowIn = 0.0, windowOut = 0.0;
        const PieceScan piece = scan(inLeft, inRight, outLeft, outRight, start, end);
        if (piece.clean) {
            // The energies are sums in frame order, as below: the same bits.
            inPeak = std::max(inPeak, double(piece.inPeak));
            outPeak = std::max(outPeak, double(piece.outPeak));
            // This leaves i at end, so the checking loop below runs only for pieces that are not
            // clean.
            for (; i < end; ++i) {
                const double il = inLeft[i], ir = inRight[i], ol = outLeft[i], orr = outRight[i];
                windowIn += il * il + ir * ir;
                windowOut += ol * ol + orr * orr;
            }
        }
        for (; i < end; ++i) {
            // Non-finite samples, and those beyond any real signal, are
            // silence to the plug-in, and to the meter.
            double il = inLeft[i], ir = inRight[i], ol = outLeft[i], orr = outRight[i];
            // Written as a negated "less or equal" so that NaN, which fails every ordered
            // comparison, is caught too.
            if (!(std::fabs(il) <= PlugCore::kLargestSample && std::fabs(ir) <= PlugCore::kLargestSample)) {
                const bool badLeft = !(std::fabs(il) <= PlugCore::kLargestSample);
                const bool badRight = !(std::fabs(ir) <= PlugCore::kLargestSample);
                fNonFiniteInput += badLeft + (!mono && badRight);
                il = badLeft ? 0.0 : il;
                ir = badRight ? 0.0 : ir;
            }
            // One test covers both sides: two finite floats widened to double cannot overflow when
            // added, and infinities of opposite sign give NaN.
            if (!std::isfinite(ol + orr)) {
                fNonFiniteOutput += !std::isfinite(ol) + (!mono && !std::isfinite(orr));
                ol = std::isfinite(ol) ? ol : 0.0;
                orr = std::isfinite(orr) ? orr : 0.0;
            }
            inPeak = std::max({ inPeak, std::fabs(il), std::fabs(ir) });
            outPeak = std::max({ outPeak, std::fabs(ol), std::fabs(orr) });
            windowIn += il * il + ir * ir;
            windowOut += ol * ol + orr * orr;
        }
        fInputPeak = inPeak;
        fOutputPeak = outPeak;
        fWindowIn += windowIn;
        fWindowOut += windowOut;
        fInputEnergy += windowIn;
        fOutputEnergy += windowOut;
        // Both counts must move before the window closes, as closeWindow() finds the window's
        // start by subtracting one from the other.
        fFrames += end - start;
        fWindowCount += end - start;
        if (fWindowCount == fWindowFrames)
            closeWindow();
    }
}

void LevelMeter::addWritten(const float* interleaved, size_t frames, size_t channels)
{
    // Set even by an empty block; from then on finish() takes the output's peak and average from
    // the written samples.
    fWrittenFed = true;
    const size_t samples = frames * channels;
    float peak = float(fWrittenPeak);
    double energy = 0.0;
    for (size_t i = 0; i < samples; ++i) {
        const float x = std::isfinite(interleaved[i]) ? interleaved[i] : 0.0f;
        peak = std::max(peak, std::fabs(x));
        energy += double(x) * double(x);
    }
    fWrittenPeak = peak;
    fWrittenEnergy += energy;
    fWrittenSamples += samples;
}

void LevelMeter::closeWindow()
{
    // Nothing is pending when finish() comes right after a full window, or when no audio came; the
    // divisions below need a count above zero.
    if (fWindowCount == 0)
        return;
    // Two channels a frame, so a mono signal fed twice reads at its own level.
    const double count = 2.0 * double(fWindowCount);
    const double inputDb = toDb(std::sqrt(fWindowIn / count));
    const double outputDb = toDb(std::sqrt(fWindowOut / count));
    const uint64_t start = fFrames - fWindowCount;
    double reduction = 0.0;
    // Silent output is left out, or its minus infinity would stay as the deepest reduction. With
    // -20 dB in, -23 dB out and a constant gain of 3 dB the reduction is -6 dB; a gain above the
    // constant one reads as 0.
    if (start >= kPreGainRampFrames && inputDb > kQuietestMeasuredDb && fWindowOut > 0.0)
        reduction = std::min(0.0, outputDb - inputDb - fConstantGainDb);
    if (fKeepWindows)
        keepWindow(double(start) / fSampleRate, fWindowIn / count, fWindowOut / count, reduction);
    fDeepest = std::min(fDeepest, reduction);
    // The negative start value marks "not yet", so only the first window past the limit sets the
    // time.
    if (fFirstEngaged < 0.0 && reduction < kEngagedDb)
        fFirstEngaged = double(start) / fSampleRate;
    fWindowCount = 0;
    fWindowIn = fWindowOut = 0.0;
}

// Averages energies rather than decibels, so that merged points keep true mean levels; finish()
// converts them at the end.
void LevelMeter::keepWindow(double seconds, double inEnergy, double outEnergy, double reductionDb)
{
    if (fPoints.empty() || fPoints.back().windows == fWindowsPerPoint) {
        // A new point is due only once the last is full, so here all the points cover the same
        // number of windows. Window 4001 turns 4000 points of one window into 2000 of two, then
        // starts point 2001.
        if (fPoints.size() == kMaxPlotPoints) {
            // Full: every two points become one, and each covers twice the time.
            for (size_t j = 0; j < kMaxPlotPoints / 2; ++j) {
                const Point& a = fPoints[2 * j];
                const Point& b = fPoints[2 * j + 1];
                const double n = double(a.windows + b.windows);
                // Merging in place works because j never passes 2 * j, so no pair is overwritten
                // before it is read; for j = 0 the new point is built in full before it is
                // assigned.
                fPoints[j] = { a.seconds, (a.inEnergy * double(a.windows) + b.inEnergy * double(b.windows)) / n,
                               (a.outEnergy * double(a.windows) + b.outEnergy * double(b.windows)) / n,
                               std::min(a.reductionDb, b.reductionDb), a.windows + b.windows };
            }
            fPoints.resize(kMaxPlotPoints / 2);
            fWindowsPerPoint *= 2;
        }
        if (fPoints.empty() || fPoints.back().windows == fWindowsPerPoint) {
            fPoints.push_back({ seconds, inEnergy, outEnergy, reductionDb, 1 });
            return;
        }
    }
    Point& point = fPoints.back();
    const double n = double(point.windows);
    // A running mean: 0.2 over three windows and a new 0.6 give (0.6 + 0.6) / 4 = 0.3.
    point.inEnergy = (point.inEnergy * n + inEnergy) / (n + 1.0);
    point.outEnergy = (point.outEnergy * n + outEnergy) / (n + 1.0);
    // The deepest value is kept, not the mean, so a short dip still shows when a point covers many
    // windows.
    point.reductionDb = std::min(point.reductionDb, reductionDb);
    ++point.windows;
}

LevelReport LevelMeter::finish()
{
    // The last window is usually short; it must be closed before fDeepest, fFirstEngaged and the
    // points are read.
    closeWindow();
    // At least one frame, so that an empty input gives minus infinity rather than 0 / 0.
    const double samples = 2.0 * double(std::max<uint64_t>(fFrames, 1));
    LevelReport report;
    report.inputPeakDb = toDb(fInputPeak);
    report.outputPeakDb = toDb(fOutputPeak);
    report.inputAverageDb = toDb(std::sqrt(fInputEnergy / samples));
    report.outputAverageDb = toDb(std::sqrt(fOutputEnergy / samples));
    // Replaces only the output's two levels. The written samples are counted over all channels, so
    // their mean needs no factor of two.
    if (fWrittenFed) {
        report.outputPeakDb = toDb(fWrittenPeak);
        report.outputAverageDb = toDb(std::sqrt(fWrittenEnergy / double(std::max<uint64_t>(fWrittenSamples, 1))));
    }
    report.reductionDb = fDeepest;
    report.firstEngagedSeconds = fFirstEngaged;
    report.seconds = double(fFrames) / fSampleRate;
    report.nonFiniteInput = fNonFiniteInput;
    report.nonFiniteOutput = fNonFiniteOutput;
    for (const Point& p : fPoints)
        report.windows.push_back({ p.seconds, toDb(std::sqrt(p.inEnergy)), toDb(std::sqrt(p.outEnergy)), p.reductionDb });
    return report;
}

} // namespace Render
