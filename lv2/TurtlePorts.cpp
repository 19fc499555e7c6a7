// SPDX-License-Identifier: ISC
// Port descriptions: the audio ports and one control port per parameter, with
// the indices the binding connects (audio 0..3, parameter i at 4 + i).
#include "Lv2Instance.hpp"
#include "Lv2Uris.hpp"
#include "TurtleGenerator.hpp"

#include <lv2/port-props/port-props.h>

#include <cmath>

namespace PlugCore {
namespace Turtle {

namespace {

// Builds the port section of the plug-in's Turtle text by appending rows to one String.
// portDescriptions() drives it: audio inputs, then audio outputs, then a list with one block per
// parameter, where an input bypass parameter gets a fixed "enabled" block and the rest go through
// appendParameterRows(). The helpers only read the facade and append, so call order is row order.
// Blocks are separated by " ," and a list ends in " ;", which leaves the subject open for whatever
// the caller writes next.
constexpr float kFloatEpsilon = 1.1920929e-7f; // 2^-23

// Tells which bounds the logarithmic rows must replace: 0.00000001 counts as zero and becomes
// 0.0001, while 0.00001 is written as it is.
bool isZero(float value)
{
    return std::fabs(value) < kFloatEpsilon;
}

// The address must match the subject that portGroupSubjects() writes, which is also "#portGroup_"
// plus the group's symbol; change both together or the port refers to a group nobody describes.
String groupRow(const PluginFacade& facade, uint32_t groupId)
{
    return String("        pg:group <") + kPluginUri + "#portGroup_" + facade.portGroupSymbolForId(groupId) + "> ;\n";
}

// At most one range is written: bipolar wins over negative unipolar, which wins over positive
// unipolar, and without any of these hints no row appears. Scaling keeps a span of 10: -5 to 5,
// -10 to 0 or 0 to 10.
void appendRangeRows(String& text, uint32_t hints)
{
    const bool scaled = (hints & kCVPortScaled) != 0;
    if ((hints & kCVPortBipolar) != 0) {
        text += scaled ? "        lv2:minimum -5.0 ;\n" : "        lv2:minimum -1.0 ;\n";
        text += scaled ? "        lv2:maximum 5.0 ;\n" : "        lv2:maximum 1.0 ;\n";
    } else if ((hints & kCVPortNegativeUnipolar) != 0) {
        text += scaled ? "        lv2:minimum -10.0 ;\n" : "        lv2:minimum -1.0 ;\n";
        text += "        lv2:maximum 0.0 ;\n";
    } else if ((hints & kCVPortPositiveUnipolar) != 0) {
        text += "        lv2:minimum 0.0 ;\n";
        text += scaled ? "        lv2:maximum 10.0 ;\n" : "        lv2:maximum 1.0 ;\n";
    }
}

void appendAudioPorts(String& text, const PluginFacade& facade, bool isInput)
{
    const uint32_t count = isInput ? kPluginNumInputs : kPluginNumOutputs;
    // Outputs are numbered after the inputs, so with two inputs output 0 has index 2. The same
    // offset places outputs in the facade's port array.
    const uint32_t firstIndex = isInput ? 0 : kPluginNumInputs;
    const char* const direction = isInput ? "Input" : "Output";

    for (uint32_t k = 0; k < count; ++k) {
        const AudioPortInfo& port = facade.audioPort(isInput, k);
        const uint32_t hints = port.hints;

        text += k == 0 ? "    lv2:port [\n" : "    [\n";
        // The scaled hint is tested first because it adds mod:CVPort to the plain CV type; in the
        // other order a port with both hints would lose it.
        if ((hints & kCVPortScaled) != 0)
            text += String("        a lv2:") + direction + "Port, lv2:CVPort, mod:CVPort ;\n";
        else if ((hints & kAudioPortCV) != 0)
            text += String("        a lv2:") + direction + "Port, lv2:CVPort ;\n";
        else
            text += String("        a lv2:") + direction + "Port, lv2:AudioPort ;\n";
        text += "        lv2:index " + String(firstIndex + k) + " ;\n";
        text += "        lv2:symbol \"lv2_" + port.symbol + "\" ;\n";
        text += "        lv2:name \"" + port.name + "\" ;\n";
        if ((hints & kAudioPortSidechain) != 0)
            text += "        lv2:portProperty lv2:isSideChain;\n";
        if (port.groupId != kPortGroupNone) {
            text += groupRow(facade, port.groupId);
            // The designation comes from the position within the direction: port 0 is left and a
            // later one right. Groups with other ids get the group row alone.
            if (port.groupId == kPortGroupStereo)
                text += k == 0 ? "        lv2:designation pg:left ;\n" : "        lv2:designation pg:right ;\n";
            else if (port.groupId == kPortGroupMono)
                text += "        lv2:designation pg:center ;\n";
        }
        appendRangeRows(text, hints);
        // Only CV inputs can be marked optional; the same hint on an output or on a plain audio
        // port writes nothing.
        if (isInput && (hints & kAudioPortCV) != 0 && (hints & kCVPortOptional) != 0)
            text += "        lv2:portProperty lv2:connectionOptional;\n";
        text += k + 1 < count ? "    ] ,\n" : "    ] ;\n\n";
    }
}

// Stands in for everything a bypass parameter says about itself, with the meaning turned round:
// enabled 1 is bypass 0. presetsDocument() uses the same symbol and writes 1 - value, so the
// symbol and the inversion must stay in step.
void appendEnabledPortRows(String& text)
{
    text += "        lv2:name \"Enabled\" ;\n";
    text += "        lv2:symbol \"lv2_enabled\" ;\n";
    text += "        lv2:default 1 ;\n";
    text += "        lv2:minimum 0 ;\n";
    text += "        lv2:maximum 1 ;\n";
    text += "        lv2:portProperty lv2:toggled , lv2:integer ;\n";
    text += "        lv2:designation lv2:enabled ;\n";
}

// Integer is tested before logarithmic, so a parameter with both hints gets whole numbers and a
// zero bound stays zero. Output ports get bounds but no default, as the host does not set them.
void appendRangeValues(String& text, uint32_t hints, const ParameterRange& range)
{
    const bool isOutput = (hints & kParamOutput) != 0;
    const float def = range.defaultValue;
    const float min = range.minimum;
    const float max = range.maximum;

    if ((hints & kParamInteger) != 0) {
        if (!isOutput)
            text += "        lv2:default " + integer(def) + " ;\n";
        text += "        lv2:minimum " + integer(min) + " ;\n";
        text += "        lv2:maximum " + integer(max) + " ;\n";
    } else if ((hints & kParamLogarithmic) != 0) {
        // A logarithmic scale cannot reach zero: it is moved just off it.
        if (!isOutput) {
            // The default follows the side the range lies on. For 0 to 20000 a zero default
            // becomes 0.0001; for -1 to 0 the maximum is zero too, so it becomes -0.0001 and
            // equals the moved maximum.
            if (isZero(def))
                text += std::fabs(def - max) >= kFloatEpsilon ? "        lv2:default 0.0001 ;\n"
                                                               : "        lv2:default -0.0001 ;\n";
            else
                text += "        lv2:default " + num(def) + " ;\n";
        }
        // A zero minimum moves up and a zero maximum moves down, both into the range: 0 to 1 is
        // written as 0.0001 to 1, and -1 to 0 as -1 to -0.0001.
        text += isZero(min) ? String("        lv2:minimum 0.0001 ;\n") : "        lv2:minimum " + num(min) + " ;\n";
        text += isZero(max) ? String("        lv2:maximum -0.0001 ;\n") : "        lv2:maximum " + num(max) + " ;\n";
    } else {
        if (!isOutput)
            text += "        lv2:default " + num(def) + " ;\n";
        text += "        lv2:minimum " + num(min) + " ;\n";
        text += "        lv2:maximum " + num(max) + " ;\n";
    }
}

// The half is added before integer() sees the value: 2.6 goes in as 3.1 and -2.6 as -3.1. Without
// the sign test a negative value would be shifted towards zero.
String roundedScalePoint(float value)
{
    // Half away from zero.
    return integer(value >= 0.0f ? value + 0.5f : value - 0.5f);
}

// Reads enumeration.values without a null test, so the caller checks it first. An empty list
// writes nothing.
void appendScalePoints(String& text, const EnumValueList& enumeration, bool isInteger)
{
    for (uint32_t e = 0; e < enumeration.count; ++e) {
        const EnumValue& entry = enumeration.values[e];
        text += e == 0 ? "        lv2:scalePoint [\n" : "        [\n";
        appendQuoted(text, "            rdfs:label  ", entry.label, entry.label.containsChar('"'), " ;\n");
        text += "            rdf:value " + (isInteger ? roundedScalePoint(entry.value) : num(entry.value)) + " ;\n";
        text += e + 1 < enumeration.count ? "        ] ,\n" : "        ] ;\n";
    }
}

void appendUnitRows(String& text, const String& unit, bool isInteger)
{
    struct KnownUnit {
        const char* lowerCase;
        const char* row;
    };
    static const KnownUnit kKnownUnits[] = {
        { "db", "        unit:unit unit:db ;\n" },   { "hz", "        unit:unit unit:hz ;\n" },
        { "khz", "        unit:unit unit:khz ;\n" }, { "mhz", "        unit:unit unit:mhz ;\n" },
        { "ms", "        unit:unit unit:ms ;\n" },   { "s", "        unit:unit unit:s ;\n" },
        { "%", "        unit:unit unit:pc ;\n" },
    };

    // Matching ignores ASCII case, so "dB" and "DB" both find unit:db. An unmatched unit is
    // described inline with its original spelling.
    const String lower = asciiCaseCopy(unit, false);
    for (const KnownUnit& known : kKnownUnits) {
        if (lower == known.lowerCase) {
            text += known.row;
            return;
        }
    }
    text += "        unit:unit [\n";
    text += "            a unit:Unit ;\n";
    text += "            rdfs:label  \"" + unit + "\" ;\n";
    text += "            unit:symbol \"" + unit + "\" ;\n";
    // The render text is a printf-style format: unit "st" gives "%f st" for a float parameter and
    // "%d st" for an integer one.
    text += (isInteger ? "            unit:render \"%d " : "            unit:render \"%f ") + unit + "\" ;\n";
    text += "        ] ;\n";
}

void appendParameterRows(String& text, const PluginFacade& facade, uint32_t i)
{
    const uint32_t hints = facade.parameterHints(i);
    const String& name = facade.parameterName(i);
    const String& shortName = facade.parameterShortName(i);
    const String& unit = facade.parameterUnit(i);
    const String& description = facade.parameterDescription(i);
    const EnumValueList& enumeration = facade.parameterEnumeration(i);
    const uint8_t midiController = facade.parameterMidiController(i);
    const uint32_t groupId = facade.parameterGroupId(i);
    const bool isInteger = (hints & kParamInteger) != 0;

    // The flag asks appendQuoted() for the long quoted form, needed when the name itself holds a
    // double quote that would end a short literal.
    appendQuoted(text, "        lv2:name ", name, name.containsChar('"'), " ;\n");
    text += "        lv2:symbol \"" + parameterPortSymbol(facade, i) + "\" ;\n";
    if (shortName.isNotEmpty())
        appendQuoted(text, "        lv2:shortName ", shortName, true, " ;\n");
    appendRangeValues(text, hints, facade.parameterRange(i));

    // Being an enumeration takes two or more values and the restricted flag. Scale points need
    // just one value, so an unrestricted list still gives labels to single points of a continuous
    // range.
    if (enumeration.count >= 2 && enumeration.restricted)
        text += "        lv2:portProperty lv2:enumeration ;\n";
    if (enumeration.count >= 1 && enumeration.values != nullptr)
        appendScalePoints(text, enumeration, isInteger);

    // Controller 0 means "no binding", which is also what the facade returns for a bad index, so a
    // binding to controller number 0 cannot be expressed.
    if (midiController != 0) {
        text += "        midi:binding [\n";
        text += "            a midi:Controller ;\n";
        text += "            midi:controllerNumber " + String(static_cast<uint32_t>(midiController)) + " ;\n";
        text += "        ] ;\n";
    }

    if (unit.isNotEmpty() && !unit.containsChar(' '))
        appendUnitRows(text, unit, isInteger);

    if (description.isNotEmpty()) {
        // A line break also needs the long form, since a short Turtle literal must stay on one
        // line.
        const bool longForm = description.containsChar('"') || description.containsChar('\n');
        appendQuoted(text, "        rdfs:comment ", description, longForm, " ;\n");
    }

    // Trigger counts only together with boolean, and such a port also gets the toggled row below.
    if ((hints & kParamBoolean) != 0 && (hints & kParamTrigger) != 0)
        text += "        lv2:portProperty <" LV2_PORT_PROPS__trigger "> ;\n";
    if ((hints & kParamBoolean) != 0)
        text += "        lv2:portProperty lv2:toggled ;\n";
    if (isInteger)
        text += "        lv2:portProperty lv2:integer ;\n";
    if ((hints & kParamLogarithmic) != 0)
        text += "        lv2:portProperty <" LV2_PORT_PROPS__logarithmic "> ;\n";
    if ((hints & kParamNotOnGui) != 0)
        text += "        lv2:portProperty <" LV2_PORT_PROPS__notOnGUI "> ;\n";
    // Outputs are left out because automation concerns values the host writes. Both properties
    // share one statement, hence the comma after the first.
    if ((hints & kParamOutput) == 0 && (hints & kParamAutomatable) == 0) {
        text += "        lv2:portProperty <" LV2_PORT_PROPS__expensive "> ,\n";
        text += String("                         <") + kKxStudioPropsNonAutomatable + "> ;\n";
    }
    if (groupId != kPortGroupNone)
        text += groupRow(facade, groupId);
}

} // namespace

String portDescriptions(const PluginFacade& facade)
{
    String text;
    appendAudioPorts(text, facade, true);
    appendAudioPorts(text, facade, false);

    const uint32_t count = facade.parameterCount();
    // Leaving here keeps the text valid: the opening row below would otherwise start a list that
    // no loop pass closes.
    if (count == 0)
        return text;

    text += "    lv2:port [\n";
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t hints = facade.parameterHints(i);
        const bool isOutput = (hints & kParamOutput) != 0;
        text += isOutput ? "        a lv2:OutputPort, lv2:ControlPort ;\n" : "        a lv2:InputPort, lv2:ControlPort ;\n";
        text += "        lv2:index " + String(kFirstControlPort + i) + " ;\n";
        // Only an input becomes the enabled port; an output with the bypass designation is
        // described like any other parameter.
        if (!isOutput && facade.parameterDesignation(i) == kDesignationBypass)
            appendEnabledPortRows(text);
        else
            appendParameterRows(text, facade, i);
        // Each pass closes its own block and opens the next one, so three parameters give one
        // opening row, two separators and one final close.
        text += i + 1 < count ? "    ] ,\n    [\n" : "    ] ;\n\n";
    }
    return text;
}

} // namespace Turtle
} // namespace PlugCore
