// SPDX-License-Identifier: ISC
// The plug-in base and the facade, on a plug-in whose description each test sets.
#include "plugcore/PluginFacade.hpp"
#include "support/LogCapture.hpp"
#include "support/TestPlugin.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <memory>

using namespace PlugCore;

namespace {

// Builds a PluginFacade around a configurable plug-in and compares its answers, its data() and the
// calls the plug-in logged with expected values. A test first writes gTestPluginConfig and the
// pending buffer size and sample rate, because construction reads them; a change made afterwards
// comes too late for that facade. These globals are shared by the whole program, so SetUp puts
// them back before each test. Assertions and warnings are text on stderr, so a StderrCapture has
// to be open before the call under test.
class Model : public testing::Test
{
protected:
    void SetUp() override
    {
        gTestPluginConfig = TestPluginConfig();
        gTestPluginCalls.clear();
        gPendingBufferSize = 512;
        gPendingSampleRate = 44100.0;
    }

    std::unique_ptr<PluginFacade> makeFacade()
    {
        auto facade = std::make_unique<PluginFacade>();
        // Construction may log calls of its own, such as describePortGroup, so the list is emptied
        // here and a test sees only what it triggers itself. Tests about construction build the
        // facade directly instead.
        gTestPluginCalls.clear();
        return facade;
    }
};

// The symbol doubles as the name; fields not set here keep the defaults of TestParameter.
TestParameter parameter(const char* symbol, uint32_t groupId = kPortGroupNone)
{
    TestParameter p;
    p.name = symbol;
    p.symbol = symbol;
    p.groupId = groupId;
    return p;
}

} // namespace

TEST_F(Model, DefaultAudioPortNames)
{
    // The configuration numbers the ports in one row, inputs first: entry 3 is the second output,
    // audioPort(false, 1).
    gTestPluginConfig.audioHints[0] = kAudioPortCV;
    gTestPluginConfig.audioHints[3] = kAudioPortCV;
    auto facade = makeFacade();
    EXPECT_EQ(facade->audioPort(true, 0).name, "CV Input 1");
    EXPECT_EQ(facade->audioPort(true, 0).symbol, "cv_in_1");
    // The number in a default name is the position within the direction, not within the kind: the
    // only plain audio input is still "Audio Input 2".
    EXPECT_EQ(facade->audioPort(true, 1).name, "Audio Input 2");
    EXPECT_EQ(facade->audioPort(true, 1).symbol, "audio_in_2");
    EXPECT_EQ(facade->audioPort(false, 0).name, "Audio Output 1");
    EXPECT_EQ(facade->audioPort(false, 0).symbol, "audio_out_1");
    EXPECT_EQ(facade->audioPort(false, 1).name, "CV Output 2");
    EXPECT_EQ(facade->audioPort(false, 1).symbol, "cv_out_2");
    EXPECT_EQ(facade->audioPort(false, 1).hints, kAudioPortCV);
    EXPECT_EQ(facade->audioPort(true, 1).groupId, kPortGroupNone);
}

// With a count of 0 the array pointer is null, not a zero-length array, so the count has to be
// checked before the pointer is used.
TEST_F(Model, EmptyCountsLeaveNullArraysButFourAudioPorts)
{
    auto facade = makeFacade();
    const PluginData* data = facade->data();
    EXPECT_EQ(data->parameterCount, 0u);
    EXPECT_EQ(data->parameters, nullptr);
    EXPECT_EQ(data->programCount, 0u);
    EXPECT_EQ(data->programNames, nullptr);
    EXPECT_NE(data->audioPorts, nullptr);
    EXPECT_EQ(data->portGroupCount, 0u);
    EXPECT_EQ(data->portGroups, nullptr);
}

TEST_F(Model, AFreshParameterHasItsInitialValues)
{
    const ParameterInfo p;
    EXPECT_EQ(p.range.defaultValue, 0.0f);
    EXPECT_EQ(p.range.minimum, 0.0f);
    EXPECT_EQ(p.range.maximum, 1.0f);
    EXPECT_TRUE(p.enumeration.ownsValues);
    EXPECT_EQ(p.enumeration.values, nullptr);
    EXPECT_EQ(p.designation, kDesignationNone);
    EXPECT_EQ(p.midiController, 0);
    // No group is kPortGroupNone rather than 0, because 0 is a valid id for a plug-in's own group.
    EXPECT_EQ(p.groupId, kPortGroupNone);
    EXPECT_EQ(p.hints, 0u);
}

