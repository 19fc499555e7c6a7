// SPDX-License-Identifier: ISC
// PluginFacade: owns one plug-in and gives host-side code guarded access to it.
//
// Every accessor tests its invariant first; a failed test is reported and the
// accessor answers a neutral value instead of touching missing data.
#pragma once

#include "Log.hpp"
#include "Plugin.hpp"

namespace PlugCore {

class PluginFacade
{
public:
    PluginFacade() noexcept;
    ~PluginFacade();

    PluginFacade(const PluginFacade&) = delete;
    PluginFacade& operator=(const PluginFacade&) = delete;

    // False when the plug-in or one of its record arrays could not be allocated.
    bool isComplete() const noexcept;

    const char* name() const noexcept;
    const char* description() const noexcept;
    const char* maker() const noexcept;
    const char* homePage() const noexcept;
    const char* license() const noexcept;
    uint32_t version() const noexcept;

    const AudioPortInfo& audioPort(bool isInput, uint32_t index) const noexcept;

    uint32_t parameterCount() const noexcept;
    uint32_t parameterHints(uint32_t index) const noexcept;
    uint32_t parameterDesignation(uint32_t index) const noexcept;
    const String& parameterName(uint32_t index) const noexcept;
    const String& parameterShortName(uint32_t index) const noexcept;
    const String& parameterSymbol(uint32_t index) const noexcept;
    const String& parameterUnit(uint32_t index) const noexcept;
    const String& parameterDescription(uint32_t index) const noexcept;
    const EnumValueList& parameterEnumeration(uint32_t index) const noexcept;
    const ParameterRange& parameterRange(uint32_t index) const noexcept;
    uint8_t parameterMidiController(uint32_t index) const noexcept;
    uint32_t parameterGroupId(uint32_t index) const noexcept;
    float parameterValue(uint32_t index) const noexcept;
    void applyParameterValue(uint32_t index, float value) noexcept;

    uint32_t portGroupCount() const noexcept;
    const PortGroupInfo& portGroupById(uint32_t groupId) const noexcept;
    const PortGroupInfo& portGroupByIndex(uint32_t index) const noexcept;
    const String& portGroupSymbolForId(uint32_t groupId) const noexcept;

    uint32_t programCount() const noexcept;
    const String& programName(uint32_t index) const noexcept;
    void applyProgram(uint32_t index) noexcept;

    bool isActive() const noexcept { return fIsActive; }
    void activate() noexcept;
    void deactivate() noexcept;
    // In the header: it is called on every audio cycle.
    void run(const float** inputs, float** outputs, uint32_t frames) noexcept
    {
        if (!PC_CHECK(fData != nullptr))
            return;
        if (!PC_CHECK(fPlugin != nullptr))
            return;
        if (!fIsActive)
            activateForRun();
        fPlugin->run(inputs, outputs, frames);
    }
    void changeBufferSize(uint32_t bufferSize) noexcept;
    void changeSampleRate(double sampleRate) noexcept;

    // Read-only view of the plug-in's records, for checks and tests.
    const PluginData* data() const noexcept { return fData; }

private:
    Plugin* fPlugin;
    PluginData* fData;
    bool fIsActive;

    // Hosts may run without activating first: activates without a report.
    void activateForRun() noexcept;
    void buildPortGroups() noexcept;
    const ParameterInfo* parameterAt(uint32_t index) const noexcept;
};

} // namespace PlugCore
