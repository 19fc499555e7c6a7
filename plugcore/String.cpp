// SPDX-License-Identifier: ISC
#include "String.hpp"

#include "Log.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace PlugCore {

// Gives the text class its storage rules: a String either points at the shared empty text, which
// it doesn't own, or at a malloc block of its own. Constructors start from the empty state and
// then assign, so assignText can compare with and release whatever was there before. Joins build a
// fresh block through adoptJoined, while appends grow the existing one with realloc. Nothing
// throws: when memory runs out, assignments and joins leave an empty text and appends keep the old
// one.
const char kEmptyText[1] = { '\0' };

namespace {

// Numbers are formatted into a 256-byte buffer and cut at 254 bytes (the
// formatter is given one byte less than the buffer, which keeps its NUL).
constexpr size_t kNumberBufferSize = 256;

// Formats a float under the "C" numeric locale of the calling thread only,
// so that the decimal separator is a point whatever the process locale is.
void formatFloatInCLocale(char* out, double value) noexcept
{
    // If no locale object can be made, the number is still written, but with the process locale's
    // decimal separator.
    const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0)) {
        std::snprintf(out, kNumberBufferSize - 1, "%.12g", value);
        return;
    }
    const locale_t previous = uselocale(cLocale);
    // Twelve significant digits show the float's widened value: 0.5f gives "0.5", 0.1f gives
    // "0.10000000149".
    std::snprintf(out, kNumberBufferSize - 1, "%.12g", value);
    // The thread must leave cLocale before it is freed, since freeing a locale still in use is
    // undefined.
    if (previous != static_cast<locale_t>(0))
        uselocale(previous);
    freelocale(cLocale);
}

} // namespace

String::String() noexcept
    : fBuffer(const_cast<char*>(kEmptyText)), fLength(0), fOwnsBuffer(false)
{
}

String::String(const char* text) noexcept
    : String()
{
    operator=(text);
}

namespace {

// Every number text is written into one buffer size and cut alike.
template <typename Write>
void assignNumber(String& target, Write write) noexcept
{
    char text[kNumberBufferSize];
    write(text);
    text[kNumberBufferSize - 1] = '\0';
    // Assignment copies the text to the heap, so the stack buffer may go out of scope afterwards.
    target = text;
}

} // namespace

String::String(uint32_t value) noexcept
    : String()
{
    assignNumber(*this, [value](char* text) { std::snprintf(text, kNumberBufferSize - 1, "%u", value); });
}

String::String(int32_t value) noexcept
    : String()
{
    assignNumber(*this, [value](char* text) { std::snprintf(text, kNumberBufferSize - 1, "%d", value); });
}

String::String(float value) noexcept
    : String()
{
    assignNumber(*this, [value](char* text) { formatFloatInCLocale(text, static_cast<double>(value)); });
}

String::String(const String& other) noexcept
    : String()
{
    // Copies the bytes, so the two Strings never share a heap block.
    operator=(other.fBuffer);
}

String::~String() noexcept
{
    if (fBuffer == nullptr) {
        PC_REPORT_ASSERTION("fBuffer != nullptr");
        return;
    }
    if (fOwnsBuffer)
        std::free(fBuffer);
}

// Only resets the fields; the caller must already have freed any owned block, or it leaks.
void String::becomeEmpty() noexcept
{
    fBuffer = const_cast<char*>(kEmptyText);
    fLength = 0;
    fOwnsBuffer = false;
}

String& String::operator=(const char* text) noexcept
{
    if (text == nullptr) {
        // Null means empty. A String that owns nothing already shows the shared empty text, so
        // there is nothing to release.
        if (fOwnsBuffer) {
            if (fBuffer == nullptr)
                PC_REPORT_ASSERTION("fBuffer != nullptr");
            std::free(fBuffer);
            becomeEmpty();
        }
        return *this;
    }
    assignText(text);
    return *this;
}

String& String::operator=(const String& other) noexcept
{
    return operator=(other.fBuffer);
}

