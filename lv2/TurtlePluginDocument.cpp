// SPDX-License-Identifier: ISC
// The plug-in document's head, feature lists and project metadata.
#include "Lv2Uris.hpp"
#include "TurtleGenerator.hpp"
#include "plugcore/Log.hpp"

#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>

#include <cstring>

namespace PlugCore {
namespace Turtle {

namespace {

// What the binding offers and needs, stated for hosts.
const char* const kExtensionData[] = { "opts:interface", kKxStudioProgramsInterfaceUri, nullptr };
const char* const kOptionalFeatures[] = { LV2_CORE__hardRTCapable, LV2_BUF_SIZE__boundedBlockLength, nullptr };
// instantiate() returns null when either of these is absent, so the list and those checks must
// change together.
const char* const kRequiredFeatures[] = { "opts:options", LV2_URID__map, nullptr };
const char* const kSupportedOptions[] = {
    LV2_BUF_SIZE__nominalBlockLength, LV2_BUF_SIZE__maxBlockLength, LV2_PARAMETERS__sampleRate, nullptr,
};

// Every entry of a list starts in the same column; full URIs go in angle brackets.
void appendList(String& text, const char* predicate, const char* const* entries)
{
    // Continuation lines are padded by this width: for lv2:requiredFeature it is 19, so with the
    // indent and the space entries start after 24 characters.
    const size_t width = std::strlen(predicate);
    for (size_t k = 0; entries[k] != nullptr; ++k) {
        text += "    ";
        if (k == 0) {
            text += predicate;
        } else {
            for (size_t i = 0; i < width; ++i)
                text += " ";
        }
        text += " ";
        const char* const entry = entries[k];
        // A prefixed name such as opts:options has neither mark and is written bare, relying on
        // the @prefix lines of the head.
        if (std::strstr(entry, "://") != nullptr || std::strncmp(entry, "urn:", 4) == 0)
            text += String("<") + entry + ">";
        else
            text += entry;
        // Looks one entry ahead: a comma continues the same predicate, a semicolon ends it but
        // keeps the subject open for the next one.
        text += entries[k + 1] != nullptr ? " ,\n" : " ;\n\n";
    }
}

// One licence with the spellings accepted for it. The spellings must be in upper case, since the
// text they are compared with is.
struct LicenseForms {
    // Slots without a spelling are null, which the search skips.
    const char* forms[6];
    const char* identifier;
};

// Compared after upper-casing, whole, in this order.
const LicenseForms kLicenses[] = {
    { { "AGPL-1.0-ONLY", "AGPL1", "AGPLV1" }, "AGPL-1.0-only" },
    { { "AGPL-1.0-OR-LATER", "AGPL1+", "AGPLV1+" }, "AGPL-1.0-or-later" },
    { { "AGPL-3.0-ONLY", "AGPL3", "AGPLV3" }, "AGPL-3.0-only" },
    { { "AGPL-3.0-OR-LATER", "AGPL3+", "AGPLV3+" }, "AGPL-3.0-or-later" },
    { { "APACHE-2.0", "APACHE2", "APACHE-2" }, "Apache-2.0" },
    { { "BSD-2-CLAUSE", "BSD2", "BSD-2" }, "BSD-2-Clause" },
    { { "BSD-3-CLAUSE", "BSD3", "BSD-3" }, "BSD-3-Clause" },
    { { "GPL-2.0-ONLY", "GPL2", "GPLV2" }, "GPL-2.0-only" },
    { { "GPL-2.0-OR-LATER", "GPL2+", "GPLV2+", "GPLV2.0+", "GPL V2+" }, "GPL-2.0-or-later" },
    { { "GPL-3.0-ONLY", "GPL3", "GPLV3" }, "GPL-3.0-only" },
    { { "GPL-3.0-OR-LATER", "GPL3+", "GPLV3+", "GPLV3.0+", "GPL V3+" }, "GPL-3.0-or-later" },
    { { "ISC" }, "ISC" },
    { { "LGPL-2.0-ONLY", "LGPL2", "LGPLV2" }, "LGPL-2.0-only" },
    { { "LGPL-2.0-OR-LATER", "LGPL2+", "LGPLV2+" }, "LGPL-2.0-or-later" },
    { { "LGPL-2.1-ONLY", "LGPL2.1", "LGPLV2.1" }, "LGPL-2.1-only" },
    { { "LGPL-2.1-OR-LATER", "LGPL2.1+", "LGPLV2.1+" }, "LGPL-2.1-or-later" },
    { { "LGPL-3.0-ONLY", "LGPL3", "LGPLV3" }, "LGPL-3.0-only" },
    { { "LGPL-3.0-OR-LATER", "LGPL3+", "LGPLV3+" }, "LGPL-3.0-or-later" },
    { { "MIT" }, "MIT" },
};

// Returns the identifier in its official case, or null when no spelling matches the whole text.
const char* spdxIdentifier(const String& upper)
{
    for (const LicenseForms& license : kLicenses) {
        for (const char* form : license.forms) {
            if (form != nullptr && upper == form)
                return license.identifier;
        }
    }
    return nullptr;
}

void appendLicense(String& text, const String& license)
{
    if (std::strstr(license.buffer(), "://") != nullptr) {
        text += "    doap:license <" + license + "> ;\n\n";
        return;
    }
    if (license.containsChar('"')) {
        appendQuoted(text, "    doap:license ", license, true, " ;\n\n");
        return;
    }
    // Only the copy used for matching is upper-cased; the literals and the log message keep the
    // plug-in's own spelling.
    const String upper = asciiCaseCopy(license, true);
    if (const char* const identifier = spdxIdentifier(upper)) {
        text += String("    doap:license <") + kSpdxLicensePagePrefix + identifier + ".html> ;\n\n";
        return;
    }
    // Catches GPL spellings the table lacks: "GPL v2" becomes "GPL V2", matches no entry and gets
    // the general page, while "GPL v2+" was already found above.
    if (upper.hasPrefix("GPL")) {
        text += String("    doap:license <") + kOsiGplPage + "> ;\n\n";
        return;
    }
    // Text starting with LGPL does not start with GPL, so the two prefix tests cannot take each
    // other's cases. "AGPL v3" passes neither and ends up as plain text.
    if (upper.hasPrefix("LGPL")) {
        text += String("    doap:license <") + kOsiLgplPage + "> ;\n\n";
        return;
    }
    logPlain("Unknown license string '%s'", license.buffer());
    // The short form is enough, as text with a double quote has already returned.
    appendQuoted(text, "    doap:license ", license, false, " ;\n\n");
}

} // namespace

// Opens the plug-in's subject and leaves it open: the generator appends the port descriptions and
// then projectMetadata(), which ends the statement. The prefixes stand first because Turtle must
// have them declared before use, and the later pieces depend on them too.
String pluginDocumentHead()
{
    String text;
    text += String("@prefix doap:  <") + kDoapNamespace + "> .\n";
    text += String("@prefix foaf:  <") + kFoafNamespace + "> .\n";
    text += "@prefix lv2:   <" LV2_CORE_PREFIX "> .\n";
    text += "@prefix midi:  <" LV2_MIDI_PREFIX "> .\n";
    text += String("@prefix mod:   <") + kModNamespace + "> .\n";
    text += "@prefix opts:  <" LV2_OPTIONS_PREFIX "> .\n";
    text += "@prefix pg:    <" LV2_PORT_GROUPS_PREFIX "> .\n";
    text += "@prefix patch: <" LV2_PATCH_PREFIX "> .\n";
    text += String("@prefix rdf:   <") + kRdfSyntaxNamespace + "> .\n";
    text += String("@prefix rdfs:  <") + kRdfSchemaNamespace + "> .\n";
    text += String("@prefix spdx:  <") + kSpdxTermsNamespace + "> .\n";
    text += "@prefix unit:  <" LV2_UNITS_PREFIX "> .\n";
    text += "\n";
    text += String("<") + kPluginUri + ">\n";
    text += "    a lv2:UtilityPlugin, lv2:Plugin, doap:Project ;\n";
    text += "\n";

    appendList(text, "lv2:extensionData", kExtensionData);
    appendList(text, "lv2:optionalFeature", kOptionalFeatures);
    appendList(text, "lv2:requiredFeature", kRequiredFeatures);
    appendList(text, "opts:supportedOption", kSupportedOptions);
    return text;
}

// Continues the subject opened by pluginDocumentHead() and closes it, so it has to come after the
// port descriptions and before the port groups.
String projectMetadata(const PluginFacade& facade)
{
    const String description(facade.description());
    const String name(facade.name());
    const String license(facade.license());
    const String homePage(facade.homePage());
    const String maker(facade.maker());
    const uint32_t version = facade.version();

    String text;
    if (description.isNotEmpty()) {
        // A line break needs the long form as well, since a short Turtle string may not contain
        // one.
        const bool longForm = description.containsChar('"') || description.containsChar('\n');
        appendQuoted(text, "    rdfs:comment ", description, longForm, " ;\n\n");
    }
    // Written even when the name is empty, unlike the description, licence and home page.
    appendQuoted(text, "    doap:name ", name, name.containsChar('"'), " ;\n");
    if (license.isNotEmpty())
        appendLicense(text, license);

    // The maintainer is a nameless node in brackets; the home page belongs to it, not to the
    // plug-in.
    text += "    doap:maintainer [\n";
    appendQuoted(text, "        foaf:name ", maker, maker.containsChar('"'), " ;\n");
    if (homePage.isNotEmpty())
        text += "        foaf:homepage <" + homePage + "> ;\n";
    text += "    ] ;\n\n";

    // The version packs one byte each for major, minor and micro, micro lowest. 0x010203 gives
    // micro 3 and major 1, and the minor shown is 2 + 2 = 4.
    const uint32_t micro = version & 0xFF;
    const uint32_t major = (version >> 16) & 0xFF;
    // LV2 documents carry no major version. The rule of these documents is
    // deliberate, not a slip: a plug-in whose major version is not 0 shows its
    // minor version plus 2 (Quietan 0.1.2 shows minor 1, micro 2).
    const uint32_t minor = ((version >> 8) & 0xFF) + (major != 0 ? 2 : 0);
    text += "    lv2:microVersion " + String(micro) + " ;\n";
    // The full stop ends the whole plug-in subject, so any new property must be added above this
    // line.
    text += "    lv2:minorVersion " + String(minor) + " .\n";
    return text;
}

} // namespace Turtle
} // namespace PlugCore
