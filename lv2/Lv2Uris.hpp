// SPDX-License-Identifier: ISC
// URIs of the plug-in and of the published vocabularies that no LV2 header declares.
#pragma once

namespace PlugCore {

// Holds the identifiers that the running plug-in and its Turtle documents must agree on. A host
// matches them as plain text, so changing a single character makes it a different identifier.
constexpr const char* kPluginUri = "urn:korvane:quietan";

constexpr const char* kKxStudioProgramsInterfaceUri = "http://kxstudio.sf.net/ns/lv2ext/programs#Interface";
constexpr const char* kKxStudioPropsNonAutomatable = "http://kxstudio.sf.net/ns/lv2ext/props#NonAutomatable";
constexpr const char* kKxStudioPropsTimePositionTicksPerBeat =
    "http://kxstudio.sf.net/ns/lv2ext/props#TimePositionTicksPerBeat";

constexpr const char* kKeyValueStateUri = "urn:plugcore:KeyValueState";

// The namespaces end in # or / because Turtle joins a prefix and a local name with nothing in
// between.
constexpr const char* kRdfSchemaNamespace = "http://www.w3.org/2000/01/rdf-schema#";
constexpr const char* kRdfSyntaxNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr const char* kDoapNamespace = "http://usefulinc.com/ns/doap#";
constexpr const char* kFoafNamespace = "http://xmlns.com/foaf/0.1/";
constexpr const char* kSpdxTermsNamespace = "http://spdx.org/rdf/terms#";
constexpr const char* kModNamespace = "http://moddevices.com/ns/mod#";

constexpr const char* kSpdxLicensePagePrefix = "https://spdx.org/licenses/";
constexpr const char* kOsiGplPage = "http://opensource.org/licenses/gpl-license";
constexpr const char* kOsiLgplPage = "http://opensource.org/licenses/lgpl-license";

} // namespace PlugCore
