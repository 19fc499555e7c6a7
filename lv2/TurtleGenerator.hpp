// SPDX-License-Identifier: ISC
// The pieces of the bundle description that lv2_generate_ttl writes.
#pragma once

#include "plugcore/PluginFacade.hpp"
#include "plugcore/String.hpp"

#include <cstdint>

namespace PlugCore {
namespace Turtle {

String manifestDocument(const PluginFacade& facade, const String& libraryName, const String& documentName);

String pluginDocumentHead();
String portDescriptions(const PluginFacade& facade);
String projectMetadata(const PluginFacade& facade);
String portGroupSubjects(const PluginFacade& facade);

// False when the plug-in cannot have presets (no data or no parameters);
// loads every program in turn to read its values.
bool presetsDocument(PluginFacade& facade, String& document);

// The preset subject of program index: kPluginUri + "#preset" + "%03i" of index + 1.
String presetSubject(uint32_t index);

// The symbol a parameter's port carries: its own, or "lv2_port_" + (port index - 1).
String parameterPortSymbol(const PluginFacade& facade, uint32_t index);

// "%.12g" under the "C" locale; whole numbers truncated toward zero.
String num(float value);
String integer(float value);

// A copy with only the ASCII letters changed to upper or lower case.
String asciiCaseCopy(const String& text, bool upper);

// Appends open + text + close, with the long (three-quote) form when asked.
void appendQuoted(String& out, const char* head, const String& text, bool longForm, const char* tail);

} // namespace Turtle
} // namespace PlugCore
