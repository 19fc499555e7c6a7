// SPDX-License-Identifier: ISC
// connect_port, activate, run, deactivate and cleanup of a live instance.
//
// The host never calls two of these on one instance at the same time; run()
// comes from its audio thread and allocates, locks and logs nothing.
#include "Lv2Instance.hpp"

#include <cmath>
#include <cstring>

namespace PlugCore {
namespace Lv2 {

void connectPort(LV2_Handle handle, uint32_t port, void* data)
{
    Lv2Instance* const instance = static_cast<Lv2Instance*>(handle);
    if (port < kPluginNumInputs) {
        instance->fAudioInputs[port] = static_cast<const float*>(data);
        return;
    }
    if (port < kFirstControlPort) {
        instance->fAudioOutputs[port - kPluginNumInputs] = static_cast<float*>(data);
        return;
    }
    // Ports at or beyond 4 + parameter count are ignored.
    const uint32_t index = port - kFirstControlPort;
    if (index < instance->fParameterCount) {
        instance->fControlPorts[index] = static_cast<float*>(data);
        instance->fSeenValid = false;
    }
}

void activate(LV2_Handle handle)
{
    static_cast<Lv2Instance*>(handle)->fFacade.activate();
}

void deactivate(LV2_Handle handle)
{
    static_cast<Lv2Instance*>(handle)->fFacade.deactivate();
}

namespace {

// Whether every input control port still holds the bits the last full pass
// read, with nothing else moved since: then no value can have changed.
inline bool controlsAsLastRead(const Lv2Instance& instance) noexcept
{
    if (!instance.fSeenValid)
        return false;
    uint32_t differ = 0;
    for (uint32_t k = 0; k < instance.fInputCount; ++k) {
        const uint32_t i = instance.fInputParameters[k];
        uint32_t bits;
        std::memcpy(&bits, instance.fControlPorts[i], sizeof bits);
        differ |= bits ^ instance.fSeenBits[i];
    }
    return differ == 0;
}

// Control inputs: pass on only what changed since the last value we passed
// or read; a NaN never counts as a change. Remembers the bits it read.
__attribute__((noinline)) void passControlChanges(Lv2Instance& instance) noexcept
{
    PluginFacade& facade = instance.fFacade;
    const uint8_t* const kinds = instance.fPortKinds;
    float* const* const ports = instance.fControlPorts;
    float* const lastValues = instance.fLastValues;
    bool connected = true;
    for (uint32_t k = 0; k < instance.fInputCount; ++k) {
        const uint32_t i = instance.fInputParameters[k];
        const float* const port = ports[i];
        if (port == nullptr) {
            connected = false;
            continue;
        }
        const float raw = *port;
        std::memcpy(&instance.fSeenBits[i], &raw, sizeof raw);
        const float value = portForm(kinds[i], raw);
        if (std::fabs(lastValues[i] - value) >= kControlEpsilon) {
            lastValues[i] = value;
            facade.applyParameterValue(i, value);
        }
    }
    // An unconnected port has no bits to hold: every run compares again.
    instance.fSeenValid = connected;
}

} // namespace

void run(LV2_Handle handle, uint32_t frames)
{
    Lv2Instance* const instance = static_cast<Lv2Instance*>(handle);

    if (!controlsAsLastRead(*instance))
        passControlChanges(*instance);

    // The facade activates the plug-in first if the host never did.
    if (frames != 0)
        instance->fFacade.run(instance->fAudioInputs, instance->fAudioOutputs, frames);

    // Control outputs are written on every call, also with 0 frames.
    if (instance->fHasOutputParameters) {
        for (uint32_t i = 0; i < instance->fParameterCount; ++i) {
            if ((instance->fPortKinds[i] & kPortKindOutput) != 0)
                showParameterOnPort(*instance, i);
        }
    }
}

void cleanup(LV2_Handle handle)
{
    // The plug-in is not deactivated first: destruction releases everything.
    delete static_cast<Lv2Instance*>(handle);
}

} // namespace Lv2
} // namespace PlugCore