void String::assignText(const char* text) noexcept
{
    // Equal text returns early, which covers self-assignment and spares an empty String an
    // allocation for "".
    if (std::strcmp(fBuffer, text) == 0)
        return;

    const size_t length = std::strlen(text);
    // The text may live inside our own buffer (a suffix of it), so copy before freeing.
    char* const newBuffer = static_cast<char*>(std::malloc(length + 1));
    if (newBuffer != nullptr)
        std::memcpy(newBuffer, text, length + 1);

    if (fOwnsBuffer)
        std::free(fBuffer);

    // The old block is already gone here, so a failed allocation costs the previous text.
    if (newBuffer == nullptr) {
        becomeEmpty();
        return;
    }
    fBuffer = newBuffer;
    fLength = length;
    fOwnsBuffer = true;
}

String& String::operator+=(const char* text) noexcept
{
    // An empty String may point at the shared text, which realloc must never receive, so the first
    // piece is assigned instead.
    if (fLength == 0) {
        assignText(text);
        return *this;
    }
    const size_t addLength = std::strlen(text);
    if (addLength == 0)
        return *this;

    // Appending always happens on an owned buffer: a non-empty String owns its text.
    char* const newBuf = static_cast<char*>(std::realloc(fBuffer, fLength + addLength + 1));
    // A failed realloc leaves the old block valid, and fBuffer still points at it.
    if (newBuf == nullptr) {
        PC_REPORT_ASSERTION("newBuf != nullptr");
        return *this;
    }
    std::memcpy(newBuf + fLength, text, addLength + 1);
    fBuffer = newBuf;
    fLength += addLength;
    return *this;
}

String& String::operator+=(const String& other) noexcept
{
    if (other.fLength == 0)
        return *this;
    // Growing the buffer may move it and leave other.fBuffer dangling, so a self-append reads from
    // a copy.
    if (&other == this) {
        const String copy(other);
        return operator+=(copy.fBuffer);
    }
    return operator+=(other.fBuffer);
}

// Call this only on a newly built String: the old fBuffer is overwritten without being freed.
void String::adoptJoined(const char* a, size_t aLength, const char* b, size_t bLength) noexcept
{
    char* const newBuf = static_cast<char*>(std::malloc(aLength + bLength + 1));
    if (newBuf == nullptr) {
        PC_REPORT_ASSERTION("newBuf != nullptr");
        return;
    }
    std::memcpy(newBuf, a, aLength);
    // The extra byte brings b's terminator along: "abc" and "defg" take 3 + 4 + 1 = 8 bytes.
    std::memcpy(newBuf + aLength, b, bLength + 1);
    fBuffer = newBuf;
    fLength = aLength + bLength;
    fOwnsBuffer = true;
}

String String::operator+(const char* text) const noexcept
{
    if (text == nullptr || text[0] == '\0')
        return String(fBuffer);
    if (fLength == 0)
        return String(text);
    String result;
    result.adoptJoined(fBuffer, fLength, text, std::strlen(text));
    return result;
}

String operator+(const char* text, const String& string) noexcept
{
    if (string.fLength == 0)
        return String(text);
    if (text[0] == '\0')
        return String(string.fBuffer);
    String result;
    result.adoptJoined(text, std::strlen(text), string.fBuffer, string.fLength);
    return result;
}

bool String::hasPrefix(const char* prefix) const noexcept
{
    if (prefix == nullptr) {
        PC_REPORT_ASSERTION("prefix != nullptr");
        return false;
    }
    const size_t n = std::strlen(prefix);
    // The length test comes first so memcmp stays inside the text; an empty prefix matches every
    // String.
    return fLength >= n && std::memcmp(fBuffer, prefix, n) == 0;
}

bool String::containsChar(char c) const noexcept
{
    // The search stops before the terminator, so '\0' is not found.
    return fLength != 0 && std::memchr(fBuffer, c, fLength) != nullptr;
}

void String::clear() noexcept
{
    // This return also keeps the write below away from the shared empty text. An owned block is
    // kept, not freed.
    if (fLength == 0)
        return;
    fBuffer[0] = '\0';
    fLength = 0;
}

bool String::operator==(const char* text) const noexcept
{
    return text != nullptr && std::strcmp(fBuffer, text) == 0;
}

} // namespace PlugCore
