// SPDX-License-Identifier: ISC
// The programs extension's records, declared from their published layout.
#pragma once

#include <lv2/core/lv2.h>

#include <cstdint>

extern "C" {

typedef struct {
    uint32_t bank;
    uint32_t program;
    const char* name;
} Lv2ProgramDescriptor;

typedef struct {
    // Null past the end of the list; the record stays valid until the next
    // get_program on the same instance.
    const Lv2ProgramDescriptor* (*get_program)(LV2_Handle handle, uint32_t index);
    // An invalid bank or program is ignored.
    void (*select_program)(LV2_Handle handle, uint32_t bank, uint32_t program);
} Lv2ProgramsInterface;

}
