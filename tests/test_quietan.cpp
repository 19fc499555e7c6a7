// SPDX-License-Identifier: ISC
#include "plugcore/PluginFacade.hpp"
#include "plugin/LoopVariant.hpp"
#include "plugin/Quietan.hpp"
#include "support/LevelerModel.hpp"
#include "support/LogCapture.hpp"
#include "support/LoopVariants.hpp"
#include "support/Signals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif
#include <limits>
#include <memory>

using PlugCore::Quietan;

namespace {

// Runs the leveler on synthetic signals and compares its output, envelope, reduction and gains
// with computed values, with a second instance or with LevelerModel. The constructor takes the
// sample rate and buffer size from the pending globals, so makeQuietan sets them first, and the
// tests that go through the facade do so themselves. runBlocks then feeds a signal to run piece by
// piece. State carries over between blocks and calls, so the order of parameter changes and runs
// decides what a test measures. While listening, the peak and the envelope are held against their
// thresholds, and the deeper reduction reached is kept until something clears it.
std::unique_ptr<Quietan> makeQuietan(double sampleRate = 44100.0, uint32_t bufferSize = 256)
{
    PlugCore::gPendingBufferSize = bufferSize;
    PlugCore::gPendingSampleRate = sampleRate;
    return std::make_unique<Quietan>();
}

// Input is left untouched and the output is returned in a new buffer. Many tests ignore the result
// and call this only to bring the instance into a certain state.
StereoBuffer runBlocks(Quietan& q, const StereoBuffer& in, size_t blockSize)
{
    return processInBlocks(in, blockSize, [&](const float** i, float** o, uint32_t n) { q.run(i, o, n); });
}

// Initialised at program start, so the requested loop variant is checked ahead of the tests; the
// last test asserts the result.
[[maybe_unused]] const bool kLoopsRunHere = exitUnlessTheRequestedLoopsRun();

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

} // namespace

