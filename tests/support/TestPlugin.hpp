// SPDX-License-Identifier: ISC
// A plug-in whose description a test sets before constructing a facade: the
// smallest fixture for the rules the leveler does not reach.
#pragma once

#include "plugcore/Plugin.hpp"

#include <string>
#include <vector>

// Describes a plug-in as plain data and presents that data through the PlugCore::Plugin interface.
// The fields nearly all have defaults, so a test sets just what its rule needs. The order is to
// fill gTestPluginConfig, have the plug-in created, then check gTestPluginCalls for what was asked
// of it and gLastTestPlugin for its state.
struct TestParameter {
    std::string name;
    std::string symbol;
    std::string unit;
    uint32_t hints = 0;
    // Not checked against each other, so a test can also describe a default outside the range.
    float def = 0.0f, min = 0.0f, max = 1.0f;
    uint32_t designation = PlugCore::kDesignationNone;
    uint32_t groupId = PlugCore::kPortGroupNone;
    std::string shortName;
    std::string description;
    uint8_t midiController = 0;
    // Pairs of value and label. While this is empty no enumeration is described and restricted has
    // no effect.
    std::vector<std::pair<float, std::string>> enumeration;
    bool restricted = false;
};

struct TestGroup {
    // Matched against the id PlugCore asks for; with duplicates the first group wins. It has no
    // default, so it must be set.
    uint32_t id;
    std::string name;
    std::string symbol;
};

struct TestPluginConfig {
    std::string name = "Test";
    std::string description;
    std::string maker = "Maker";
    std::string homePage;
    std::string license = "ISC";
    uint32_t version = 0x010203;
    // Inputs 0 and 1 come first, then outputs 0 and 1; audioGroups uses the same order.
    uint32_t audioHints[4] = { 0, 0, 0, 0 };
    uint32_t audioGroups[4] = { PlugCore::kPortGroupNone, PlugCore::kPortGroupNone, PlugCore::kPortGroupNone,
                                PlugCore::kPortGroupNone };
    std::vector<TestParameter> parameters;
    std::vector<TestGroup> groups;
    // The number of names is the program count passed to the base class.
    std::vector<std::string> programs;
    std::vector<std::vector<float>> programValues; // per program, one per parameter
    uint32_t stateCount = 0;
    bool failCreation = false;
};

// What the plug-in was asked to do, in order.
extern std::vector<std::string> gTestPluginCalls;
// Shared by all tests in a program and kept between them, so assign a fresh TestPluginConfig
// before relying on defaults.
extern TestPluginConfig gTestPluginConfig;

class TestPlugin : public PlugCore::Plugin
{
public:
    TestPlugin();

    // This and the other text getters point into fConfig, so the pointers last only as long as the
    // plug-in.
    const char* name() const override { return fConfig.name.c_str(); }
    const char* label() const override { return "test"; }
    const char* description() const override { return fConfig.description.c_str(); }
    const char* maker() const override { return fConfig.maker.c_str(); }
    const char* homePage() const override { return fConfig.homePage.c_str(); }
    const char* license() const override { return fConfig.license.c_str(); }
    uint32_t version() const override { return fConfig.version; }
    int64_t uniqueId() const override { return 0x54455354; }

    void describeAudioPort(bool isInput, uint32_t index, PlugCore::AudioPortInfo& port) override;
    void describeParameter(uint32_t index, PlugCore::ParameterInfo& parameter) override;
    void describePortGroup(uint32_t groupId, PlugCore::PortGroupInfo& portGroup) override;
    void describeProgramName(uint32_t index, PlugCore::String& name) override;

    float parameterValue(uint32_t index) const override;
    void applyParameterValue(uint32_t index, float value) override;
    void applyProgram(uint32_t index) override;

    void activate() override;
    void deactivate() override;
    void run(const float** inputs, float** outputs, uint32_t frames) override;
    void onBufferSizeChange(uint32_t bufferSize) override;
    void onSampleRateChange(double sampleRate) override;

    // Public, so a test can read or set values without adding to the call log.
    std::vector<float> fValues;

private:
    // Const, so strings already handed out as pointers cannot change or move during the plug-in's
    // life.
    const TestPluginConfig fConfig;
};

// The most recently created test plug-in.
extern TestPlugin* gLastTestPlugin;
