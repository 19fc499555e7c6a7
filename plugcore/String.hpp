// SPDX-License-Identifier: ISC
// String: an owned, zero-terminated byte text with a cached length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace PlugCore {

// The one shared empty text; never written and never freed.
extern const char kEmptyText[1];

// Keeps a pointer, a length and an ownership flag in step, so that length and emptiness tests need
// no scan. Copying duplicates the text, and text passed in is copied too, so callers keep their
// own buffers. Assignment, append and clear change the object in place, while operator+ returns a
// new one.
class String
{
public:
    String() noexcept;
    String(const char* text) noexcept;
    explicit String(uint32_t value) noexcept;
    explicit String(int32_t value) noexcept;
    explicit String(float value) noexcept;
    String(const String& other) noexcept;
    ~String() noexcept;

    String& operator=(const char* text) noexcept;
    String& operator=(const String& other) noexcept;

    String& operator+=(const char* text) noexcept;
    String& operator+=(const String& other) noexcept;

    String operator+(const char* text) const noexcept;
    String operator+(const String& other) const noexcept { return operator+(other.fBuffer); }
    friend String operator+(const char* text, const String& string) noexcept;

    bool hasPrefix(const char* prefix) const noexcept;
    bool containsChar(char c) const noexcept;
    bool isNotEmpty() const noexcept { return fLength != 0; }
    void clear() noexcept;

    // The pointer is borrowed: assigning, appending or destroying the String can free it.
    const char* buffer() const noexcept { return fBuffer; }
    size_t length() const noexcept { return fLength; }
    bool ownsBuffer() const noexcept { return fOwnsBuffer; }

    bool operator==(const char* text) const noexcept;
    // Null equals no String, so this answers true for null.
    bool operator!=(const char* text) const noexcept { return !operator==(text); }

private:
    char* fBuffer;
    uint64_t fLength;
    // True whenever fLength is non-zero, but may stay true at length 0, as after clear.
    bool fOwnsBuffer;

    void becomeEmpty() noexcept;
    void assignText(const char* text) noexcept;
    void adoptJoined(const char* a, size_t aLength, const char* b, size_t bLength) noexcept;
};

} // namespace PlugCore
