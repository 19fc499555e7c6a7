// SPDX-License-Identifier: ISC
// The tool's loudness meter held to libebur128, the reference meter, on a
// table of signals at every rate, mono and stereo; its true peak where the
// oversampling differs held to sines oversampled 16 times; each vector
// variant of its loops held to the plain loops.
#include "render/Loudness.hpp"
#include "render/MeterLoops.hpp"
#include "render/Oversampler.hpp"
#include "support/LoopVariants.hpp"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace Render;

namespace {

const double kPi = std::acos(-1.0);
constexpr double kToleranceLu = 1e-4;

double fromDb(double db)
{
    return std::pow(10.0, db / 20.0);
}

// A signal of some seconds at a rate: each channel's sample at a time.
struct Signal {
    const char* name;
    double seconds;
    std::function<double(unsigned channel, double t, std::mt19937& random)> sample;
    // What EBU Tech 3341 and 3342 ask of a meter, in stereo (and dual mono):
    // the integrated loudness within 0.1 LU, the range within 1 LU.
    double lufs = NAN, rangeLu = NAN;
};

double sine(double hz, double t, double phase = 0.0)
{
    return std::sin(2.0 * kPi * hz * t + phase);
}

double noise(std::mt19937& random)
{
    return std::uniform_real_distribution<double>(-1.0, 1.0)(random);
}

// EBU Tech 3341 and 3342 cases, shortened, and what hides faults in them.
const std::vector<Signal>& signals()
{
    static const std::vector<Signal> table = {
        { "sine 1 kHz at -23 dBFS", 12.0, [](unsigned, double t, std::mt19937&) { return fromDb(-23) * sine(1000, t); },
          -23.0 },
        { "sine 1 kHz at -33 dBFS", 12.0, [](unsigned, double t, std::mt19937&) { return fromDb(-33) * sine(1000, t); },
          -33.0 },
        { "stepped -36, -23, -36 dBFS", 24.0,
          [](unsigned, double t, std::mt19937&) { return fromDb(t < 2 || t >= 22 ? -36 : -23) * sine(1000, t); }, -23.0 },
        { "range -20 and -30 dBFS", 16.0,
          [](unsigned, double t, std::mt19937&) { return fromDb(t < 8 ? -20 : -30) * sine(1000, t); }, NAN, 10.0 },
        { "asymmetric stereo", 9.0,
          [](unsigned c, double t, std::mt19937& r) {
              return c == 0 ? fromDb(-18) * sine(440, t) : fromDb(t < 5 ? -40 : -12) * (0.5 * noise(r) + 0.5 * sine(97, t));
          } },
        { "falling noise", 10.0,
          [](unsigned c, double t, std::mt19937& r) { return fromDb(-6 - 8 * t - 3 * c) * (noise(r) + 0.3 * sine(3000, t)); } },
        { "silence", 4.0, [](unsigned, double, std::mt19937&) { return 0.0; } },
        { "about the absolute gate", 8.0,
          [](unsigned, double t, std::mt19937&) { return fromDb(std::fmod(t, 2.0) < 1.0 ? -69.2 : -71.5) * sine(1000, t); } },
        { "about the relative gate", 10.0,
          [](unsigned, double t, std::mt19937&) {
              return fromDb(t < 3 ? -20 : std::fmod(t, 1.0) < 0.5 ? -29.3 : -31.2) * sine(1000, t);
          } },
        { "DC and a sine on it", 6.0, [](unsigned c, double t, std::mt19937&) { return 0.5 - 0.2 * c + (t > 3 ? 0.1 * sine(500, t) : 0.0); } },
        { "clicks", 5.0,
          [](unsigned c, double t, std::mt19937&) { return std::fmod(t + 0.0371 * c, 0.5) < 1e-4 ? 0.9 : 0.0; } },
        { "300 ms", 0.3, [](unsigned, double t, std::mt19937&) { return 0.3 * sine(1000, t); } },
        { "2.5 s", 2.5, [](unsigned c, double t, std::mt19937& r) { return (0.2 + 0.1 * c) * noise(r) * (t < 1 ? 1.0 : 0.3); } },
        { "inter-sample crests", 4.0,
          [](unsigned c, double t, std::mt19937&) { return 0.9 * sine(11025.0 - 2000.0 * c, t, kPi / 4); } },
    };
    return table;
}

std::vector<float> render(const Signal& s, unsigned rate, unsigned channels)
{
    std::mt19937 random(11);
    const size_t frames = size_t(s.seconds * rate);
    std::vector<float> out(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c)
            out[i * channels + c] = float(s.sample(c, double(i) / rate, random));
    }
    return out;
}

