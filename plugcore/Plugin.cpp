// SPDX-License-Identifier: ISC
#include "Plugin.hpp"

#include "Log.hpp"

#include <new>

namespace PlugCore {

// Implements the parts of an effect that its concrete class inherits: storage for its descriptions
// and neutral default behaviour. The constructor takes the buffer size and sample rate from these
// pending values and allocates the arrays, but leaves them unfilled, because virtual calls made
// there would not reach the concrete class. PluginFacade fills them afterwards. Failed allocations
// are recorded in outOfMemory or as a null record, which PluginFacade::isComplete() tests.
uint32_t gPendingBufferSize = 0;
double gPendingSampleRate = 0.0;

std::mutex& handOffMutex() noexcept
{
    // Created at the first call, so it is ready even for callers that run during static
    // initialisation.
    static std::mutex mutex;
    return mutex;
}

// The facade returns these by reference for bad indexes or absent data, so they need static
// lifetime.
const String kFallbackString;
const AudioPortInfo kFallbackAudioPort;
const EnumValueList kFallbackEnumeration = { 0, false, nullptr, false };
const PortGroupInfo kFallbackPortGroup;
const ParameterRange kFallbackRange = { 0.0f, 0.0f, 1.0f };

Plugin::Plugin(uint32_t parameterCount, uint32_t programCount, uint32_t stateCount) noexcept
    : fPluginData(nullptr)
{
    // The constructor is noexcept, so a throwing new would end the process; a null result leaves
    // fPluginData null instead.
    PluginData* const data = new (std::nothrow) PluginData;
    if (data == nullptr) {
        PC_REPORT_ASSERTION("fPluginData != nullptr");
        return;
    }
    data->bufferSize = gPendingBufferSize;
    data->sampleRate = gPendingSampleRate;

    const uint32_t bufferSize = data->bufferSize;
    const double sampleRate = data->sampleRate;
    // A zero is only reported; construction continues with it.
    PC_CHECK(bufferSize != 0);
    PC_CHECK(pc_isNotZero(sampleRate));

    fPluginData = data;

    // One array serves both directions, inputs first; the facade's indexing depends on that.
    data->audioPorts = new (std::nothrow) AudioPortInfo[kPluginNumInputs + kPluginNumOutputs];
    if (data->audioPorts == nullptr)
        data->outOfMemory = true;

    if (parameterCount != 0) {
        data->parameters = new (std::nothrow) ParameterInfo[parameterCount];
        // The count is set only once the array exists, so loops over it never reach a null array.
        if (data->parameters != nullptr)
            data->parameterCount = parameterCount;
        else
            data->outOfMemory = true;
    }

    if (programCount != 0) {
        data->programNames = new (std::nothrow) String[programCount];
        if (data->programNames != nullptr)
            data->programCount = programCount;
        else
            data->outOfMemory = true;
    }

    if (stateCount != 0)
        logWarning("PlugCore warning: Plugins with state must define `PLUGCORE_PLUGIN_WANT_STATE` to 1");
}

Plugin::~Plugin()
{
    PluginData* const data = fPluginData;
    if (data == nullptr)
        return;
    // Arrays are released from their last element to the first by delete[].
    delete[] data->audioPorts;
    delete[] data->parameters;
    delete[] data->portGroups;
    delete[] data->programNames;
    delete data;
}

double Plugin::hostSampleRate() const noexcept
{
    return fPluginData != nullptr ? fPluginData->sampleRate : 0.0;
}

// Reads port.hints, so an override that wants the CV names sets the hints before calling this.
// Numbers start at one: input 0 becomes "Audio Input 1" with symbol "audio_in_1".
void Plugin::describeAudioPort(bool isInput, uint32_t index, AudioPortInfo& port)
{
    const String number(index + 1);
    if ((port.hints & kAudioPortCV) != 0) {
        port.name = (isInput ? "CV Input " : "CV Output ") + number;
        port.symbol = (isInput ? "cv_in_" : "cv_out_") + number;
    } else {
        port.name = (isInput ? "Audio Input " : "Audio Output ") + number;
        port.symbol = (isInput ? "audio_in_" : "audio_out_") + number;
    }
}

void Plugin::describeParameter(uint32_t, ParameterInfo&) {}

void Plugin::describePortGroup(uint32_t groupId, PortGroupInfo& portGroup)
{
    fillPredefinedPortGroup(groupId, portGroup);
}

void Plugin::fillPredefinedPortGroup(uint32_t groupId, PortGroupInfo& portGroup) noexcept
{
    switch (groupId) {
    case kPortGroupMono:
        portGroup.name = "Mono";
        portGroup.symbol = "plugcore_mono";
        break;
    case kPortGroupStereo:
        portGroup.name = "Stereo";
        portGroup.symbol = "plugcore_stereo";
        break;
    case kPortGroupNone:
        portGroup.name.clear();
        portGroup.symbol.clear();
        break;
    // Other ids keep their name and symbol; an effect with its own groups must override
    // describePortGroup().
    default:
        break;
    }
}

float Plugin::parameterValue(uint32_t) const { return 0.0f; }
void Plugin::applyParameterValue(uint32_t, float) {}
void Plugin::applyProgram(uint32_t) {}
void Plugin::onBufferSizeChange(uint32_t) {}
void Plugin::onSampleRateChange(double) {}

} // namespace PlugCore