TEST_F(Model, ConstructionReportsABadHandOffButCompletes)
{
    struct Case {
        uint32_t bufferSize;
        double sampleRate;
        const char* report;
    };
    // The sample-rate check has a tolerance and ignores the sign: 1e-17 and -1e-17 count as zero,
    // 1e-15 does not. A null report means that nothing at all may be logged.
    const Case cases[] = {
        { 0, 44100.0, "bufferSize != 0" },
        { 512, 1e-17, "pc_isNotZero(sampleRate)" },
        { 512, -1e-17, "pc_isNotZero(sampleRate)" },
        { 512, 1e-15, nullptr },
    };
    for (const Case& c : cases) {
        gPendingBufferSize = c.bufferSize;
        gPendingSampleRate = c.sampleRate;
        StderrCapture log;
        const PluginFacade facade;
        const std::string text = log.take();
        if (c.report != nullptr)
            EXPECT_EQ(countOccurrences(text, assertionLinePrefix(c.report)), 1) << text;
        else
            EXPECT_EQ(text, "");
        // The reported values are kept as they came, neither replaced nor rounded to zero.
        EXPECT_EQ(facade.data()->bufferSize, c.bufferSize);
        EXPECT_EQ(facade.data()->sampleRate, c.sampleRate);
    }
}

// The whole log is compared, so the warning must be the only output, and the facade is still
// usable afterwards.
TEST_F(Model, AStateCountOnlyWarns)
{
    gTestPluginConfig.stateCount = 1;
    StderrCapture log;
    const PluginFacade facade;
    EXPECT_EQ(log.take(),
              "[plugcore] PlugCore warning: Plugins with state must define `PLUGCORE_PLUGIN_WANT_STATE` to 1\n");
    EXPECT_TRUE(facade.isComplete());
}

TEST_F(Model, ThePredefinedStereoFillDoesNotReallocate)
{
    PortGroupInfo group;
    Plugin::fillPredefinedPortGroup(kPortGroupStereo, group);
    EXPECT_EQ(group.name, "Stereo");
    EXPECT_EQ(group.symbol, "plugcore_stereo");
    // Equal text would not reveal a reallocation, so the buffer addresses are compared before and
    // after the second fill.
    const char* const name = group.name.buffer();
    const char* const symbol = group.symbol.buffer();
    Plugin::fillPredefinedPortGroup(kPortGroupStereo, group);
    EXPECT_EQ(group.name.buffer(), name);
    EXPECT_EQ(group.symbol.buffer(), symbol);

    Plugin::fillPredefinedPortGroup(kPortGroupNone, group);
    EXPECT_EQ(group.name, "");
    EXPECT_EQ(group.name.buffer(), name); // cleared in place
    // 7 is not a predefined id here, and the symbol must be empty afterwards.
    Plugin::fillPredefinedPortGroup(7, group);
    EXPECT_EQ(group.symbol, "");
}

TEST_F(Model, WithoutGroupsTheTableIsEmpty)
{
    gTestPluginConfig.parameters = { parameter("a") };
    auto facade = makeFacade();
    EXPECT_EQ(facade->portGroupCount(), 0u);
    StderrCapture log;
    // Comparing addresses proves that the shared fallback object itself is returned, not an equal
    // copy. The parameter's kPortGroupNone does not make an entry in the table.
    EXPECT_EQ(&facade->portGroupById(0), &kFallbackPortGroup);
    EXPECT_EQ(countOccurrences(log.take(), assertionLinePrefix("fData != nullptr && fData->portGroupCount != 0")), 1);
}

// Five references, three from parameters and two from audio ports, give three entries: each id is
// listed once, in ascending order, with the stereo id behind 0 and 1.
TEST_F(Model, GroupsAreCollectedInUnsignedOrder)
{
    gTestPluginConfig.parameters = { parameter("a", 1), parameter("b", 0), parameter("c", 1) };
    gTestPluginConfig.audioGroups[2] = kPortGroupStereo;
    gTestPluginConfig.audioGroups[3] = kPortGroupStereo;
    gTestPluginConfig.groups = { { 0, "Zero", "zero" }, { 1, "One", "one" } };
    gTestPluginCalls.clear();
    const PluginFacade facade;
    // The plug-in is asked in table order although the first parameter names group 1. It is not
    // asked about the stereo group, whose text is predefined.
    EXPECT_EQ(gTestPluginCalls, (std::vector<std::string>{ "describePortGroup 0", "describePortGroup 1" }));

    ASSERT_EQ(facade.portGroupCount(), 3u);
    EXPECT_EQ(facade.portGroupByIndex(0).groupId, 0u);
    EXPECT_EQ(facade.portGroupByIndex(0).symbol, "zero");
    EXPECT_EQ(facade.portGroupByIndex(1).name, "One");
    EXPECT_EQ(facade.portGroupByIndex(2).groupId, kPortGroupStereo);
    EXPECT_EQ(facade.portGroupByIndex(2).name, "Stereo");
    EXPECT_EQ(facade.portGroupByIndex(2).symbol, "plugcore_stereo");
    EXPECT_EQ(facade.portGroupSymbolForId(kPortGroupStereo), "plugcore_stereo");

    StderrCapture log;
    EXPECT_EQ(&facade.portGroupById(42), &kFallbackPortGroup);
    EXPECT_EQ(&facade.portGroupByIndex(3), &kFallbackPortGroup);
    const std::string text = log.take();
    // Two failed lookups leave one line: an unknown id in a filled table gives the fallback
    // silently, while an index past the end is reported.
    EXPECT_EQ(countOccurrences(text, "[plugcore] "), 1) << text;
    EXPECT_EQ(countOccurrences(text, assertionLinePrefix("fData != nullptr && index < fData->portGroupCount")), 1);
}

