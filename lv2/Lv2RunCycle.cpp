// connect_port, activate, run, deactivate and cleanup of a live instance.
//
// The host never calls two of these on one instance at the same time; run()
// comes from its audio thread and allocates, locks and logs nothing.
#include "Lv2Instance.hpp"

#include <cmath>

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
    if (index < instance->fParameterCount)
        instance->fControlPorts[index] = static_cast<float*>(data);
}

void activate(LV2_Handle handle)
{
    static_cast<Lv2Instance*>(handle)->fFacade.activate();
}

void deactivate(LV2_Handle handle)
{
    static_cast<Lv2Instance*>(handle)->fFacade.deactivate();
}

void run(LV2_Handle handle, uint32_t frames)
{
    Lv2Instance* const instance = static_cast<Lv2Instance*>(handle);
    PluginFacade& facade = instance->fFacade;

    // Control inputs: pass on only what changed since the last value we passed
    // or read; a NaN never counts as a change.
    const uint32_t count = instance->fParameterCount;
    const uint8_t* const kinds = instance->fPortKinds;
    float* const* const ports = instance->fControlPorts;
    float* const lastValues = instance->fLastValues;
    uint8_t kindsSeen = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t kind = kinds[i];
        const float* const port = ports[i];
        kindsSeen |= kind;
        if ((kind & kPortKindOutput) != 0 || port == nullptr)
            continue;
        const float value = portForm(kind, *port);
        if (std::fabs(lastValues[i] - value) >= kControlEpsilon) {
            lastValues[i] = value;
            facade.applyParameterValue(i, value);
        }
    }
    const bool outputs = (kindsSeen & kPortKindOutput) != 0;

    // The facade activates the plug-in first if the host never did.
    if (frames != 0)
        facade.run(instance->fAudioInputs, instance->fAudioOutputs, frames);

    // Control outputs are written on every call, also with 0 frames.
    for (uint32_t i = 0; outputs && i < count; ++i) {
        if ((kinds[i] & kPortKindOutput) != 0)
            showParameterOnPort(*instance, i);
    }
}

void cleanup(LV2_Handle handle)
{
    // The plug-in is not deactivated first: destruction releases everything.
    delete static_cast<Lv2Instance*>(handle);
}

} // namespace Lv2
} // namespace PlugCore
