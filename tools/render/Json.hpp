// SPDX-License-Identifier: ISC
// Json: the one way quietan-render writes JSON. Every string goes through
// jsonString, every number through jsonNumber, and every object is a
// JsonObject whose keys come from one list, written in that list's order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace Render {

// A JSON string of any bytes. A byte that is not part of a valid UTF-8
// sequence (a lone continuation byte, an overlong form, an encoded surrogate,
// a code point past U+10FFFF, a cut sequence) is written as the lone
// surrogate \udc80..\udcff of its value, as Python's surrogateescape reads
// it: json.loads then os.fsencode give the bytes back. Quote, backslash, the
// control characters and DEL are escaped; valid UTF-8 is kept as it is.
std::string jsonString(const std::string& bytes);

// A number with a fixed count of decimals; null where it is not finite. What
// rounds to zero is written 0, never -0.
std::string jsonNumber(double value, int decimals = 3);

// The keys an object may hold, in the order it writes them.
using JsonKeys = std::vector<const char*>;

class JsonObject
{
public:
    // keys: every key set() may take; a key outside them is a fault of the
    // caller (std::logic_error), so that no writer spells a key its own way.
    explicit JsonObject(const JsonKeys& keys);

    // value: JSON already (a number, true, null, an object): use the helpers below for the rest.
    JsonObject& set(const char* key, std::string value);
    JsonObject& text(const char* key, const std::string& value) { return set(key, jsonString(value)); }
    // Empty is null.
    JsonObject& textOrNull(const char* key, const std::string& value);
    JsonObject& number(const char* key, double value, int decimals = 3) { return set(key, jsonNumber(value, decimals)); }
    JsonObject& whole(const char* key, int64_t value) { return set(key, std::to_string(value)); }
    JsonObject& flag(const char* key, bool value) { return set(key, value ? "true" : "false"); }
    JsonObject& null(const char* key) { return set(key, "null"); }
    JsonObject& strings(const char* key, const std::vector<std::string>& values);

    // indent < 0: on one line; else one key a line, the braces at indent spaces.
    std::string str(int indent = -1) const;

private:
    JsonKeys fKeys;
    std::vector<std::string> fValues; // by the key's place; empty: not set
};

// Several JSON values as one array, one a line.
std::string jsonArray(const std::vector<std::string>& entries);

} // namespace Render
