// SPDX-License-Identifier: ISC
// lv2_generate_ttl: writes manifest.ttl, the plug-in document and presets.ttl
// into the current folder, from a plug-in made for the purpose.
#include "Lv2Instance.hpp"
#include "Lv2Uris.hpp"
#include "TurtleGenerator.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace PlugCore {
namespace Turtle {

String num(float value)
{
    return String(value);
}

String integer(float value)
{
    // Truncation toward zero, kept inside the 32-bit range.
    const double v = value;
    if (!(v > -2147483648.0))
        return String(std::numeric_limits<int32_t>::min());
    if (!(v < 2147483647.0))
        return String(std::numeric_limits<int32_t>::max());
    return String(static_cast<int32_t>(v));
}

String asciiCaseCopy(const String& text, bool upper)
{
    String copy(text);
    char* const bytes = const_cast<char*>(copy.buffer());
    const char from = upper ? 'a' : 'A';
    const char to = upper ? 'A' : 'a';
    for (size_t i = 0; i < copy.length(); ++i) {
        if (bytes[i] >= from && bytes[i] <= from + 25)
            bytes[i] = static_cast<char>(bytes[i] - from + to);
    }
    return copy;
}

void appendQuoted(String& out, const char* head, const String& text, bool longForm, const char* tail)
{
    out += head;
    out += longForm ? "\"\"\"" : "\"";
    out += text;
    out += longForm ? "\"\"\"" : "\"";
    out += tail;
}

String presetSubject(uint32_t index)
{
    char number[32];
    std::snprintf(number, sizeof(number), "%03i", static_cast<int>(index + 1));
    return String("<") + kPluginUri + "#preset" + number + ">\n";
}

String parameterPortSymbol(const PluginFacade& facade, uint32_t index)
{
    const String& symbol = facade.parameterSymbol(index);
    if (symbol.isNotEmpty())
        return symbol;
    return "lv2_port_" + String(index + kFirstControlPort - 1);
}

} // namespace Turtle

namespace {

// Progress on standard output, the file truncated, the whole text built in
// memory and written in one go. A build that fails leaves the file empty and
// the progress line without " done!"; false ends the run.
template <typename Build>
bool writeDocument(const String& fileName, Build build)
{
    std::fputs(("Writing " + fileName + "...").buffer(), stdout);
    std::fflush(stdout);

    std::ofstream file(fileName.buffer(), std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        // Say why instead of "done!": the build step shows it and fails.
        std::fprintf(stdout, " failed: %s\n", std::strerror(errno));
        std::fflush(stdout);
        return false;
    }
    String text;
    if (!build(text)) {
        file.close();
        return false;
    }
    file << text.buffer();
    file.close();
    if (file.fail()) {
        std::fprintf(stdout, " failed: %s\n", std::strerror(errno));
        std::fflush(stdout);
        return false;
    }

    std::fputs(" done!\n", stdout);
    std::fflush(stdout);
    return true;
}

void generate(const char* basename)
{
    const std::unique_ptr<PluginFacade> built = constructWithHandOff(
        512, 44100.0, [] { return std::unique_ptr<PluginFacade>(new (std::nothrow) PluginFacade); });
    if (built == nullptr)
        return;
    PluginFacade& facade = *built;

    const String libraryName(basename != nullptr ? basename : "");
    const String documentName = libraryName + ".ttl";

    writeDocument("manifest.ttl", [&](String& text) {
        text = Turtle::manifestDocument(facade, libraryName, documentName);
        return true;
    });

    writeDocument(documentName, [&](String& text) {
        text = Turtle::pluginDocumentHead();
        text += Turtle::portDescriptions(facade);
        text += Turtle::projectMetadata(facade);
        text += Turtle::portGroupSubjects(facade);
        return true;
    });

    writeDocument("presets.ttl", [&](String& text) { return Turtle::presetsDocument(facade, text); });
}

} // namespace
} // namespace PlugCore

void lv2_generate_ttl(const char* basename)
{
    try {
        PlugCore::generate(basename);
    } catch (...) {
        // Nothing may cross the C ABI; what was written stays as it is.
    }
}
