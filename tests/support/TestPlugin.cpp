// SPDX-License-Identifier: ISC
#include "TestPlugin.hpp"

#include <new>

// A plug-in that computes no audio: it answers queries from its copy of the global configuration
// and logs the calls that matter to tests as lines of text. A test fills gTestPluginConfig first,
// because the copy is taken at construction and later changes do not reach an existing plug-in.
// Parameter values start at their defaults and then follow applied values and programs. Nothing
// here empties the log, so a test must clear it to see only its own calls.
std::vector<std::string> gTestPluginCalls;
TestPluginConfig gTestPluginConfig;
TestPlugin* gLastTestPlugin = nullptr;

// The base class is initialised before fConfig, so its counts have to come from the global.
TestPlugin::TestPlugin()
    : Plugin(static_cast<uint32_t>(gTestPluginConfig.parameters.size()),
             static_cast<uint32_t>(gTestPluginConfig.programs.size()), gTestPluginConfig.stateCount),
      fConfig(gTestPluginConfig)
{
    for (const TestParameter& p : fConfig.parameters)
        fValues.push_back(p.def);
}

void TestPlugin::describeAudioPort(bool isInput, uint32_t index, PlugCore::AudioPortInfo& port)
{
    // The four slots hold both inputs, then both outputs: output 1 is slot 3.
    const uint32_t slot = isInput ? index : 2 + index;
    port.hints = fConfig.audioHints[slot];
    port.groupId = fConfig.audioGroups[slot];
    // Called last, so the base class sees the configured hints and group.
    Plugin::describeAudioPort(isInput, index, port);
}

void TestPlugin::describeParameter(uint32_t index, PlugCore::ParameterInfo& parameter)
{
    const TestParameter& p = fConfig.parameters.at(index);
    parameter.name = p.name.c_str();
    parameter.symbol = p.symbol.c_str();
    parameter.unit = p.unit.c_str();
    parameter.hints = p.hints;
    parameter.range = { p.def, p.min, p.max };
    parameter.designation = p.designation;
    parameter.groupId = p.groupId;
    parameter.shortName = p.shortName.c_str();
    parameter.description = p.description.c_str();
    parameter.midiController = p.midiController;
    if (!p.enumeration.empty()) {
        // The count is eight bits wide, so an enumeration may have at most 255 entries.
        parameter.enumeration.count = static_cast<uint8_t>(p.enumeration.size());
        parameter.enumeration.restricted = p.restricted;
        parameter.enumeration.values = new PlugCore::EnumValue[p.enumeration.size()];
        for (size_t e = 0; e < p.enumeration.size(); ++e) {
            parameter.enumeration.values[e].value = p.enumeration[e].first;
            parameter.enumeration.values[e].label = p.enumeration[e].second.c_str();
        }
    }
}

void TestPlugin::describePortGroup(uint32_t groupId, PlugCore::PortGroupInfo& portGroup)
{
    // Logged before the search, so requests for unknown groups show up too.
    gTestPluginCalls.push_back("describePortGroup " + std::to_string(groupId));
    for (const TestGroup& g : fConfig.groups) {
        if (g.id == groupId) {
            portGroup.name = g.name.c_str();
            portGroup.symbol = g.symbol.c_str();
            return;
        }
    }
    // Only ids that no configured group has get this far.
    Plugin::describePortGroup(groupId, portGroup);
}

void TestPlugin::describeProgramName(uint32_t index, PlugCore::String& name)
{
    name = fConfig.programs.at(index).c_str();
}

float TestPlugin::parameterValue(uint32_t index) const
{
    return index < fValues.size() ? fValues[index] : 0.0f;
}

void TestPlugin::applyParameterValue(uint32_t index, float value)
{
    // std::to_string writes six decimals, so applying 0.5 to parameter 0 logs "apply 0 0.500000".
    // An index out of range is logged but stores nothing.
    gTestPluginCalls.push_back("apply " + std::to_string(index) + " " + std::to_string(value));
    if (index < fValues.size())
        fValues[index] = value;
}

void TestPlugin::applyProgram(uint32_t index)
{
    gTestPluginCalls.push_back("program " + std::to_string(index));
    // A program without a row of values is logged and changes nothing. A row replaces the whole
    // vector, so parameters beyond a short row read as 0 afterwards.
    if (index < fConfig.programValues.size())
        fValues = fConfig.programValues[index];
}

void TestPlugin::activate() { gTestPluginCalls.push_back("activate"); }
void TestPlugin::deactivate() { gTestPluginCalls.push_back("deactivate"); }

void TestPlugin::run(const float**, float**, uint32_t frames)
{
    // The output buffers are left unwritten.
    gTestPluginCalls.push_back("run " + std::to_string(frames));
}

void TestPlugin::onBufferSizeChange(uint32_t bufferSize)
{
    gTestPluginCalls.push_back("bufferSize " + std::to_string(bufferSize));
}

void TestPlugin::onSampleRateChange(double sampleRate)
{
    gTestPluginCalls.push_back("sampleRate " + std::to_string(sampleRate));
}

namespace PlugCore {

Plugin* createPluginInstance()
{
    // Leaves gLastTestPlugin pointing at whatever was created before.
    if (gTestPluginConfig.failCreation)
        return nullptr;
    // The global only observes: it does not own the plug-in and is not reset when that is deleted.
    gLastTestPlugin = new (std::nothrow) TestPlugin;
    return gLastTestPlugin;
}

} // namespace PlugCore
