// SPDX-License-Identifier: ISC
// The library's one LV2 descriptor, the discovery entry and extension_data.
#include "Lv2Instance.hpp"
#include "Lv2Uris.hpp"

#include <cstring>

namespace PlugCore {
namespace Lv2 {

namespace {

const LV2_Descriptor kDescriptor = {
    kPluginUri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData,
};

} // namespace

const void* extensionData(const char* uri)
{
    if (uri == nullptr)
        return nullptr;
    if (std::strcmp(uri, LV2_OPTIONS__interface) == 0)
        return &kOptionsInterface;
    if (std::strcmp(uri, kKxStudioProgramsInterfaceUri) == 0)
        return &kProgramsInterface;
    return nullptr;
}

const LV2_Descriptor* descriptorAt(uint32_t index) noexcept
{
    return index == 0 ? &kDescriptor : nullptr;
}

} // namespace Lv2
} // namespace PlugCore

const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    return PlugCore::Lv2::descriptorAt(index);
}
