// SPDX-License-Identifier: ISC
#include "Json.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Render {

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 (an overlong form,
// a surrogate, a code point past U+10FFFF or a cut sequence).
size_t utf8Length(const std::string& text, size_t i)
{
    // Past the end this gives 0, which is no continuation byte, so a cut sequence fails the check
    // in the loop without a bounds test of its own.
    const auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned lead = byte(i);
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and
    // from 0xF5 on the code point would be too large.
    const size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                        : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0)
        return 0;
    // The shift leaves the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    unsigned code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Indexed by length. E0 80 80 passes the lead and continuation checks but decodes to 0, below
    // 0x800, and is refused here.
    const unsigned smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    char escape[8];
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const unsigned char u = static_cast<unsigned char>(c);
        const size_t length = utf8Length(text, i);
        if (length == 0) {
            // Only bytes from 0x80 up get here, as ASCII has length 1, so the result stays within
            // dc80 to dcff. One byte is skipped, and the next is judged afresh.
            std::snprintf(escape, sizeof(escape), "\\u%04x", 0xDC00u + u);
            out += escape;
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            std::snprintf(escape, sizeof(escape), "\\u%04x", u);
            out += escape;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

// The sign is judged on the rounded text, not the value: with 3 decimals -0.0004 becomes 0.000,
// while -0.0006 stays -0.001.
std::string jsonNumber(double value, int decimals)
{
    if (!std::isfinite(value))
        return "null";
    char text[48];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    // "-0.000": a negative that rounds to nothing.
    if (text[0] == '-' && std::strspn(text + 1, "0.") == std::strlen(text + 1))
        return text + 1;
    return text;
}

JsonObject::JsonObject(const JsonKeys& keys) : fKeys(keys), fValues(keys.size()) {}

JsonObject& JsonObject::set(const char* key, std::string value)
{
    // Setting a key again replaces its value. An empty value counts as not set, and str leaves the
    // key out.
    for (size_t i = 0; i < fKeys.size(); ++i) {
        if (std::strcmp(fKeys[i], key) == 0) {
            fValues[i] = std::move(value);
            return *this;
        }
    }
    throw std::logic_error(std::string("a JSON record has no key ") + key);
}

JsonObject& JsonObject::textOrNull(const char* key, const std::string& value)
{
    return set(key, value.empty() ? "null" : jsonString(value));
}

JsonObject& JsonObject::strings(const char* key, const std::vector<std::string>& values)
{
    std::string list;
    // jsonString returns at least its two quotes, so list is empty only before the first value,
    // even if that value is an empty string.
    for (const std::string& value : values)
        list += (list.empty() ? "" : ", ") + jsonString(value);
    return set(key, "[" + list + "]");
}

// Values go in as they are: indent moves only this object's own lines, not those of an object
// nested in a value. With indent 2 the braces stand at 2 spaces and the keys at 4.
std::string JsonObject::str(int indent) const
{
    const bool lines = indent >= 0;
    const std::string pad(lines ? size_t(indent) : 0, ' ');
    std::string text = lines ? pad + "{\n" : "{";
    bool first = true;
    for (size_t i = 0; i < fKeys.size(); ++i) {
        if (fValues[i].empty())
            continue;
        if (!first)
            text += lines ? ",\n" : ", ";
        first = false;
        text += (lines ? pad + "  " : "") + jsonString(fKeys[i]) + ": " + fValues[i];
    }
    // No key was set, so the brace already opened in text is dropped for a plain pair.
    if (first)
        return lines ? pad + "{}" : "{}";
    return text + (lines ? "\n" + pad + "}" : "}");
}

// Entries are not indented here; the caller does that through str. No entries give an opening and
// a closing bracket on two lines.
std::string jsonArray(const std::vector<std::string>& entries)
{
    std::string text = "[\n";
    for (size_t i = 0; i < entries.size(); ++i)
        text += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
    return text + "]\n";
}

} // namespace Render
