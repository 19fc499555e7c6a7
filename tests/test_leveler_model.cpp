// SPDX-License-Identifier: ISC
// The plug-in, through its LV2 ABI, against an independent model of the
// leveler: sample-identical, since the arithmetic is fixed. Asymmetric stereo
// with falling levels and silence, control changes and Listen toggles between
// blocks, several block sizes and sample rates.
#include "support/LevelerModel.hpp"
#include "support/LoadedPlugin.hpp"
#include "support/LoopVariants.hpp"
#include "support/Signals.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Run once a variant of the run loops (QUIETAN_LOOPS); see tests/CMakeLists.txt.
[[maybe_unused]] const bool kLoopsRunHere = exitUnlessTheRequestedLoopsRun();

// Control changes between blocks: at frame `at`, port `port` takes `value`;
// port kProgram selects program `value` through the programs interface.
struct Change {
    size_t at;
    int port;
    float value;
};
constexpr int kProgram = -1;

// The programs as their description gives them: Init and Tuned.
constexpr float kProgramValues[2][4] = { { 0.0f, 0.0f, 0.0f, 1.0f }, { 6.0f, -4.0f, -18.0f, 1.0f } };

const Lv2ProgramsInterface* programsOf(const HostedInstance& host)
{
    return static_cast<const Lv2ProgramsInterface*>(
        host.descriptor->extension_data("http://kxstudio.sf.net/ns/lv2ext/programs#Interface"));
}

// The same change to the plug-in, through its ports or its programs, and to the model.
void applyChange(const Change& change, HostedInstance& host, LevelerModel& model)
{
    if (change.port != kProgram) {
        host.controls[change.port] = change.value;
        model.setPort(change.port, change.value);
        return;
    }
    const Lv2ProgramsInterface* const programs = programsOf(host);
    ASSERT_NE(programs, nullptr);
    const uint32_t program = change.value > 0.5f ? 1 : 0;
    programs->select_program(host.handle, 0, program);
    model.selectProgram(kProgramValues[program], host.controls);
}

struct Case {
    const char* what;
    double rate;
    std::vector<uint32_t> blocks; // cycled; 0 is a legal empty block
    std::vector<Change> changes;
};

