// SPDX-License-Identifier: ISC
// The records in which a plug-in describes itself, and their hint bits and ids.
#pragma once

#include "String.hpp"

#include <cstdint>

namespace PlugCore {

constexpr uint32_t kPluginNumInputs = 2;
constexpr uint32_t kPluginNumOutputs = 2;
constexpr const char* kPluginName = "Quietan";

// Audio-port hints.
constexpr uint32_t kAudioPortCV = 0x001;
constexpr uint32_t kAudioPortSidechain = 0x002;
constexpr uint32_t kCVPortBipolar = 0x010;          // -1..1 (scaled: -5..5)
constexpr uint32_t kCVPortNegativeUnipolar = 0x020; // -1..0 (scaled: -10..0)
constexpr uint32_t kCVPortPositiveUnipolar = 0x040; //  0..1 (scaled: 0..10)
constexpr uint32_t kCVPortScaled = 0x080;
constexpr uint32_t kCVPortOptional = 0x100;

// Parameter hints.
constexpr uint32_t kParamAutomatable = 0x01;
constexpr uint32_t kParamBoolean = 0x02;
constexpr uint32_t kParamInteger = 0x04;
constexpr uint32_t kParamLogarithmic = 0x08;
constexpr uint32_t kParamOutput = 0x10;
constexpr uint32_t kParamTrigger = 0x20;          // meaningful only with kParamBoolean
constexpr uint32_t kParamNotOnGui = 0x40;

// Designations. A bypass parameter is shown to hosts inverted, as "enabled".
constexpr uint32_t kDesignationNone = 0;
constexpr uint32_t kDesignationBypass = 1;

// Port group ids; a plug-in's own groups count from 0 upwards.
constexpr uint32_t kPortGroupNone = static_cast<uint32_t>(-1);
constexpr uint32_t kPortGroupMono = static_cast<uint32_t>(-2);
constexpr uint32_t kPortGroupStereo = static_cast<uint32_t>(-3);

struct AudioPortInfo {
    uint32_t hints = 0;
    String name;
    String symbol;
    uint32_t groupId = kPortGroupNone;
};

struct ParameterRange {
    float defaultValue;
    float minimum;
    float maximum;
};

struct EnumValue {
    float value = 0.0f;
    String label;
};

struct EnumValueList {
    uint8_t count = 0;
    bool restricted = false;
    EnumValue* values = nullptr; // heap array of count entries, or null
    bool ownsValues = true;      // destroying the parameter deletes values
};

struct ParameterInfo {
    uint32_t hints = 0;
    String name;
    String shortName;
    String symbol;
    String unit;
    String description;
    ParameterRange range = { 0.0f, 0.0f, 1.0f };
    EnumValueList enumeration;
    uint32_t designation = kDesignationNone;
    uint8_t midiController = 0; // 0: none
    uint32_t groupId = kPortGroupNone;

    ParameterInfo() = default;
    ParameterInfo(const ParameterInfo&) = delete;
    ParameterInfo& operator=(const ParameterInfo&) = delete;
    ~ParameterInfo()
    {
        if (enumeration.ownsValues && enumeration.values != nullptr)
            delete[] enumeration.values;
    }
};

struct PortGroupInfo {
    String name;
    String symbol;
    uint32_t groupId = kPortGroupNone;
};

struct PluginData {
    AudioPortInfo* audioPorts = nullptr; // inputs first, then outputs
    uint32_t parameterCount = 0;
    ParameterInfo* parameters = nullptr;
    uint32_t portGroupCount = 0;
    PortGroupInfo* portGroups = nullptr;
    uint32_t programCount = 0;
    String* programNames = nullptr;
    uint32_t bufferSize = 0;   // frames
    double sampleRate = 0.0;   // Hz
    bool outOfMemory = false;  // a record array could not be allocated
};

// Answered by the facade's guarded accessors when a guard fails; never modified.
extern const String kFallbackString;
extern const AudioPortInfo kFallbackAudioPort;
extern const EnumValueList kFallbackEnumeration;
extern const PortGroupInfo kFallbackPortGroup;
extern const ParameterRange kFallbackRange;

} // namespace PlugCore
