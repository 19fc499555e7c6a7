// SPDX-License-Identifier: ISC
// Lv2Instance: the record behind an LV2 handle, and the binding's functions.
#pragma once

#include "Lv2ProgramsExtension.hpp"
#include "plugcore/PluginFacade.hpp"

#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdint>

namespace PlugCore {

// URIDs mapped once at instantiation, in this order.
struct Lv2Urids {
    LV2_URID atomBlank, atomObject, atomDouble, atomFloat, atomInt, atomLong, atomPath, atomSequence,
        atomString, atomUrid, keyValueState, midiEvent, patchSet, patchProperty, patchValue,
        timePosition, timeBar, timeBarBeat, timeBeatUnit, timeBeatsPerBar, timeBeatsPerMinute,
        timeTicksPerBeat, timeFrame, timeSpeed;
};

struct Lv2Instance {
    PluginFacade fFacade;
    bool fNominalBlockLengthGiven = false;
    const float* fAudioInputs[kPluginNumInputs] = {};
    float* fAudioOutputs[kPluginNumOutputs] = {};
    float** fControlPorts = nullptr; // per parameter, LV2 port 4 + i
    float* fLastValues = nullptr;    // per parameter, plug-in form (never inverted)
    // A parameter's record is fixed once the plug-in is made: run() reads
    // the count and each port's kind from here, not through the facade.
    uint32_t fParameterCount = 0;
    uint8_t* fPortKinds = nullptr;   // per parameter, kPortKind* bits
    uint32_t* fInputParameters = nullptr; // the parameters that are inputs, in order
    uint32_t fInputCount = 0;
    bool fHasOutputParameters = false;
    // The bits run() last read from each input's port (per parameter). While
    // fSeenValid holds and every input port still holds those bits, no value
    // can have changed: run() then skips the comparisons. Anything else that
    // moves a control port or a last value clears fSeenValid.
    uint32_t* fSeenBits = nullptr;
    bool fSeenValid = false;
    Lv2Urids fMappedUrids = {};
    const LV2_URID_Map* fHostUridMap = nullptr;
    // What get_program returned last on this instance.
    Lv2ProgramDescriptor fProgramDescriptor = { 0, 0, nullptr };

    Lv2Instance() noexcept = default;
    ~Lv2Instance()
    {
        delete[] fControlPorts;
        delete[] fLastValues;
        delete[] fPortKinds;
        delete[] fInputParameters;
        delete[] fSeenBits;
    }
    Lv2Instance(const Lv2Instance&) = delete;
    Lv2Instance& operator=(const Lv2Instance&) = delete;
};

// Port layout: audio inputs 0 and 1, audio outputs 2 and 3, parameter i at 4 + i.
constexpr uint32_t kFirstControlPort = kPluginNumInputs + kPluginNumOutputs;

// What run() needs to know of a parameter's port.
constexpr uint8_t kPortKindOutput = 1;  // written by the plug-in
constexpr uint8_t kPortKindBypass = 2;  // shown inverted (portForm)

// The smallest change of a control value that is passed on (2^-23).
constexpr float kControlEpsilon = 1.1920929e-7f;

// A bypass parameter is shown on its port as 1 - value, in both directions.
inline float portForm(uint8_t portKind, float value) noexcept
{
    return (portKind & kPortKindBypass) != 0 ? 1.0f - value : value;
}

// Reads parameter index from the plug-in into fLastValues and shows it on
// its port, when connected, in port form.
inline void showParameterOnPort(Lv2Instance& instance, uint32_t index) noexcept
{
    const PluginFacade& facade = instance.fFacade;
    const float value = facade.parameterValue(index);
    instance.fLastValues[index] = value;
    if (float* const port = instance.fControlPorts[index])
        *port = portForm(instance.fPortKinds[index], value);
}

// An option is read only when its type matches and its value holds a whole
// 32-bit number; hosts send options of types and sizes we do not expect.
inline bool readInt32Option(const LV2_Options_Option& option, LV2_URID intType, uint32_t& value) noexcept
{
    if (option.type != intType || option.value == nullptr || option.size < sizeof(int32_t))
        return false;
    value = static_cast<uint32_t>(*static_cast<const int32_t*>(option.value));
    return true;
}

inline bool readFloatOption(const LV2_Options_Option& option, LV2_URID floatType, float& value) noexcept
{
    if (option.type != floatType || option.value == nullptr || option.size < sizeof(float))
        return false;
    value = *static_cast<const float*>(option.value);
    return true;
}

namespace Lv2 {

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double sampleRate, const char* bundlePath,
                       const LV2_Feature* const* features);
void connectPort(LV2_Handle handle, uint32_t port, void* data);
void activate(LV2_Handle handle);
void run(LV2_Handle handle, uint32_t frames);
void deactivate(LV2_Handle handle);
void cleanup(LV2_Handle handle);
const void* extensionData(const char* uri);

extern const LV2_Options_Interface kOptionsInterface;
extern const Lv2ProgramsInterface kProgramsInterface;

} // namespace Lv2
} // namespace PlugCore

extern "C" {
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index);
LV2_SYMBOL_EXPORT void lv2_generate_ttl(const char* basename);
}