// GCC 12 at -O2 and above takes a buffer below for freed at an offset once
// the programs branch is in (-Wfree-nonheap-object): a false alarm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
void compare(const Case& c, const StereoBuffer& in)
{
    LoadedLibrary library;
    HostedInstance host(library.descriptor(0), c.rate, 4096);
    ASSERT_NE(host.handle, nullptr);
    LevelerModel model(c.rate);
    StereoBuffer plugin(in.frames()), modelled(in.frames());
    size_t at = 0, next = 0, blockIndex = 0;
    while (at < in.frames()) {
        for (; next < c.changes.size() && c.changes[next].at <= at; ++next)
            applyChange(c.changes[next], host, model);
        const uint32_t n = uint32_t(std::min<size_t>(c.blocks[blockIndex++ % c.blocks.size()], in.frames() - at));
        host.run(in.left.data() + at, in.right.data() + at, plugin.left.data() + at, plugin.right.data() + at, n);
        model.run(in.left.data() + at, in.right.data() + at, modelled.left.data() + at, modelled.right.data() + at, n);
        at += n;
    }
    for (size_t i = 0; i < in.frames(); ++i) {
        ASSERT_EQ(std::memcmp(&plugin.left[i], &modelled.left[i], sizeof(float)), 0)
            << "left, frame " << i << ": " << plugin.left[i] << " against the model's " << modelled.left[i];
        ASSERT_EQ(std::memcmp(&plugin.right[i], &modelled.right[i], sizeof(float)), 0)
            << "right, frame " << i << ": " << plugin.right[i] << " against the model's " << modelled.right[i];
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::vector<uint32_t> randomBlocks(uint32_t seed)
{
    std::vector<uint32_t> blocks;
    for (int i = 0; i < 97; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const uint32_t pick = seed >> 24;
        blocks.push_back(pick < 20 ? 0 : pick < 60 ? 1 + pick % 13 : 1 + (seed >> 8) % 4096);
    }
    return blocks;
}

} // namespace

TEST(LevelerModel, ThePluginFollowsTheModelSampleForSample)
{
    const std::vector<Change> none;
    // Lowered thresholds, a pre-gain ramp, Listen off and on again, a raised
    // threshold that clears the reduction, a program-like Tuned setting.
    const std::vector<Change> changes = {
        { 11025, 2, -24.0f }, { 20000, 0, 6.0f },  { 30000, 3, 0.0f },  { 41000, 0, -3.0f },
        { 52000, 3, 1.0f },   { 60000, 1, -6.0f }, { 70001, 2, 0.0f },  { 80000, 2, -18.0f },
        { 90000, 3, 0.2f },   { 91000, 3, 0.9f },  { 99999, 0, 12.0f }, { 110000, 1, -60.0f },
    };
    const Case cases[] = {
        { "block 1, 44.1 kHz", 44100.0, { 1 }, changes },
        { "prime blocks, 48 kHz", 48000.0, { 7 }, changes },
        // The vector loops take four frames at a time and leave the rest to
        // the frame loop: blocks with none, all and one beyond.
        { "blocks about four frames, 48 kHz", 48000.0, { 3, 4, 5, 8, 9, 0, 12, 13 }, changes },
        { "block 256, 96 kHz", 96000.0, { 256 }, changes },
        { "block 4096, 44.1 kHz", 44100.0, { 4096 }, changes },
        { "random blocks with empty ones, 48 kHz", 48000.0, randomBlocks(3), changes },
        { "defaults only, 96 kHz", 96000.0, randomBlocks(8), none },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        compare(c, steppedProgram(120000, c.rate, 5));
    }
}

// Sines whose louder channel swaps, exact silence and program-like noise at
// host-sized blocks, with programs selected between blocks (a program sets
// every control, changed or not) and controls moved after them.
TEST(LevelerModel, ProgramsSinesAndSilenceFollowTheModel)
{
    const double rate = 48000.0;
    const size_t second = size_t(rate);
    StereoBuffer in(4 * second);
    const StereoBuffer tone = sine(second, 997.0, 0.7, rate);
    const StereoBuffer program = steppedProgram(2 * second, rate, 21);
    for (size_t i = 0; i < second; ++i) {
        const bool swapped = i >= second / 2;
        in.left[i] = tone.left[i] * (swapped ? 0.3f : 1.0f);
        in.right[i] = tone.right[i] * (swapped ? 1.0f : 0.3f) * 0.8f;
    }
    // Then half a second of exact silence, then program.
    for (size_t i = 0; i < 2 * second; ++i) {
        in.left[i + second * 3 / 2] = program.left[i];
        in.right[i + second * 3 / 2] = program.right[i];
    }
    const std::vector<Change> changes = {
        { 12000, kProgram, 1 }, { 30000, 2, -30.0f }, { 52000, kProgram, 1 }, { 70000, kProgram, 0 },
        { 90000, 0, 4.0f },     { 120000, kProgram, 1 }, { 150000, 3, 0.0f }, { 160000, kProgram, 1 },
    };
    const Case cases[] = {
        { "block 64", rate, { 64 }, changes },
        { "blocks of 64, 63, 1 and 4096", rate, { 64, 63, 1, 4096 }, changes },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        compare(c, in);
    }
}

// A level exactly at its threshold does not exceed it: after a reset the
// leveling gain stays where it was instead of heading back to unity.
TEST(LevelerModel, ALevelExactlyAtItsThresholdIsNotAnExcess)
{
    const Case c = { "peak at 0 dB after a reset", 44100.0, { 256 }, { { 44100, 2, 0.0f } } };
    compare(c, fullScaleSquare(44100 * 3));
}

// Holding with both stages idle takes a branch-free loop of its own: long
// held stretches, with bad samples in them, in place and not.
TEST(LevelerModel, HeldStretchesFollowTheModelInPlaceOrNot)
{
    StereoBuffer in = steppedProgram(96000, 48000.0, 12);
    for (size_t i = 30011; i < in.frames(); i += 1499) {
        in.left[i] = std::nanf("");
        in.right[i] = -HUGE_VALF;
    }
    const std::vector<Change> changes = { { 20000, 3, 0.0f }, { 50000, 0, 3.0f }, { 70000, 3, 1.0f }, { 80000, 3, 0.0f } };
    compare({ "held, apart", 48000.0, { 512, 33, 4096 }, changes }, in);

    // In place: the plug-in writes over its input.
    LoadedLibrary library;
    HostedInstance host(library.descriptor(0), 48000.0, 4096);
    ASSERT_NE(host.handle, nullptr);
    LevelerModel model(48000.0);
    StereoBuffer buffer = in, modelled(in.frames());
    size_t next = 0;
    for (size_t at = 0; at < in.frames(); at += 512) {
        for (; next < changes.size() && changes[next].at <= at; ++next) {
            host.controls[changes[next].port] = changes[next].value;
            model.setPort(changes[next].port, changes[next].value);
        }
        const uint32_t n = uint32_t(std::min<size_t>(512, in.frames() - at));
        host.run(buffer.left.data() + at, buffer.right.data() + at, buffer.left.data() + at, buffer.right.data() + at, n);
        model.run(in.left.data() + at, in.right.data() + at, modelled.left.data() + at, modelled.right.data() + at, n);
    }
    EXPECT_EQ(std::memcmp(buffer.left.data(), modelled.left.data(), in.frames() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(buffer.right.data(), modelled.right.data(), in.frames() * sizeof(float)), 0);
}

// Non-finite, absurd and subnormal samples and out-of-range controls, against the model.
TEST(LevelerModel, BadInputAndOutOfRangeControlsFollowTheModel)
{
    StereoBuffer in = steppedProgram(60000, 48000.0, 9);
    for (size_t i = 1000; i < in.frames(); i += 977) {
        in.left[i] = std::nanf("");
        in.right[i + 3] = (i / 977) % 2 ? HUGE_VALF : -HUGE_VALF;
        in.left[i + 5] = 1e-41f;
        // Finite but beyond any real signal (a flipped exponent bit), and just past the bound.
        in.right[i + 7] = (i / 977) % 3 == 0 ? 3e37f : (i / 977) % 3 == 1 ? -1e10f : 100001.0f;
    }
    const Case c = { "bad input", 48000.0, randomBlocks(11),
                     { { 5000, 0, 1000.0f }, { 9000, 0, 1e30f }, { 13000, 0, 700.0f }, { 14000, 0, 0.0f },
                       { 20000, 2, -100.0f }, { 30000, 1, 40.0f }, { 40000, 3, 7.0f }, { 45000, 2, std::nanf("") } } };
    compare(c, in);
}
