// SPDX-License-Identifier: ISC
#include "dsp/DenormalGuard.hpp"
#include "dsp/GainRamp.hpp"
#include "dsp/GainStage.hpp"
#include "dsp/KVDynamicsEnvelope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using KV::DSP::GainRamp;
using KV::DSP::GainStage;
using KV::DSP::KVDynamicsEnvelope;

TEST(GainRamp, RampsInAStraightLineAndLandsExactlyOnTheTarget)
{
    GainRamp ramp(1000);
    ramp.setTarget(2.0);
    EXPECT_DOUBLE_EQ(ramp.step(), 1.001);
    double last = 0.0;
    for (int i = 2; i <= 999; ++i) {
        const double g = ramp.step();
        EXPECT_GT(g, last);
        last = g;
    }
    EXPECT_EQ(ramp.step(), 2.0); // the 1000th step
    EXPECT_EQ(ramp.fRemaining, 0);
    EXPECT_EQ(ramp.fIncrement, 0.0);
    EXPECT_EQ(ramp.step(), 2.0);
}

TEST(GainRamp, ThePresentTargetLeavesARampInProgressAlone)
{
    GainRamp ramp(1000);
    ramp.setTarget(2.0);
    for (int i = 0; i < 400; ++i)
        ramp.step();
    const int32_t remaining = ramp.fRemaining;
    const double increment = ramp.fIncrement;
    ramp.setTarget(2.0);
    EXPECT_EQ(ramp.fRemaining, remaining);
    EXPECT_EQ(ramp.fIncrement, increment);
}

TEST(GainRamp, ANewTargetRestartsAFullRampFromTheMomentaryValue)
{
    GainRamp ramp(1000);
    ramp.setTarget(2.0);
    for (int i = 0; i < 500; ++i)
        ramp.step();
    const double momentary = ramp.fCurrent;
    EXPECT_NEAR(momentary, 1.5, 1e-12);
    ramp.setTarget(0.5);
    EXPECT_EQ(ramp.fRemaining, 1000);
    EXPECT_DOUBLE_EQ(ramp.fIncrement, (0.5 - momentary) / 1000);
    for (int i = 0; i < 999; ++i)
        ramp.step();
    EXPECT_NE(ramp.fCurrent, 0.5);
    EXPECT_EQ(ramp.step(), 0.5);
}

TEST(GainRamp, LengthZeroJumps)
{
    GainRamp ramp(0);
    ramp.setTarget(0.25);
    EXPECT_EQ(ramp.fCurrent, 0.25);
    EXPECT_EQ(ramp.step(), 0.25);
    ramp.fCurrent = 0.3; // even the present target is jumped to again
    ramp.setTarget(0.25);
    EXPECT_EQ(ramp.fCurrent, 0.25);
    EXPECT_EQ(ramp.fRemaining, 0);
}

// A loop that runs a block at a time goes as far as framesBeforeLanding()
// adding the increment itself and says where it got to with advance(): from
// there on step() gives every bit it would have given stepping all along,
// the landing included, wherever the ramp was cut, however long it is, and
// with a new target set midway.
TEST(GainRamp, BlocksAdvancedAsFarAsTheyMayLandAsSteppingDoes)
{
    struct Case {
        int32_t length;
        int32_t steppedFirst; // frames stepped before the block
        double retargetTo;    // 0: no new target before the block
    };
    const Case cases[] = { { 1, 0, 0.0 }, { 2, 0, 0.0 }, { 2, 1, 0.0 }, { 7, 0, 0.0 }, { 7, 3, 0.0 },
                           { 7, 6, 0.0 }, { 1000, 0, 0.0 }, { 1000, 417, 0.0 }, { 1000, 417, 0.31 }, { 10000, 9998, 0.0 } };
    for (const Case& c : cases) {
        GainRamp stepped(c.length), blocked(c.length);
        for (GainRamp* ramp : { &stepped, &blocked })
            ramp->setTarget(0.0625);
        for (int32_t i = 0; i < c.steppedFirst; ++i) {
            stepped.step();
            blocked.step();
        }
        if (c.retargetTo != 0.0) {
            stepped.setTarget(c.retargetTo);
            blocked.setTarget(c.retargetTo);
        }
        const uint32_t n = blocked.framesBeforeLanding();
        SCOPED_TRACE(testing::Message() << "length " << c.length << ", " << c.steppedFirst << " stepped, block of " << n);
        ASSERT_EQ(n, uint32_t(blocked.fRemaining - 1));
        double gain = blocked.fCurrent;
        std::vector<double> expected;
        for (uint32_t i = 0; i < n; ++i) {
            gain += blocked.fIncrement;
            expected.push_back(stepped.step());
            ASSERT_EQ(std::memcmp(&gain, &expected.back(), sizeof gain), 0) << "frame " << i;
        }
        blocked.advance(n, gain);
        for (int frame = 0; frame < 3; ++frame) { // the landing frame, and after it
            const double a = stepped.step(), b = blocked.step();
            ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "frame " << n + frame;
        }
        EXPECT_TRUE(blocked.idle());
        EXPECT_EQ(blocked.fCurrent, blocked.fTarget);
    }
    // An idle ramp never lands, and advancing it changes nothing.
    GainRamp idle(1000);
    EXPECT_TRUE(idle.idle());
    EXPECT_EQ(idle.framesBeforeLanding(), std::numeric_limits<uint32_t>::max());
    idle.advance(500, 0.5);
    EXPECT_EQ(idle.fCurrent, 1.0);
    EXPECT_EQ(idle.fRemaining, 0);
}

