// SPDX-License-Identifier: ISC
// The port-group subjects that end the plug-in document, and presets.ttl.
#include "Lv2Instance.hpp"
#include "Lv2Uris.hpp"
#include "TurtleGenerator.hpp"
#include "plugcore/Log.hpp"

#include <lv2/core/lv2.h>
#include <lv2/presets/presets.h>

#include <cstring>

namespace PlugCore {
namespace Turtle {

namespace {

// A group fed by inputs only is an input group, by outputs only an output
// group; one fed by both, or by nothing, is a plain group.
const char* groupClass(const PluginFacade& facade, uint32_t groupId)
{
    bool input = facade.audioPort(true, 0).groupId == groupId || facade.audioPort(true, 1).groupId == groupId;
    bool output = facade.audioPort(false, 0).groupId == groupId || facade.audioPort(false, 1).groupId == groupId;

    const uint32_t count = facade.parameterCount();
    for (uint32_t i = 0; i < count && !(input && output); ++i) {
        if (facade.parameterGroupId(i) != groupId)
            continue;
        if ((facade.parameterHints(i) & kParamOutput) != 0)
            output = true;
        else
            input = true;
    }
    if (input && !output)
        return "pg:InputGroup";
    if (output && !input)
        return "pg:OutputGroup";
    return "pg:Group";
}

// Preset values are written as decimal literals, so every host reads a float:
// some apply only floats, and an integer literal reaches them as an atom Int.
String decimal(const String& number)
{
    const char* const text = number.buffer();
    if (std::strpbrk(text, ".eE") != nullptr || std::strstr(text, "inf") != nullptr || std::strstr(text, "nan") != nullptr)
        return number;
    return number + ".0";
}

} // namespace

String portGroupSubjects(const PluginFacade& facade)
{
    String text;
    const uint32_t count = facade.portGroupCount();
    for (uint32_t index = 0; index < count; ++index) {
        const PortGroupInfo& portGroup = facade.portGroupByIndex(index);
        if (!PC_CHECK(portGroup.groupId != kPortGroupNone))
            continue;
        if (!PC_CHECK(portGroup.symbol.isNotEmpty()))
            continue;

        text += String("\n<") + kPluginUri + "#portGroup_" + portGroup.symbol + ">\n";
        text += String("    a ") + groupClass(facade, portGroup.groupId);
        if (portGroup.groupId == kPortGroupStereo)
            text += " , pg:StereoGroup";
        else if (portGroup.groupId == kPortGroupMono)
            text += " , pg:MonoGroup";
        text += " ;\n";
        text += "    lv2:name \"" + portGroup.name + "\" ;\n";
        text += "    lv2:symbol \"" + portGroup.symbol + "\" .\n";
    }
    return text;
}

bool presetsDocument(PluginFacade& facade, String& document)
{
    document = "@prefix lv2:   <" LV2_CORE_PREFIX "> .\n";
    document += "@prefix pset:  <" LV2_PRESETS_PREFIX "> .\n";
    document += "\n";

    const bool valid = facade.data() != nullptr && facade.parameterCount() != 0;
    if (!valid) {
        reportAssertionWithMessage("Programs require parameters or full state", "valid", __FILE__, __LINE__);
        document.clear();
        return false;
    }

    const uint32_t parameterCount = facade.parameterCount();
    const uint32_t programCount = facade.programCount();
    for (uint32_t p = 0; p < programCount; ++p) {
        facade.applyProgram(p);

        String preset = presetSubject(p);
        bool first = true;
        for (uint32_t j = 0; j < parameterCount; ++j) {
            const uint32_t hints = facade.parameterHints(j);
            if ((hints & kParamOutput) != 0)
                continue;

            float value = facade.parameterValue(j);
            String symbol;
            if (facade.parameterDesignation(j) == kDesignationBypass) {
                // As the enabled port shows it.
                symbol = "lv2_enabled";
                value = 1.0f - value;
            } else {
                symbol = parameterPortSymbol(facade, j);
            }

            preset += first ? "    lv2:port [\n" : "    [\n";
            first = false;
            preset += "        lv2:symbol \"" + symbol + "\" ;\n";
            const String number = (hints & kParamInteger) != 0 ? integer(value) : num(value);
            preset += "        pset:value " + decimal(number) + " ;\n";

            bool laterInput = false;
            for (uint32_t k = j + 1; k < parameterCount && !laterInput; ++k)
                laterInput = (facade.parameterHints(k) & kParamOutput) == 0;
            preset += laterInput ? "    ] ,\n" : "    ] .\n\n";
        }
        // A plug-in whose parameters are all outputs still gets a complete statement.
        if (first)
            preset += "    a pset:Preset .\n\n";
        document += preset;
    }
    return true;
}

} // namespace Turtle
} // namespace PlugCore
