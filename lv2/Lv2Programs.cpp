// SPDX-License-Identifier: ISC
// The programs interface: listing and selecting the plug-in's programs.
#include "Lv2Instance.hpp"

namespace PlugCore {
namespace Lv2 {

namespace {

constexpr uint32_t kProgramsPerBank = 128;

const Lv2ProgramDescriptor* getProgram(LV2_Handle handle, uint32_t index)
{
    Lv2Instance* const instance = static_cast<Lv2Instance*>(handle);
    if (index >= instance->fFacade.programCount())
        return nullptr;
    // One record per instance: a call on another instance never overwrites it.
    Lv2ProgramDescriptor& descriptor = instance->fProgramDescriptor;
    descriptor.bank = index / kProgramsPerBank;
    descriptor.program = index % kProgramsPerBank;
    descriptor.name = instance->fFacade.programName(index).buffer();
    return &descriptor;
}

void selectProgram(LV2_Handle handle, uint32_t bank, uint32_t program)
{
    Lv2Instance* const instance = static_cast<Lv2Instance*>(handle);
    PluginFacade& facade = instance->fFacade;

    // Computed without 32-bit wrap-around, so a huge bank never selects a low program.
    const uint64_t index = uint64_t(bank) * kProgramsPerBank + program;
    if (index >= facade.programCount())
        return;
    facade.applyProgram(static_cast<uint32_t>(index));

    // Show the program's values on the host's input ports; as fLastValues
    // matches them, the next run passes none of them back.
    for (uint32_t i = 0; i < instance->fParameterCount; ++i) {
        if ((instance->fPortKinds[i] & kPortKindOutput) == 0)
            showParameterOnPort(*instance, i);
    }
    // The last values moved: the next run compares every port again.
    instance->fSeenValid = false;
}

} // namespace

const Lv2ProgramsInterface kProgramsInterface = { getProgram, selectProgram };

} // namespace Lv2
} // namespace PlugCore