// Ids 0 and 5 make two groups, and 5 is not below 2, so the plug-in is not asked for it. The entry
// stays in the table with empty texts although the configuration offers "Five".
TEST_F(Model, AnOwnGroupIdAtOrAboveTheCountIsNotDescribed)
{
    gTestPluginConfig.parameters = { parameter("a", 0), parameter("b", 5) };
    gTestPluginConfig.groups = { { 0, "Zero", "zero" }, { 5, "Five", "five" } };
    gTestPluginCalls.clear();
    const PluginFacade facade;
    EXPECT_EQ(gTestPluginCalls, (std::vector<std::string>{ "describePortGroup 0" }));
    ASSERT_EQ(facade.portGroupCount(), 2u);
    EXPECT_EQ(facade.portGroupByIndex(1).groupId, 5u);
    EXPECT_EQ(facade.portGroupByIndex(1).name, "");
    EXPECT_EQ(facade.portGroupByIndex(1).symbol, "");
}

// A repeated activate or deactivate is reported and stops in the facade, so four calls reach the
// plug-in as two.
TEST_F(Model, ActivationIsGuarded)
{
    auto facade = makeFacade();
    StderrCapture log;
    facade->activate();
    facade->activate();
    facade->deactivate();
    facade->deactivate();
    const std::string text = log.take();
    EXPECT_EQ(gTestPluginCalls, (std::vector<std::string>{ "activate", "deactivate" }));
    EXPECT_EQ(countOccurrences(text, assertionLinePrefix("! fIsActive")), 1);
    EXPECT_EQ(countOccurrences(text, assertionLinePrefix("fIsActive")), 1);
}

// The first run on an inactive facade activates it without a report, and the second finds it
// active. An explicit activate after that counts as a repeated one.
TEST_F(Model, RunActivatesImplicitlyOnce)
{
    auto facade = makeFacade();
    StderrCapture log;
    facade->run(nullptr, nullptr, 16);
    facade->run(nullptr, nullptr, 8);
    EXPECT_EQ(log.take(), "");
    EXPECT_EQ(gTestPluginCalls, (std::vector<std::string>{ "activate", "run 16", "run 8" }));
    EXPECT_TRUE(facade->isActive());
    StderrCapture second;
    facade->activate();
    EXPECT_EQ(countOccurrences(second.take(), assertionLinePrefix("! fIsActive")), 1);
}