TEST(Quietan, DescribesItselfThroughTheFacade)
{
    PlugCore::gPendingBufferSize = 512;
    PlugCore::gPendingSampleRate = 44100.0;
    StderrCapture log;
    const PlugCore::PluginFacade facade;
    // Construction with valid settings must not report anything, so the whole log has to be empty.
    EXPECT_EQ(log.take(), "");

    EXPECT_STREQ(facade.name(), "Quietan");
    EXPECT_STREQ(facade.maker(), "Korvane");
    EXPECT_STREQ(facade.license(), "GPL");
    EXPECT_STREQ(facade.homePage(), "");
    EXPECT_EQ(facade.version(), 258u);
    EXPECT_STREQ(facade.description(),
                 "Automatically level down audio signals according to peak and rms threshold. Use on chains or master chain.");

    const char* const names[] = { "Audio Input 1", "Audio Input 2", "Audio Output 1", "Audio Output 2" };
    const char* const symbols[] = { "audio_in_1", "audio_in_2", "audio_out_1", "audio_out_2" };
    // p walks the inputs and then the outputs: p = 3 becomes audioPort(false, 1), the second
    // output.
    for (uint32_t p = 0; p < 4; ++p) {
        const PlugCore::AudioPortInfo& port = facade.audioPort(p < 2, p % 2);
        EXPECT_EQ(port.name, names[p]);
        EXPECT_EQ(port.symbol, symbols[p]);
        EXPECT_EQ(port.groupId, PlugCore::kPortGroupNone);
        EXPECT_EQ(port.hints, 0u);
    }

    struct Expected {
        const char* name;
        const char* symbol;
        const char* unit;
        float def, min, max;
        uint32_t hints;
    };
    // The rows are in index order, which other tests rely on when they use plain numbers: 0 is
    // PreGain, 1 the peak threshold, 2 the RMS threshold and 3 Listen.
    const Expected expected[] = {
        { "PreGain", "pregain", "dB", 0.0f, -60.0f, 12.0f, 0 },
        { "Threshold Peak", "threshold_peak", "dB", 0.0f, -60.0f, 0.0f, 0 },
        { "Threshold RMS", "threshold_rms", "dB", -12.0f, -60.0f, 0.0f, 0 },
        { "Listen", "listen", "", 1.0f, 0.0f, 1.0f, PlugCore::kParamBoolean },
    };
    ASSERT_EQ(facade.parameterCount(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(facade.parameterName(i), expected[i].name);
        EXPECT_EQ(facade.parameterSymbol(i), expected[i].symbol);
        EXPECT_EQ(facade.parameterUnit(i), expected[i].unit);
        EXPECT_EQ(facade.parameterRange(i).defaultValue, expected[i].def);
        EXPECT_EQ(facade.parameterRange(i).minimum, expected[i].min);
        EXPECT_EQ(facade.parameterRange(i).maximum, expected[i].max);
        EXPECT_EQ(facade.parameterHints(i), expected[i].hints);
        EXPECT_EQ(facade.parameterGroupId(i), 0u);
        EXPECT_EQ(facade.parameterShortName(i), "");
        EXPECT_EQ(facade.parameterDescription(i), "");
        EXPECT_EQ(facade.parameterDesignation(i), PlugCore::kDesignationNone);
        EXPECT_EQ(facade.parameterMidiController(i), 0);
        EXPECT_EQ(facade.parameterEnumeration(i).count, 0);
    }

    // All four parameters name group 0 and the audio ports name none, so the table has a single
    // entry.
    ASSERT_EQ(facade.portGroupCount(), 1u);
    EXPECT_EQ(facade.portGroupByIndex(0).groupId, 0u);
    EXPECT_EQ(facade.portGroupByIndex(0).name, "Leveler");
    EXPECT_EQ(facade.portGroupByIndex(0).symbol, "leveler");
    EXPECT_EQ(facade.portGroupSymbolForId(0), "leveler");

    ASSERT_EQ(facade.programCount(), 2u);
    EXPECT_EQ(facade.programName(0), "Init");
    EXPECT_EQ(facade.programName(1), "Tuned");

    EXPECT_EQ(facade.data()->bufferSize, 512u);
    EXPECT_EQ(facade.data()->sampleRate, 44100.0);
}

TEST(Quietan, SetsAndReadsBackThroughTheFacade)
{
    PlugCore::gPendingBufferSize = 256;
    PlugCore::gPendingSampleRate = 48000.0;
    PlugCore::PluginFacade facade;
    facade.applyProgram(Quietan::kProgramTuned);
    const float tuned[] = { 6.0f, -4.0f, -18.0f, 1.0f };
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(facade.parameterValue(i), tuned[i]) << i;
    // These follow the program so that they overwrite what it set; the reads below must show the
    // later values.
    facade.applyParameterValue(Quietan::kThresholdRms, -30.0f);
    facade.applyParameterValue(Quietan::kListen, 0.0f);
    EXPECT_EQ(facade.parameterValue(2), -30.0f);
    EXPECT_EQ(facade.parameterValue(3), 0.0f);

    StderrCapture log;
    // Index 4 is the first past the end. The facade reports both calls, whereas the plug-in asked
    // directly answers 0 for that index.
    EXPECT_EQ(facade.parameterValue(4), 0.0f);
    facade.applyParameterValue(4, 1.0f);
    EXPECT_EQ(countOccurrences(log.take(), assertionLinePrefix("fData != nullptr && index < fData->parameterCount")), 2);
}

TEST(Quietan, ParametersReadBackInTheirUnits)
{
    auto q = makeQuietan();
    EXPECT_EQ(q->parameterValue(0), 0.0f);
    EXPECT_EQ(q->parameterValue(1), 0.0f);
    EXPECT_EQ(q->parameterValue(2), -12.0f);
    EXPECT_EQ(q->parameterValue(3), 1.0f);
    EXPECT_EQ(q->parameterValue(4), 0.0f);

    // The gain stage works with a linear factor, about 1.995 for 6 dB, yet the decibel value must
    // read back exactly, also for a fraction such as -0.5.
    const float preGains[] = { -60.0f, 12.0f, 0.0f, 6.0f, -0.5f };
    for (float db : preGains) {
        q->applyParameterValue(Quietan::kPreGain, db);
        EXPECT_EQ(q->parameterValue(0), db) << db;
    }
    // Values are not clamped to the ranges.
    q->applyParameterValue(Quietan::kThresholdPeak, 3.0f);
    EXPECT_EQ(q->parameterValue(1), 3.0f);
    q->applyParameterValue(Quietan::kThresholdRms, -100.0f);
    EXPECT_EQ(q->parameterValue(2), -100.0f);
}

TEST(Quietan, WhatResetsTheReduction)
{
    auto q = makeQuietan();
    const StereoBuffer loud = sine(44100, 1000.0, 1.0, 44100.0);
    // Setting the threshold clears the reduction left by the previous row, and one second of a
    // full-scale sine builds it up again. A failing ASSERT_LT leaves only this lambda, not the
    // test.
    const auto deepen = [&] {
        q->applyParameterValue(Quietan::kThresholdRms, -12.0f);
        runBlocks(*q, loud, 256);
        ASSERT_LT(q->reductionDb(), -1.0);
    };

    struct Case {
        const char* what;
        uint32_t index;
        float value;
        bool clears;
        bool listening;
    };
    // Thresholds clear the reduction even when the value is unchanged, and so does switching
    // Listen on while it is on. PreGain, switching Listen off and an unknown index keep it.
    const Case cases[] = {
        { "pregain", Quietan::kPreGain, 3.0f, false, true },
        { "peak threshold", Quietan::kThresholdPeak, 0.0f, true, true },
        { "rms threshold, same value", Quietan::kThresholdRms, -12.0f, true, true },
        { "listen exactly 0.5 switches off", Quietan::kListen, 0.5f, false, false },
        { "listen just above 0.5", Quietan::kListen, 0.5001f, true, true },
        { "listen on while on", Quietan::kListen, 1.0f, true, true },
        { "unknown parameter", 4, 1.0f, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The row with exactly 0.5 leaves listening off, and then deepen would measure nothing, so
        // it is switched on for every row.
        q->applyParameterValue(Quietan::kListen, 1.0f);
        deepen();
        const double before = q->reductionDb();
        q->applyParameterValue(c.index, c.value);
        // No audio runs between the two readings, so a kept reduction must be equal to the last
        // bit.
        EXPECT_EQ(q->reductionDb(), c.clears ? 0.0 : before);
        EXPECT_EQ(q->listening(), c.listening);
    }
}

TEST(Quietan, NonFiniteParameterValuesChangeNothing)
{
    auto q = makeQuietan();
    q->applyParameterValue(Quietan::kPreGain, 6.0f);
    runBlocks(*q, sine(44100, 1000.0, 1.0, 44100.0), 256);
    const double reduction = q->reductionDb();
    ASSERT_LT(reduction, 0.0);

    for (float bad : { kNaN, kInf, -kInf }) {
        // Setting a threshold or switching Listen on normally clears the reduction. That it stays
        // shows the bad value is refused before it has any effect.
        for (uint32_t index = 0; index < 4; ++index) {
            q->applyParameterValue(index, bad);
            EXPECT_EQ(q->reductionDb(), reduction);
        }
        EXPECT_EQ(q->parameterValue(0), 6.0f);
        EXPECT_EQ(q->parameterValue(1), 0.0f);
        EXPECT_EQ(q->parameterValue(2), -12.0f);
        EXPECT_EQ(q->parameterValue(3), 1.0f);
    }
}

// Hosts do not all clamp to the declared range. A PreGain whose linear gain
// would not fit a float changes nothing, as a non-finite value does; values
// far outside the range but within it still apply, unclamped.
TEST(Quietan, AnInstanceRecoversFromAnyPreGain)
{
    // Six seconds: long enough for the envelope to forget where it started.
    StereoBuffer signal = sine(6 * 44100, 1000.0, 0.9, 44100.0);
    // The channels get different levels, so the two outputs are distinct signals.
    for (size_t i = 0; i < signal.frames(); ++i)
        signal.right[i] *= 0.3f;
    auto fresh = makeQuietan();
    runBlocks(*fresh, signal, 256);
    ASSERT_LT(fresh->reductionDb(), -1.0);

    // All five are refused. 771 dB is a factor of about 3.5e38, just above the largest float of
    // about 3.4e38. 700 dB is 1e35, which fits by itself but leaves too little room for samples;
    // the limit lies between 660 and 700.
    for (float preGain : { 1000.0f, 1e30f, 7000.0f, 771.0f, 700.0f }) {
        SCOPED_TRACE(preGain);
        // control lives the same life with the bad value left out.
        auto q = makeQuietan();
        auto control = makeQuietan();
        for (Quietan* each : { q.get(), control.get() })
            runBlocks(*each, signal, 256);
        q->applyParameterValue(Quietan::kPreGain, preGain);
        EXPECT_EQ(q->parameterValue(Quietan::kPreGain), 0.0f) << "the value changed nothing";
        StereoBuffer outputs[2];
        // Both instances get the same signal and the same later settings, so the refused value is
        // the only difference between them.
        for (Quietan* each : { q.get(), control.get() }) {
            const StereoBuffer block = runBlocks(*each, StereoBuffer(signal), 256);
            each->applyParameterValue(Quietan::kPreGain, 0.0f);
            each->applyParameterValue(Quietan::kListen, 0.0f);
            each->applyParameterValue(Quietan::kListen, 1.0f);
            const StereoBuffer after = runBlocks(*each, signal, 256);
            for (const StereoBuffer& b : { block, after }) {
                for (size_t i = 0; i < b.frames(); ++i)
                    ASSERT_TRUE(std::isfinite(b.left[i]) && std::isfinite(b.right[i])) << i;
            }
            outputs[each == q.get() ? 0 : 1] = after;
        }
        // Exact equality shows that the refused value left no trace in ramps, envelope or gain.
        EXPECT_EQ(outputs[0].left, outputs[1].left);
        EXPECT_EQ(outputs[0].right, outputs[1].right);
        // The histories differ here, so only closeness can be asked. Six seconds are 20 time
        // constants of 300 ms, which shrinks the influence of the start to about 2e-9.
        EXPECT_NEAR(q->reductionDb(), fresh->reductionDb(), 1e-4);
    }
    // Just inside the range in which every sample taken still fits a float
    // the value applies, unclamped.
    auto q = makeQuietan();
    // 660 dB is a factor of 1e33. The tolerance allows for rounding on the way back to decibels.
    q->applyParameterValue(Quietan::kPreGain, 660.0f);
    EXPECT_NEAR(q->parameterValue(Quietan::kPreGain), 660.0f, 1e-3);
}

#if defined(__SSE__) || defined(__x86_64__)
// The floating-point guard, shown by what it does rather than by a timing:
// run flushes the decaying envelope to exactly 0 instead of leaving it in
// the subnormal range, and hands the caller back its own mode.
TEST(Quietan, RunFlushesSubnormalsAndRestoresTheCallersMode)
{
    // The control bits; the low six are sticky exception flags that any inexact result sets.
    const auto mode = [] { return _mm_getcsr() & ~0x3Fu; };
    const unsigned callers = _mm_getcsr();
    const unsigned plain = callers & ~0x8040u & ~0x3Fu; // no flush-to-zero, no denormals-are-zero
    // Flushing is switched off for the caller first; otherwise an envelope of 0 could be due to
    // the caller's mode and not to run.
    _mm_setcsr(plain);
    // At 1 kHz the envelope falls through the whole double range in about 0.2 M samples.
    auto q = makeQuietan(1000.0);
    runBlocks(*q, sine(500, 50.0, 1.0, 1000.0), 64);
    ASSERT_GT(q->envelopeLevel(), 0.1);
    EXPECT_EQ(mode(), plain) << "run changed the caller's floating-point mode";
    const StereoBuffer silence(4096);
    // 80 blocks are 327,680 frames. At 1 kHz the envelope has a time constant of 300 samples and
    // needs about 708 of them, some 212,000 samples, to leave the normal range. Without flushing,
    // a tiny subnormal times 0.9967 rounds back to itself and would never reach 0.
    for (int i = 0; i < 80; ++i)
        runBlocks(*q, silence, 4096);
    const double envelope = q->envelopeLevel();
    EXPECT_EQ(mode(), plain) << "run changed the caller's floating-point mode";
    // The caller's mode is put back before the result is judged, so later tests do not inherit the
    // changed one.
    _mm_setcsr(callers);
    EXPECT_EQ(envelope, 0.0) << "the envelope stopped at a subnormal " << envelope;
}
#endif

TEST(Quietan, SettingPreGainTwiceLeavesTheRampRunning)
{
    auto q = makeQuietan();
    q->applyParameterValue(Quietan::kPreGain, 6.0f);
    runBlocks(*q, StereoBuffer(300), 300);
    // A copy, not a reference, so it keeps the increment from before the second setting.
    const KV::DSP::GainRamp before = q->preGainStage().fLeft;
    // The ramp lasts 1000 samples and 300 have run. Restarting it on an equal value would put the
    // counter back and change the slope.
    EXPECT_EQ(before.fRemaining, 700);
    q->applyParameterValue(Quietan::kPreGain, 6.0f);
    EXPECT_EQ(q->preGainStage().fLeft.fRemaining, 700);
    EXPECT_EQ(q->preGainStage().fLeft.fIncrement, before.fIncrement);
}

TEST(Quietan, ProgramsSetAllFourParameters)
{
    auto q = makeQuietan();
    q->applyProgram(Quietan::kProgramInit);
    EXPECT_EQ(q->parameterValue(0), 0.0f);
    EXPECT_EQ(q->parameterValue(1), 0.0f);
    EXPECT_EQ(q->parameterValue(2), 0.0f); // not the parameter default of -12
    EXPECT_EQ(q->parameterValue(3), 1.0f);

    // Listen is switched off first, so that reading 1 afterwards proves the program sets it too.
    q->applyParameterValue(Quietan::kListen, 0.0f);
    q->applyProgram(Quietan::kProgramTuned);
    EXPECT_EQ(q->parameterValue(0), 6.0f);
    EXPECT_EQ(q->parameterValue(1), -4.0f);
    EXPECT_EQ(q->parameterValue(2), -18.0f);
    EXPECT_EQ(q->parameterValue(3), 1.0f);
    // 10^(6/20). No frame has been run yet, so gain() gives the target of the ramp and not its
    // present value.
    EXPECT_DOUBLE_EQ(q->preGainStage().gain(), 1.9952623149688522);
    EXPECT_EQ(q->reductionDb(), 0.0);

    // Only programs 0 and 1 exist; another index leaves the values alone.
    q->applyProgram(2);
    EXPECT_EQ(q->parameterValue(0), 6.0f);
}

TEST(Quietan, AFullScaleSineSettlesAtMinus808Decibels)
{
    auto q = makeQuietan();
    const StereoBuffer in = sine(44100 * 3, 1000.0, 1.0, 44100.0);
    size_t firstExceedFrame = 0;
    runBlocks(*q, in, 256);

    // A second instance repeats the run so that the reduction can be read after each block, which
    // gives the moment it starts to within 256 frames, or 5.8 ms.
    auto probe = makeQuietan();
    processInBlocks(
        in, 256, [&](const float** i, float** o, uint32_t n) { probe->run(i, o, n); },
        [&](size_t end) {
            if (firstExceedFrame == 0 && probe->reductionDb() < 0.0)
                firstExceedFrame = end;
        });
    // The envelope follows 0.637 * (1 - exp(-t / 300 ms)) and reaches the -12 dB threshold, 0.251,
    // after about 150 ms.
    const double firstExceedMs = 1000.0 * double(firstExceedFrame) / 44100.0;
    EXPECT_NEAR(firstExceedMs, 150.0, 10.0);
    // The mean magnitude of a full-scale sine is 2/pi, or -3.92 dB. That is 8.08 dB above the
    // default RMS threshold of -12; the peak only touches its threshold of 0 dB and asks for
    // nothing.
    EXPECT_NEAR(q->reductionDb(), -8.08, 0.01);
    // Its envelope approaches 2/pi.
    EXPECT_NEAR(q->envelopeLevel(), 2.0 / 3.141592653589793, 0.002);
}

TEST(Quietan, SilenceStaysSilentAndZeroFramesChangeNothing)
{
    auto q = makeQuietan();
    const StereoBuffer out = runBlocks(*q, StereoBuffer(4096), 256);
    for (size_t i = 0; i < out.frames(); ++i)
        ASSERT_TRUE(out.left[i] == 0.0f && out.right[i] == 0.0f);
    EXPECT_EQ(q->envelopeLevel(), 0.0);
    EXPECT_EQ(q->reductionDb(), 0.0);

    // 7.0 marks the memory: a run over zero frames must leave the buffer and the state as they
    // are.
    float untouched[2] = { 7.0f, 7.0f };
    const float* inputs[2] = { untouched, untouched };
    float* outputs[2] = { untouched, untouched + 1 };
    q->run(inputs, outputs, 0);
    EXPECT_EQ(untouched[0], 7.0f);
    EXPECT_EQ(q->reductionDb(), 0.0);
}

TEST(Quietan, TheDeeperRequiredReductionWins)
{
    // A square wave at +3 dB exceeds both thresholds; its envelope tends to
    // the same level as its peak.
    auto q = makeQuietan();
    q->applyParameterValue(Quietan::kThresholdPeak, -1.0f);
    q->applyParameterValue(Quietan::kThresholdRms, -12.0f);
    StereoBuffer in(44100);
    const float amplitude = static_cast<float>(std::pow(10.0, 3.0 / 20.0));
    // The sign flips every 22 samples, about 1 kHz, while the magnitude stays constant, which is
    // why envelope and peak tend to the same level.
    for (size_t i = 0; i < in.frames(); ++i)
        in.left[i] = in.right[i] = ((i / 22) % 2) ? amplitude : -amplitude;
    // One second is 3.3 time constants, so the envelope has come within about 0.3 dB of +3 dB and
    // the reduction ends near -14.7 dB.
    runBlocks(*q, in, 512);
    // Peak asks for -4 dB, the envelope (approaching +3 dB) for nearly -15 dB.
    EXPECT_LT(q->reductionDb(), -14.5);
    // The envelope approaches its level from below, so the reduction cannot pass -15 dB; 1e-9
    // leaves room for rounding.
    EXPECT_GT(q->reductionDb(), -15.0 - 1e-9);

    auto peakOnly = makeQuietan();
    peakOnly->applyParameterValue(Quietan::kThresholdPeak, -1.0f);
    peakOnly->applyParameterValue(Quietan::kThresholdRms, 10.0f); // out of reach: only the peak counts
    runBlocks(*peakOnly, in, 512);
    EXPECT_NEAR(peakOnly->reductionDb(), -4.0, 1e-5);
}

TEST(Quietan, ListenOffHoldsEnvelopeAndReduction)
{
    auto q = makeQuietan();
    const StereoBuffer loud = sine(22050, 1000.0, 1.0, 44100.0);
    runBlocks(*q, loud, 256);
    const double reduction = q->reductionDb();
    const double envelope = q->envelopeLevel();
    const double gain = q->levelingStage().gain();
    ASSERT_LT(reduction, 0.0);

    q->applyParameterValue(Quietan::kListen, 0.0f);
    // This signal is above both thresholds, so the reduction would deepen if listening still went
    // on.
    const StereoBuffer louder = sine(22050, 1000.0, 1.9, 44100.0);
    const StereoBuffer out = runBlocks(*q, louder, 256);
    EXPECT_EQ(q->reductionDb(), reduction);
    EXPECT_EQ(q->envelopeLevel(), envelope);
    EXPECT_EQ(q->levelingStage().gain(), gain);
    // The leveling ramp has run to its last target.
    EXPECT_EQ(q->levelingStage().fLeft.fCurrent, gain);
    // Frame 22000 lies well behind the end of the ramp, and PreGain is at 0 dB, so the output is
    // the input times the held gain alone.
    EXPECT_NEAR(out.left[22000], louder.left[22000] * gain, 1e-6);

    // On again: the reduction is cleared, the gain is not, the envelope resumes.
    q->applyParameterValue(Quietan::kListen, 1.0f);
    EXPECT_EQ(q->reductionDb(), 0.0);
    EXPECT_EQ(q->levelingStage().gain(), gain);
    // A single silent frame is enough: the envelope must go on from its held value, multiplied
    // once by the coefficient, and not restart from 0.
    runBlocks(*q, StereoBuffer(1), 1);
    EXPECT_NEAR(q->envelopeLevel(), envelope * q->envelope().coefficient(), 1e-15);
}

TEST(Quietan, RaisingAThresholdKeepsTheGainLoweringItDeepens)
{
    auto q = makeQuietan();
    const StereoBuffer loud = sine(44100, 1000.0, 1.0, 44100.0);
    runBlocks(*q, loud, 256);
    const double gain = q->levelingStage().gain();
    ASSERT_LT(gain, 1.0);

    q->applyParameterValue(Quietan::kThresholdRms, 0.0f);
    runBlocks(*q, loud, 256);
    // With both thresholds at 0 dB a full-scale sine asks for no reduction. The gain already
    // reached is not released; it stays until a deeper reduction is needed.
    EXPECT_EQ(q->reductionDb(), 0.0);
    EXPECT_EQ(q->levelingStage().gain(), gain);

    q->applyParameterValue(Quietan::kThresholdRms, -20.0f);
    runBlocks(*q, loud, 256);
    // The envelope sits at -3.92 dB, so a threshold of -20 dB requires -16.08 dB.
    EXPECT_NEAR(q->reductionDb(), -20.0 + 3.92, 0.02);
    EXPECT_LT(q->levelingStage().gain(), gain);
}

TEST(Quietan, TheReductionReachedDoesNotDependOnBlockSize)
{
    const StereoBuffer in = sine(30000, 440.0, 0.8, 44100.0);
    double reference = 0.0;
    // Size 1 has to stay first, because it supplies the reference for the others. 30000 takes the
    // whole signal in one block.
    for (size_t blockSize : { size_t(1), size_t(37), size_t(256), size_t(4096), size_t(30000) }) {
        auto q = makeQuietan();
        q->applyProgram(Quietan::kProgramTuned);
        runBlocks(*q, in, blockSize);
        if (blockSize == 1)
            reference = q->reductionDb();
        EXPECT_NEAR(q->reductionDb(), reference, 1e-9) << blockSize;
    }
    // Makes sure the sizes were compared on a real reduction and did not agree merely because
    // nothing happened.
    EXPECT_LT(reference, -5.0);
}

TEST(Quietan, TheEnvelopeUsesTheHostSampleRate)
{
    auto q44 = makeQuietan(44100.0);
    EXPECT_DOUBLE_EQ(q44->envelope().coefficient(), 0.9999244170666624);
    auto q96 = makeQuietan(96000.0);
    // The time constant is 300 ms, so the coefficient moves closer to 1 as the rate rises: about
    // 0.999924 at 44.1 kHz and 0.999965 at 96 kHz.
    EXPECT_DOUBLE_EQ(q96->envelope().coefficient(), std::exp(-1000.0 / (300.0 * 96000.0)));
    EXPECT_EQ(q96->envelope().sampleRateHz(), 96000.0);
}

TEST(Quietan, InPlaceBuffersGiveTheSameResult)
{
    const StereoBuffer in = sine(5000, 1000.0, 1.0, 44100.0);
    auto separate = makeQuietan();
    const StereoBuffer expected = runBlocks(*separate, in, 256);

    auto inPlace = makeQuietan();
    StereoBuffer buffer = in;
    for (size_t start = 0; start < buffer.frames(); start += 256) {
        // 5000 frames are 19 blocks of 256 and a last one of 136, the same division as in the
        // reference run.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(256, buffer.frames() - start));
        const float* inputs[2] = { buffer.left.data() + start, buffer.right.data() + start };
        // Outputs point at the input memory, so run must have read a sample before it writes to
        // that position.
        float* outputs[2] = { buffer.left.data() + start, buffer.right.data() + start };
        inPlace->run(inputs, outputs, n);
    }
    EXPECT_EQ(buffer.left, expected.left);
    EXPECT_EQ(buffer.right, expected.right);
}

TEST(Quietan, NonFiniteSamplesAreTakenAsSilence)
{
    StereoBuffer clean = sine(20000, 1000.0, 1.0, 44100.0);
    StereoBuffer dirty = clean;
    const size_t at = 10000;
    clean.left[at] = clean.right[at] = 0.0f;
    clean.left[at + 1] = clean.right[at + 1] = 0.0f;
    clean.left[at + 2] = 0.0f;
    dirty.left[at] = kNaN;
    dirty.right[at] = kInf;
    dirty.left[at + 1] = -kInf;
    dirty.right[at + 1] = kNaN;
    // Only the left channel is bad in this frame; the right one keeps its sine value in both
    // signals, so replacing the whole frame would show.
    dirty.left[at + 2] = kInf;

    auto a = makeQuietan();
    auto b = makeQuietan();
    const StereoBuffer expected = runBlocks(*a, clean, 256);
    const StereoBuffer out = runBlocks(*b, dirty, 256);
    // The comparison runs to the end because a NaN that got into the envelope would spoil the
    // frames after it, not just its own.
    for (size_t i = 0; i < out.frames(); ++i) {
        ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << i;
        ASSERT_EQ(out.left[i], expected.left[i]) << i;
        ASSERT_EQ(out.right[i], expected.right[i]) << i;
    }
    EXPECT_EQ(b->reductionDb(), a->reductionDb());
    EXPECT_LT(b->reductionDb(), 0.0);
}

TEST(Quietan, OutputStaysFiniteAndTheLevelingGainWithinZeroAndOne)
{
    // An invariant over rendered audio: a 6 s program-like signal with loud
    // and quiet passages, under parameter changes between blocks.
    auto q = makeQuietan();
    const size_t frames = 44100 * 6;
    StereoBuffer in(frames);
    uint32_t noise = 12345;
    for (size_t i = 0; i < frames; ++i) {
        // A fixed seed and unsigned arithmetic that wraps at 2^32 give the same noise in each run
        // of the test.
        noise = noise * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^24 lie in [0, 1), which is then stretched to [-1, 1).
        const double white = (double(noise >> 8) / double(1u << 24)) * 2.0 - 1.0;
        // One half second in three is loud, with peaks up to 1.4, and the other two are quiet at
        // 0.1.
        const double envelope = (i / 22050) % 3 == 0 ? 1.4 : 0.1;
        in.left[i] = static_cast<float>(white * envelope);
        in.right[i] = static_cast<float>(white * envelope * 0.7);
    }
    double lastGain = 1.0;
    const StereoBuffer out = processInBlocks(
        in, 333, [&](const float** i, float** o, uint32_t n) { q->run(i, o, n); },
        [&](size_t end) {
            // fCurrent is the momentary value of the ramp and not its target, so the bounds are
            // also tested while a ramp is under way.
            const double gain = q->levelingStage().fLeft.fCurrent;
            EXPECT_LE(gain, 1.0);
            EXPECT_GT(gain, 0.0);
            lastGain = gain;
            // True after every 100 blocks. At frame 33300 the remainder by 7 is 1 and the
            // threshold becomes -13 dB, at 66600 it becomes -14 dB, and so on within -12 to -18
            // dB.
            if (end % (333 * 100) == 0)
                q->applyParameterValue(Quietan::kThresholdRms, -12.0f - float(end % 7));
        });
    EXPECT_LT(lastGain, 1.0);
    EXPECT_LE(q->reductionDb(), 0.0);
    for (size_t i = 0; i < frames; ++i)
        ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << i;
}

// Every bit of state, not only the output: the envelope and the reduction
// after each block are the model's, in every way a block can be cut (ramps
// landing mid-block, odd lengths, empty blocks), at three rates, in place and not.
TEST(Quietan, EveryBlockLeavesTheModelsStateBitForBit)
{
    struct Change {
        size_t at;
        uint32_t index;
        float value;
    };
    // Must be sorted by frame, because the loop below goes through the list once and never looks
    // back.
    const std::vector<Change> changes = { { 9000, 0, 6.0f },    { 30000, 2, -30.0f }, { 45000, 3, 0.0f },
                                          { 52000, 3, 1.0f },   { 61000, 1, -9.0f },  { 83000, 0, -6.0f },
                                          { 99000, 2, -18.0f } };
    for (const double rate : { 44100.0, 48000.0, 96000.0 }) {
        for (const bool inPlace : { false, true }) {
            SCOPED_TRACE(testing::Message() << rate << (inPlace ? " in place" : ""));
            const StereoBuffer in = steppedProgram(120000, rate, 21);
            auto q = makeQuietan(rate);
            LevelerModel model(rate);
            StereoBuffer out(in.frames()), modelled(in.frames());
            // In place, out starts as a copy of the input and serves as both; the model keeps
            // reading the untouched original.
            if (inPlace)
                out = in;
            uint32_t seed = 5;
            size_t at = 0, next = 0;
            while (at < in.frames()) {
                // A change takes effect at the first block that starts at or after its frame.
                // Plug-in and model get it at the same point, otherwise their states would part.
                for (; next < changes.size() && changes[next].at <= at; ++next) {
                    q->applyParameterValue(changes[next].index, changes[next].value);
                    model.setPort(int(changes[next].index), changes[next].value);
                }
                seed = seed * 1664525u + 1013904223u;
                // When the top four bits are 0, about once in 16, the block is empty; otherwise it
                // has 1 to 3000 frames, cut to what is left. An empty block does not advance the
                // position, but the seed has moved on, so the loop does not get stuck.
                const uint32_t n = uint32_t(std::min<size_t>(seed >> 28 == 0 ? 0 : 1 + (seed >> 8) % 3000, in.frames() - at));
                const float* inputs[2] = { (inPlace ? out : in).left.data() + at, (inPlace ? out : in).right.data() + at };
                float* outputs[2] = { out.left.data() + at, out.right.data() + at };
                q->run(inputs, outputs, n);
                model.run(in.left.data() + at, in.right.data() + at, modelled.left.data() + at,
                          modelled.right.data() + at, n);
                const double envelope = q->envelopeLevel(), expectedEnvelope = model.envelope();
                const double reduction = q->reductionDb(), expectedReduction = model.reduction();
                // Comparing bytes also tells 0.0 from -0.0, which == would treat as equal.
                // Checking after each block names the place where the states first differ.
                ASSERT_EQ(std::memcmp(&envelope, &expectedEnvelope, sizeof(double)), 0) << "after frame " << at + n;
                ASSERT_EQ(std::memcmp(&reduction, &expectedReduction, sizeof(double)), 0) << "after frame " << at + n;
                at += n;
            }
            EXPECT_EQ(std::memcmp(out.left.data(), modelled.left.data(), in.frames() * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(out.right.data(), modelled.right.data(), in.frames() * sizeof(float)), 0);
        }
    }
}

// One switch picks the variant of every run loop: the one QUIETAN_LOOPS names,
// or without it the widest the processor runs. (The runs of the model tests
// once a variant rely on it.)
TEST(Quietan, TheLoopsAreTheVariantAskedFor)
{
    ASSERT_TRUE(kLoopsRunHere);
    // Ordered from narrow to wide. The loop below depends on that order, and the positions must
    // match the values of kLoopVariant, which is used as an index.
    const char* const names[] = { "sse2", "avx2", "avx512" };
    const char* widest = names[0];
    // The last name the processor supports wins; sse2 remains when neither of the wider ones runs.
    for (const char* name : names) {
        if (processorRuns(name))
            widest = name;
    }
    const char* const asked = requestedLoops();
    EXPECT_STREQ(names[int(PlugCore::kLoopVariant)], asked != nullptr ? asked : widest);
}