// A stage may go a block at a time only as far as its sooner ramp allows,
// and is idle only once both are.
TEST(GainStage, TheSoonerRampBoundsABlock)
{
    GainStage stage(100);
    stage.setGain(0.5);
    for (int i = 0; i < 30; ++i)
        stage.fRight.step(); // the right ramp ahead, as a stage's ramps never are by themselves
    EXPECT_EQ(stage.framesBeforeLanding(), 69u);
    EXPECT_EQ(stage.framesToRest(), 100u);
    EXPECT_FALSE(stage.idle());
    for (int i = 0; i < 70; ++i)
        stage.fRight.step();
    EXPECT_TRUE(stage.fRight.idle());
    EXPECT_FALSE(stage.idle());
    EXPECT_EQ(stage.framesBeforeLanding(), 99u);
    const GainStage::FrameGains gains = stage.idleGains();
    EXPECT_EQ(gains.right, 0.5);
    EXPECT_EQ(gains.mid, stage.fMidCoefficient);
    EXPECT_EQ(gains.side, stage.fSideCoefficient);
}

TEST(GainStage, ANewStagePassesSamplesThrough)
{
    GainStage stage(1000);
    const double pairs[][2] = { { 0.0, 0.0 }, { 1.0, -1.0 }, { 0.3, 0.7 }, { -0.999, 0.001 }, { 1e-30, 5.0 } };
    for (const auto& pair : pairs) {
        double left = pair[0];
        double right = pair[1];
        stage.process(left, right);
        EXPECT_NEAR(left, pair[0], 1e-15);
        EXPECT_NEAR(right, pair[1], 1e-15);
    }
}

TEST(GainStage, BothChannelsFollowTheSameRamp)
{
    GainStage stage(10);
    stage.setGain(0.5);
    EXPECT_EQ(stage.gain(), 0.5);
    double left = 0.0;
    double right = 0.0;
    for (int i = 0; i < 10; ++i) {
        left = 1.0;
        right = -2.0;
        stage.process(left, right);
    }
    EXPECT_NEAR(left, 0.5, 1e-15);
    EXPECT_NEAR(right, -1.0, 1e-15);
}

TEST(KVDynamicsEnvelope, CoefficientAndStepResponse)
{
    KVDynamicsEnvelope envelope(300.0, 44100.0);
    EXPECT_DOUBLE_EQ(envelope.coefficient(), 0.9999244170666624);

    double state = 0.0;
    const int timeConstantSamples = 300 * 44100 / 1000;
    for (int i = 0; i < timeConstantSamples; ++i)
        envelope.follow(1.0, state);
    EXPECT_NEAR(state, 0.632, 0.0005);

    envelope.setSampleRateHz(96000.0);
    EXPECT_GT(envelope.coefficient(), 0.9999244170666624);
    EXPECT_DOUBLE_EQ(envelope.coefficient(), std::exp(-1000.0 / (300.0 * 96000.0)));
    envelope.setTimeConstantMs(10.0);
    EXPECT_DOUBLE_EQ(envelope.coefficient(), std::exp(-1000.0 / (10.0 * 96000.0)));
    EXPECT_EQ(envelope.timeConstantMs(), 10.0);
    EXPECT_EQ(envelope.sampleRateHz(), 96000.0);
}

#if defined(__SSE2__)
TEST(DenormalGuard, FlushesInsideTheScopeAndRestoresTheCallersMode)
{
    // Every mode a host thread may come with: the guard must see which of the
    // two bits are missing (DAZ alone, say, must not pass for both).
    constexpr unsigned kFtz = 0x8000u, kDaz = 0x0040u;
    const unsigned callers = _mm_getcsr();
    volatile float smallestNormal = 1.17549435e-38f;
    volatile float subnormal = 1.4e-45f;
    // Zero as bits: under DAZ a compare would take a subnormal result for zero too.
    const auto isZero = [](float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits == 0;
    };
    const auto flushed = [&] { return isZero(smallestNormal * 0.5f); };     // FTZ
    const auto ignored = [&] { return isZero(subnormal * 1073741824.0f); }; // DAZ
    for (const unsigned bits : { 0u, kFtz, kDaz, kFtz | kDaz }) {
        SCOPED_TRACE(testing::Message() << "caller's MXCSR bits " << std::hex << bits);
        const unsigned mode = (callers & ~(kFtz | kDaz) & ~0x3Fu) | bits;
        _mm_setcsr(mode);
        {
            const KV::DSP::DenormalGuard guard;
            EXPECT_TRUE(flushed());
            EXPECT_TRUE(ignored());
        }
        EXPECT_EQ(_mm_getcsr() & ~0x3Fu, mode) << "the caller's mode is not restored";
        EXPECT_EQ(flushed(), (bits & kFtz) != 0);
        EXPECT_EQ(ignored(), (bits & kDaz) != 0);
        {
            // Nested, as a plug-in inside a host that guards too.
            const KV::DSP::DenormalGuard outer;
            const KV::DSP::DenormalGuard inner;
            EXPECT_TRUE(flushed() && ignored());
        }
        EXPECT_EQ(_mm_getcsr() & ~0x3Fu, mode);
    }
    _mm_setcsr(callers);
}
#endif