// Quieter than this, far under the absolute gate, a K-weighted signal is
// the filters' rounding (DC through the high-pass, a decay in silence):
// both meters read nothing there.
constexpr double kQuietestLufs = -100.0;

bool near(double a, double b, double tolerance)
{
    if (a < kQuietestLufs && b < kQuietestLufs)
        return true;
    if (std::isinf(a) || std::isinf(b) || std::isnan(a) || std::isnan(b))
        return a == b || (std::isnan(a) && std::isnan(b));
    return std::fabs(a - b) <= tolerance;
}

double dbOf(double linear)
{
    return linear > 0.0 ? 20.0 * std::log10(linear) : -HUGE_VAL;
}

// libebur128's figures, read where the tool's meter reads its own: after
// every 100 ms segment.
struct Reference {
    double integrated = 0.0, range = 0.0, samplePeak = 0.0, truePeak = 0.0;
    double maxMomentary = NAN, maxShortTerm = NAN;
    std::vector<double> momentary, shortTerm; // at the end of each segment
};

Reference measureReference(const std::vector<float>& samples, unsigned rate, unsigned channels, bool singleMono)
{
    ebur128_state* st = ebur128_init(channels, rate,
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_S | EBUR128_MODE_SAMPLE_PEAK |
                                         EBUR128_MODE_TRUE_PEAK);
    if (channels == 1)
        ebur128_set_channel(st, 0, singleMono ? EBUR128_CENTER : EBUR128_DUAL_MONO);
    const size_t segment = (rate + 5) / 10, frames = samples.size() / channels;
    Reference ref;
    size_t at = 0;
    for (size_t k = 1; at < frames; ++k) {
        const size_t n = std::min(segment, frames - at);
        ebur128_add_frames_float(st, samples.data() + at * channels, n);
        at += n;
        if (n < segment)
            break;
        double m = 0.0, s = 0.0;
        ebur128_loudness_momentary(st, &m);
        ebur128_loudness_shortterm(st, &s);
        ref.momentary.push_back(m);
        ref.shortTerm.push_back(s);
        if (k >= 4)
            ref.maxMomentary = std::isnan(ref.maxMomentary) ? m : std::max(ref.maxMomentary, m);
        if (k >= 30)
            ref.maxShortTerm = std::isnan(ref.maxShortTerm) ? s : std::max(ref.maxShortTerm, s);
    }
    ebur128_loudness_global(st, &ref.integrated);
    if (ebur128_loudness_range(st, &ref.range) != EBUR128_SUCCESS)
        ref.range = 0.0;
    for (unsigned c = 0; c < channels; ++c) {
        double peak = 0.0;
        ebur128_sample_peak(st, c, &peak);
        ref.samplePeak = std::max(ref.samplePeak, peak);
        ebur128_true_peak(st, c, &peak);
        ref.truePeak = std::max(ref.truePeak, peak);
    }
    ebur128_destroy(&st);
    return ref;
}

constexpr unsigned kEveryPart = kIntegrated | kRange | kSamplePeak | kTruePeak | kCurve | kMaxima;

// Pieces of uneven lengths, across the segments' ends.
void addInPieces(LoudnessMeter& meter, const std::vector<float>& samples, unsigned channels)
{
    const size_t pieces[] = { 1, 4800, 7001, 3, 13107, 65536, 999 };
    const size_t frames = samples.size() / channels;
    for (size_t at = 0, i = 0; at < frames; ++i) {
        const size_t n = std::min(pieces[i % 7], frames - at);
        meter.add(samples.data() + at * channels, n);
        at += n;
    }
}

class MeterBesideReference : public testing::TestWithParam<unsigned>
{
};