// Buffer-size and sample-rate changes follow one rule: the same value changes
// nothing; a new one reaches the plug-in, between a deactivate and an activate
// when it is active; an invalid one is reported and still applied.
TEST_F(Model, BufferSizeAndSampleRateChanges)
{
    // One row drives the same steps for both settings. Values pass through double so that the
    // integer buffer size and the sample rate fit one signature.
    struct Case {
        const char* what;
        std::function<void(PluginFacade&, double)> change;
        std::function<double(const PluginFacade&)> stored;
        double same, inactive, active, invalid;
        std::string inactiveCall, activeCall, invalidCall, assertion;
    };
    // Adding 1e-17 to 44100.0 gives 44100.0 again, since neighbouring doubles there are about
    // 7e-12 apart. A buffer size of 1 is invalid although it is not zero, because at least 2 is
    // demanded.
    const Case cases[] = {
        { "buffer size", [](PluginFacade& f, double v) { f.changeBufferSize(uint32_t(v)); },
          [](const PluginFacade& f) { return double(f.data()->bufferSize); }, 512.0, 1024.0, 256.0, 1.0,
          "bufferSize 1024", "bufferSize 256", "bufferSize 1", "bufferSize >= 2" },
        { "sample rate", [](PluginFacade& f, double v) { f.changeSampleRate(v); },
          [](const PluginFacade& f) { return f.data()->sampleRate; }, 44100.0 + 1e-17, 48000.0, 96000.0, 0.0,
          "sampleRate 48000.000000", "sampleRate 96000.000000", "sampleRate 0.000000", "sampleRate > 0.0" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gTestPluginCalls.clear();
        // A new facade for each row starts from the pending 512 and 44100.0 of SetUp, which are
        // the values the column `same` relies on.
        auto facade = makeFacade();
        c.change(*facade, c.same);
        EXPECT_TRUE(gTestPluginCalls.empty());

        c.change(*facade, c.inactive);
        EXPECT_EQ(gTestPluginCalls, (std::vector<std::string>{ c.inactiveCall }));

        facade->activate();
        // Drops the entry of the explicit activate, so the list starts with the deactivate caused
        // by the change.
        gTestPluginCalls.clear();
        c.change(*facade, c.active);
        EXPECT_EQ(gTestPluginCalls, (std::vector<std::string>{ "deactivate", c.activeCall, "activate" }));
        EXPECT_TRUE(facade->isActive());

        // Inactive again, so the invalid value must arrive as a single call without a deactivate
        // and activate around it.
        facade->deactivate();
        gTestPluginCalls.clear();
        StderrCapture log;
        c.change(*facade, c.invalid);
        EXPECT_EQ(countOccurrences(log.take(), assertionLinePrefix(c.assertion)), 1);
        EXPECT_EQ(c.stored(*facade), c.invalid);
        EXPECT_EQ(gTestPluginCalls, (std::vector<std::string>{ c.invalidCall }));
    }
}

TEST_F(Model, IndexGuardsReportAndAnswerNeutralValues)
{
    gTestPluginConfig.parameters = { parameter("a"), parameter("b") };
    gTestPluginConfig.programs = { "P" };
    auto facade = makeFacade();
    const std::string guard = "fData != nullptr && index < fData->parameterCount";

    StderrCapture log;
    EXPECT_EQ(facade->parameterValue(2), 0.0f);
    facade->applyParameterValue(2, 1.0f);
    EXPECT_EQ(facade->parameterHints(2), 0u);
    EXPECT_EQ(facade->parameterDesignation(2), kDesignationNone);
    // Getters that return references answer with the address of a shared fallback, which stays
    // valid for the caller.
    EXPECT_EQ(&facade->parameterName(2), &kFallbackString);
    EXPECT_EQ(&facade->parameterRange(2), &kFallbackRange);
    EXPECT_EQ(&facade->parameterEnumeration(2), &kFallbackEnumeration);
    EXPECT_EQ(facade->parameterGroupId(2), kPortGroupNone);
    EXPECT_EQ(facade->parameterMidiController(2), 0);
    EXPECT_EQ(&facade->programName(1), &kFallbackString);
    facade->applyProgram(1);
    const std::string text = log.take();
    // Nine parameter calls above use index 2, the first one past two parameters, and each reports
    // once; the two program calls report under their own guard.
    EXPECT_EQ(countOccurrences(text, assertionLinePrefix(guard)), 9) << text;
    EXPECT_EQ(countOccurrences(text, assertionLinePrefix("fData != nullptr && index < fData->programCount")), 2);
    EXPECT_TRUE(gTestPluginCalls.empty());
}

// Without a plug-in the facade can still be constructed and called: getters give neutral answers
// and the other calls return after a report.
TEST_F(Model, AFailedCreationLeavesAnEmptyFacadeThatAnswersFallbacks)
{
    gTestPluginConfig.failCreation = true;
    StderrCapture log;
    PluginFacade facade;
    EXPECT_FALSE(facade.isComplete());
    EXPECT_STREQ(facade.name(), "");
    EXPECT_EQ(facade.version(), 0u);
    EXPECT_EQ(facade.parameterCount(), 0u);
    EXPECT_EQ(&facade.audioPort(true, 0), &kFallbackAudioPort);
    facade.activate();
    facade.run(nullptr, nullptr, 4);
    facade.changeBufferSize(64);
    const std::string text = log.take();
    // These are lower bounds, so a call may report more than one guard without failing the test.
    EXPECT_GE(countOccurrences(text, assertionLinePrefix("fPlugin != nullptr")), 4) << text;
    EXPECT_GE(countOccurrences(text, assertionLinePrefix("fData != nullptr")), 3) << text;
}
