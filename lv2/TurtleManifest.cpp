// SPDX-License-Identifier: ISC
// manifest.ttl: the plug-in, its binary and document, and one entry per preset.
#include "Lv2Uris.hpp"
#include "TurtleGenerator.hpp"

#include <lv2/core/lv2.h>
#include <lv2/presets/presets.h>

namespace PlugCore {
namespace Turtle {

// Builds the text of manifest.ttl in memory; the generator writes it to disk. One subject names
// the plug-in, its binary and its main document, then each program adds a preset subject that
// points back to the plug-in. The program count and names come from the facade, and no program is
// loaded for it.
String manifestDocument(const PluginFacade& facade, const String& libraryName, const String& documentName)
{
    String text;
    text += "@prefix lv2:  <" LV2_CORE_PREFIX "> .\n";
    text += String("@prefix rdfs: <") + kRdfSchemaNamespace + "> .\n";
    text += "@prefix pset: <" LV2_PRESETS_PREFIX "> .\n";
    text += "\n";
    text += String("<") + kPluginUri + ">\n";
    text += "    a lv2:Plugin ;\n";
    text += "    lv2:binary <" + libraryName + ".so> ;\n";
    text += "    rdfs:seeAlso <" + documentName + "> .\n";
    text += "\n";

    const uint32_t programCount = facade.programCount();
    for (uint32_t i = 0; i < programCount; ++i) {
        const String& name = facade.programName(i);
        // Numbers start at one: program 0 becomes preset001.
        String entry = presetSubject(i);
        entry += "    a pset:Preset ;\n";
        entry += String("    lv2:appliesTo <") + kPluginUri + "> ;\n";
        // Only a double quote selects the long form here.
        if (name.containsChar('"'))
            appendQuoted(entry, "    rdfs:label", name, true, " ;\n");
        else
            appendQuoted(entry, "    rdfs:label ", name, false, " ;\n");
        // The manifest holds only the label; a host follows this link for the rest of the preset.
        entry += "    rdfs:seeAlso <presets.ttl> .\n";
        entry += "\n";
        text += entry;
    }
    return text;
}

} // namespace Turtle
} // namespace PlugCore