// Every figure within 1e-4 LU and dB of libebur128's; the true peak where
// both oversample alike, from 44.1 kHz to 192 kHz (below, the tool's meter
// oversamples more; from 192 kHz libebur128 does not at all).
TEST_P(MeterBesideReference, EveryFigureAgrees)
{
    const unsigned rate = GetParam();
    const bool samePeakMethod = rate >= 44100 && rate < 192000;
    struct Layout {
        unsigned channels;
        bool singleMono;
    };
    for (const Layout layout : { Layout{ 2, false }, Layout{ 1, false }, Layout{ 1, true } }) {
        for (const Signal& s : signals()) {
            SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(rate) + " Hz, " +
                         (layout.channels == 2 ? "stereo" : layout.singleMono ? "single mono" : "dual mono"));
            const std::vector<float> samples = render(s, rate, layout.channels);
            const Reference ref = measureReference(samples, rate, layout.channels, layout.singleMono);
            LoudnessMeter meter(layout.channels, rate, kEveryPart, layout.singleMono);
            addInPieces(meter, samples, layout.channels);
            EXPECT_PRED3(near, meter.integratedLufs(), ref.integrated, kToleranceLu);
            // Mono as one channel reads 3 LU under the same signal on both
            // loudspeakers. Below 44.1 kHz the K-weighting's shelf, near the
            // top of the band, no longer gives 1 kHz its 48 kHz weight.
            const double asHeard = layout.singleMono ? -10.0 * std::log10(2.0) : 0.0;
            if (!std::isnan(s.lufs) && rate >= 44100) {
                EXPECT_NEAR(meter.integratedLufs(), s.lufs + asHeard, 0.1);
            }
            if (!std::isnan(s.rangeLu)) {
                EXPECT_NEAR(meter.rangeLu(), s.rangeLu, 1.0);
            }
            EXPECT_PRED3(near, meter.rangeLu(), ref.range, kToleranceLu);
            EXPECT_PRED3(near, dbOf(meter.samplePeak()), dbOf(ref.samplePeak), kToleranceLu);
            EXPECT_PRED3(near, meter.maxMomentaryLufs(), ref.maxMomentary, kToleranceLu);
            EXPECT_PRED3(near, meter.maxShortTermLufs(), ref.maxShortTerm, kToleranceLu);
            if (samePeakMethod)
                EXPECT_PRED3(near, dbOf(meter.truePeak()), dbOf(ref.truePeak), kToleranceLu);
            else
                EXPECT_GE(meter.truePeak(), meter.samplePeak());
            // The curve: a point every 100 ms here, each at the end of its segment.
            const size_t segment = (rate + 5) / 10;
            ASSERT_EQ(meter.curve().size(), ref.momentary.size());
            for (size_t i = 0; i < ref.momentary.size(); ++i) {
                const LoudnessPoint& p = meter.curve()[i];
                ASSERT_DOUBLE_EQ(p.seconds, double((i + 1) * segment) / rate);
                ASSERT_PRED3(near, p.momentaryLufs, ref.momentary[i], kToleranceLu) << i;
                ASSERT_PRED3(near, p.shortTermLufs, ref.shortTerm[i], kToleranceLu) << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, MeterBesideReference,
                         testing::Values(8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u, 88200u, 96000u, 176400u,
                                         192000u, 384000u),
                         [](const testing::TestParamInfo<unsigned>& info) { return std::to_string(info.param); });

} // namespace

namespace {

// The true peak of a full-scale sine over 50 ms of its steady state (after
// the interpolator's first taps), read by the meter's oversampler and by a
// 16 times finer grid on the sine itself, in dB.
struct SineReading {
    double meterDb, referenceDb;
};

SineReading readSine(double rate, double hz, double phase)
{
    const Oversampler o = oversamplerFor(rate);
    const size_t lead = o.taps - 1, frames = lead + size_t(0.05 * rate);
    std::vector<double> x(frames);
    for (size_t i = 0; i < frames; ++i)
        x[i] = std::sin(2.0 * kPi * hz * double(i) / rate + phase);
    double peak = 0.0;
    for (size_t i = lead; i < frames; ++i)
        peak = std::max(peak, std::fabs(x[i]));
    peak = plainMeterLoops().interpolatedPeak(o, x.data() + lead, frames - lead, peak);
    double reference = 0.0;
    for (size_t k = 16 * lead; k < 16 * frames; ++k)
        reference = std::max(reference, std::fabs(std::sin(2.0 * kPi * hz * double(k) / (16.0 * rate) + phase)));
    return { dbOf(peak), dbOf(reference) };
}

} // namespace

// Where the tool's meter oversamples otherwise than libebur128 (below 44.1
// kHz and from 192 kHz), its true peak of a full-scale sine at any
// frequency it passes (up to 20 kHz, and up to the same part of the rate as
// 20 kHz is of 48 kHz) and any phase falls no further under a 16x
// oversampled reading than the 4x reading at 48 kHz does for the same sine,
// and never reads more than 0.05 dB above it.
TEST(TruePeak, SinesAtOtherRatesReadAsWellAs4xAt48k)
{
    const double phases = 7;
    for (const double rate : { 8000.0, 11025.0, 16000.0, 22050.0, 24000.0, 32000.0, 192000.0, 384000.0 }) {
        const double top = std::min(20000.0, rate * 20000.0 / 48000.0);
        double worstUnder = -HUGE_VAL, worstOver = -HUGE_VAL, worstUnder48 = -HUGE_VAL;
        for (double hz = 100.0; hz <= top; hz *= 1.07) {
            double under = -HUGE_VAL, under48 = -HUGE_VAL;
            for (int p = 0; p < phases; ++p) {
                const double phase = 2.0 * kPi * p / phases;
                const SineReading here = readSine(rate, hz, phase), at48 = readSine(48000.0, hz, phase);
                under = std::max(under, here.referenceDb - here.meterDb);
                under48 = std::max(under48, at48.referenceDb - at48.meterDb);
                worstOver = std::max(worstOver, here.meterDb - here.referenceDb);
            }
            EXPECT_LE(under, std::max(under48, 0.0) + 0.001) << rate << " Hz, a sine at " << hz << " Hz";
            worstUnder = std::max(worstUnder, under);
            worstUnder48 = std::max(worstUnder48, under48);
        }
        std::printf("%g Hz: %ux, worst under %.4f dB (48 kHz: %.4f), worst over %.4f dB\n", rate,
                    oversamplingFactor(rate), worstUnder, worstUnder48, worstOver);
        EXPECT_LE(worstOver, 0.05) << rate;
    }
}

namespace {

struct Variant {
    const MeterLoops* loops;
    double tolerance; // relative; 0 for the same bits
};

// Each vector variant the processor runs: SSE2 keeps the plain loops'
// operations in their order, AVX2 fuses multiply-adds (one rounding where
// the plain loops have two).
std::vector<Variant> variants()
{
    std::vector<Variant> found;
    if (sse2MeterLoops() != nullptr)
        found.push_back({ sse2MeterLoops(), 0.0 });
    if (avx2MeterLoops() != nullptr)
        found.push_back({ avx2MeterLoops(), 1e-12 });
    return found;
}

bool within(double a, double b, double tolerance)
{
    if (tolerance == 0.0)
        return std::memcmp(&a, &b, sizeof a) == 0;
    return std::fabs(a - b) <= tolerance * std::max(std::fabs(a), std::fabs(b));
}

bool withinLu(double a, double b, double tolerance)
{
    if (tolerance == 0.0)
        return std::memcmp(&a, &b, sizeof a) == 0;
    return std::fabs(a - b) <= tolerance;
}

} // namespace

// Each variant's loops give the plain loops' energies, peaks and filter
// states, for one and two channels, over pieces of every length a vector
// loop splits unevenly.
TEST(MeterLoops, VariantsGiveThePlainLoopsFigures)
{
    const std::vector<float> stereo = render(signals()[4], 44100, 2), mono = render(signals()[5], 44100, 1);
    for (const Variant& variant : variants()) {
        SCOPED_TRACE(variant.loops->name);
        for (const unsigned channels : { 1u, 2u }) {
            const std::vector<float>& samples = channels == 2 ? stereo : mono;
            const KWeighting k = kWeightingFor(44100.0);
            KWeightingState plainState[2], state[2];
            double plainEnergy[2] = { 0, 0 }, energy[2] = { 0, 0 }, plainPeak[2] = { 0, 0 }, peak[2] = { 0, 0 };
            for (size_t at = 0, n = 1; at + n <= samples.size() / channels; at += n, n = n % 37 + 1) {
                plainMeterLoops().weigh(k, plainState, samples.data() + at * channels, n, channels, plainEnergy, plainPeak);
                variant.loops->weigh(k, state, samples.data() + at * channels, n, channels, energy, peak);
            }
            for (unsigned c = 0; c < channels; ++c) {
                EXPECT_PRED3(within, energy[c], plainEnergy[c], variant.tolerance) << channels;
                EXPECT_PRED3(within, peak[c], plainPeak[c], 0.0) << channels;
                for (int j = 0; j < 4; ++j)
                    EXPECT_PRED3(within, state[c].v[j], plainState[c].v[j], variant.tolerance * 1e3) << channels;
            }
        }
        // Every oversampler, every count a vector loop splits unevenly.
        for (const double rate : { 8000.0, 22050.0, 44100.0, 96000.0, 192000.0 }) {
            const Oversampler o = oversamplerFor(rate);
            std::vector<double> x(o.taps - 1 + 300);
            std::mt19937 random(3);
            for (double& v : x)
                v = noise(random);
            for (size_t count = 1; count < 300; count += 13) {
                const double* const at = x.data() + o.taps - 1;
                EXPECT_PRED3(within, variant.loops->interpolatedPeak(o, at, count, 0.0),
                             plainMeterLoops().interpolatedPeak(o, at, count, 0.0), variant.tolerance)
                    << rate << " Hz, " << count;
            }
            // The peak at a piece's first sample, its middle and its last,
            // for every count up to several vector widths: no lane is left out.
            for (size_t count = 1; count <= 40; ++count) {
                for (const size_t where : { size_t(0), count / 2, count - 1 }) {
                    std::vector<double> spiked = x;
                    spiked[o.taps - 1 + where] = 4.0;
                    const double* const at = spiked.data() + o.taps - 1;
                    EXPECT_PRED3(within, variant.loops->interpolatedPeak(o, at, count, 0.0),
                                 plainMeterLoops().interpolatedPeak(o, at, count, 0.0), variant.tolerance)
                        << rate << " Hz, " << count << " samples, the peak at " << where;
                }
            }
        }
    }
}

// The whole meter on each variant gives the plain loops' figures.
TEST(MeterLoops, MeterOnEachVariantGivesThePlainFigures)
{
    for (const Variant& variant : variants()) {
        for (const unsigned channels : { 1u, 2u }) {
            for (const Signal& s : { signals()[2], signals()[4], signals()[13] }) {
                SCOPED_TRACE(std::string(variant.loops->name) + ", " + s.name + ", " + std::to_string(channels));
                const std::vector<float> samples = render(s, 48000, channels);
                LoudnessMeter plain(channels, 48000, kEveryPart, false, plainMeterLoops());
                LoudnessMeter vector(channels, 48000, kEveryPart, false, *variant.loops);
                addInPieces(plain, samples, channels);
                addInPieces(vector, samples, channels);
                // Loudness is a logarithm: a relative error of the energy is
                // about 4.3 times it in LU, whatever the level.
                const double lu = variant.tolerance * 10.0;
                EXPECT_PRED3(withinLu, vector.integratedLufs(), plain.integratedLufs(), lu);
                EXPECT_PRED3(withinLu, vector.rangeLu(), plain.rangeLu(), lu);
                EXPECT_PRED3(withinLu, vector.maxMomentaryLufs(), plain.maxMomentaryLufs(), lu);
                EXPECT_PRED3(withinLu, vector.maxShortTermLufs(), plain.maxShortTermLufs(), lu);
                EXPECT_PRED3(within, vector.samplePeak(), plain.samplePeak(), 0.0);
                EXPECT_PRED3(within, vector.truePeak(), plain.truePeak(), variant.tolerance);
            }
        }
    }
}

// The process's choice is the widest variant the processor runs.
TEST(MeterLoops, ChoosesTheWidestVariant)
{
    const MeterLoops* const widest = avx2MeterLoops() != nullptr ? avx2MeterLoops() : sse2MeterLoops();
    if (std::getenv("QUIETAN_LOOPS") != nullptr || std::getenv("QUIETAN_WITHHOLD_CPU") != nullptr)
        GTEST_SKIP() << "QUIETAN_LOOPS or QUIETAN_WITHHOLD_CPU narrows the choice";
    EXPECT_EQ(&meterLoops(), widest != nullptr ? widest : &plainMeterLoops());
}

// The variant the meter takes under QUIETAN_LOOPS and QUIETAN_WITHHOLD_CPU,
// as the plug-in's switch is asked: AVX2 where the variant asked for (or,
// unasked, the widest the processor runs) is AVX2 or wider, SSE2 below it.
// Worked out here from the processor and the environment alone; ctest runs
// it once a variant (tests/CMakeLists.txt), so that a choice which falls to a
// narrower variant than the one named shows.
TEST(MeterLoops, TheVariantAskedForIsTheOneMetering)
{
    const char* const names[] = { "sse2", "avx2", "avx512" };
    int widest = 0;
    for (int v = 0; v < 3; ++v) {
        if (processorRuns(names[v]))
            widest = v;
    }
    int asked = widest;
    if (const char* const name = requestedLoops()) {
        for (int v = 0; v < 3; ++v) {
            if (std::strcmp(name, names[v]) == 0 && !processorRuns(name))
                GTEST_SKIP() << "QUIETAN_LOOPS=" << name << ": this processor does not run that variant";
            if (std::strcmp(name, names[v]) == 0)
                asked = v;
        }
    }
    const int taken = std::min(asked, widest);
    const MeterLoops* expected = sse2MeterLoops() != nullptr ? sse2MeterLoops() : &plainMeterLoops();
    if (taken >= 1 && avx2MeterLoops() != nullptr)
        expected = avx2MeterLoops();
    EXPECT_STREQ(meterLoops().name, expected->name)
        << "QUIETAN_LOOPS=" << (requestedLoops() != nullptr ? requestedLoops() : "(unset)");
    EXPECT_EQ(&meterLoops(), expected);
}
