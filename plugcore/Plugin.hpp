// SPDX-License-Identifier: ISC
// Plugin: the abstract plug-in that a concrete effect fills in.
#pragma once

#include "PluginRecords.hpp"

#include <cstdint>
#include <mutex>

namespace PlugCore {

// Construction hand-off: plug-in constructors take no host arguments, so a host
// adapter sets these immediately before it constructs a facade.
extern uint32_t gPendingBufferSize;
extern double gPendingSampleRate;

// Held by every writer of the hand-off values from setting them until the
// facade is built, so concurrent instantiations never mix their values.
// Never touched on the audio thread.
std::mutex& handOffMutex() noexcept;

// The one hand-off sequence of instantiation and the generator: under the
// lock, set the values, construct, and clear them again. Returns what
// construct() built.
template <typename Construct>
auto constructWithHandOff(uint32_t bufferSize, double sampleRate, Construct construct) -> decltype(construct())
{
    const std::lock_guard<std::mutex> lock(handOffMutex());
    gPendingBufferSize = bufferSize;
    gPendingSampleRate = sampleRate;
    auto built = construct();
    gPendingBufferSize = 0;
    gPendingSampleRate = 0.0;
    return built;
}

inline bool pc_isNotZero(double value) noexcept
{
    return (value < 0.0 ? -value : value) >= 2.220446049250313e-16;
}

class Plugin
{
public:
    Plugin(uint32_t parameterCount, uint32_t programCount, uint32_t stateCount) noexcept;
    virtual ~Plugin();

    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    virtual const char* name() const { return kPluginName; }
    virtual const char* label() const = 0;
    virtual const char* description() const { return ""; }
    virtual const char* maker() const = 0;
    virtual const char* homePage() const { return ""; }
    virtual const char* license() const = 0;
    // major * 65536 + minor * 256 + micro
    virtual uint32_t version() const = 0;
    // A four-character code, first character in the most significant byte.
    virtual int64_t uniqueId() const = 0;

    virtual void describeAudioPort(bool isInput, uint32_t index, AudioPortInfo& port);
    virtual void describeParameter(uint32_t index, ParameterInfo& parameter);
    virtual void describePortGroup(uint32_t groupId, PortGroupInfo& portGroup);
    virtual void describeProgramName(uint32_t index, String& name) = 0;

    virtual float parameterValue(uint32_t index) const;
    virtual void applyParameterValue(uint32_t index, float value);
    virtual void applyProgram(uint32_t index);

    virtual void activate() {}
    virtual void deactivate() {}
    virtual void run(const float** inputs, float** outputs, uint32_t frames) = 0;

    virtual void onBufferSizeChange(uint32_t bufferSize);
    virtual void onSampleRateChange(double sampleRate);

    double hostSampleRate() const noexcept;

    // The predefined fill of "Mono" and "Stereo"; used by the default
    // describePortGroup and by the facade for the predefined ids.
    static void fillPredefinedPortGroup(uint32_t groupId, PortGroupInfo& portGroup) noexcept;

private:
    PluginData* fPluginData;
    friend class PluginFacade;
};

// Supplied by the concrete effect: a new heap object owned by the caller, or null.
Plugin* createPluginInstance();

} // namespace PlugCore
