// SPDX-License-Identifier: ISC
#include "plugcore/String.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <locale.h>

using PlugCore::String;

// Compares pointers, not text: both ways of making an empty string have to lead to the one shared
// buffer, which no instance owns.
TEST(String, EmptyValuesShareOneStaticTextAndNeedNoAllocation)
{
    const String a;
    const String b("");
    EXPECT_EQ(a.buffer(), PlugCore::kEmptyText);
    EXPECT_EQ(b.buffer(), PlugCore::kEmptyText);
    EXPECT_FALSE(a.ownsBuffer());
    EXPECT_EQ(a.length(), 0u);
    EXPECT_FALSE(a.isNotEmpty());
}

TEST(String, AssigningTheHeldTextKeepsTheBuffer)
{
    String s("abc");
    // The address serves as evidence: if it is unchanged after an assignment, the text was not
    // allocated anew.
    const char* const before = s.buffer();
    s = "abc";
    EXPECT_EQ(s.buffer(), before);
    s = s.buffer();
    EXPECT_EQ(s.buffer(), before);
    EXPECT_EQ(s, "abc");
}

TEST(String, AssigningASuffixOfItselfCopiesBeforeFreeing)
{
    String s("prefix-tail");
    // The source points into the buffer being replaced, 7 characters in, just past "prefix-".
    // Freeing that buffer before copying would read released memory.
    s = s.buffer() + 7;
    EXPECT_EQ(s, "tail");
    EXPECT_EQ(s.length(), 4u);
}

TEST(String, CopiesAreDeep)
{
    const String a("text");
    const String b(a);
    EXPECT_NE(a.buffer(), b.buffer());
    EXPECT_EQ(b, "text");
}

TEST(String, AppendGrowsInOrderAndEmptyAppendsChangeNothing)
{
    String s("a");
    s += "b";
    EXPECT_EQ(s, "ab");
    EXPECT_EQ(s.length(), 2u);
    // Appending nothing must keep the address as well as the text, for a literal and for an empty
    // String alike.
    const char* const before = s.buffer();
    s += "";
    s += String();
    EXPECT_EQ(s.buffer(), before);
    EXPECT_EQ(s, "ab");

    // An empty string starts on the shared static text, so the first append has to move it to a
    // buffer of its own.
    String empty;
    empty += "x";
    EXPECT_EQ(empty, "x");
    EXPECT_TRUE(empty.ownsBuffer());

    // Source and target are the same buffer. If growing moves it, the source pointer has to
    // follow: "ab" becomes "abab".
    s += s;
    EXPECT_EQ(s, "abab");
}

// A result with text gets its own buffer even when one side is empty, while an empty result goes
// back to the shared one.
TEST(String, Concatenation)
{
    const String empty;
    const String text("x");

    const String a = text + "";
    EXPECT_EQ(a, "x");
    EXPECT_TRUE(a.ownsBuffer());
    EXPECT_NE(a.buffer(), text.buffer());

    const String b = "" + empty;
    EXPECT_EQ(b.buffer(), PlugCore::kEmptyText);

    const String c = empty + "";
    EXPECT_EQ(c.buffer(), PlugCore::kEmptyText);

    EXPECT_EQ("pre" + text, "prex");
    EXPECT_EQ(text + "post", "xpost");
    EXPECT_EQ((text + "y").length(), 2u);
    EXPECT_EQ("abc" + empty, "abc");
}

// Whole floats are written without a decimal point or trailing zeros.
TEST(String, Numbers)
{
    EXPECT_EQ(String(3u), "3");
    EXPECT_EQ(String(int32_t(-5)), "-5");
    EXPECT_EQ(String(1.0f), "1");
    EXPECT_EQ(String(44100.0f), "44100");
    EXPECT_EQ(String(-60.0f), "-60");
    EXPECT_EQ(String(0.5f), "0.5");
    // 0.1f is not exactly representable: twelve significant digits show it.
    EXPECT_EQ(String(0.1f), "0.10000000149");
}

TEST(String, FloatsUseAPointWhateverTheThreadLocale)
{
    const char* const candidates[] = { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8" };
    locale_t comma = static_cast<locale_t>(0);
    for (const char* name : candidates) {
        // Returns 0 for a locale that is not installed, so the first available name wins.
        comma = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
        if (comma != static_cast<locale_t>(0))
            break;
    }
    if (comma == static_cast<locale_t>(0))
        GTEST_SKIP() << "no locale with a decimal comma is installed";

    // Applies to the calling thread only. It must be put back before freelocale, since a locale in
    // use may not be freed.
    const locale_t previous = uselocale(comma);
    char check[32];
    std::snprintf(check, sizeof(check), "%.1f", 0.5);
    EXPECT_STREQ(check, "0,5") << "the chosen locale should use a decimal comma";
    EXPECT_EQ(String(0.5f), "0.5");
    EXPECT_EQ(String(44100.0f), "44100");
    EXPECT_EQ(String(-0.25f), "-0.25");
    // The thread's own locale is back afterwards.
    std::snprintf(check, sizeof(check), "%.1f", 0.5);
    EXPECT_STREQ(check, "0,5");
    uselocale(previous);
    freelocale(comma);
}

TEST(String, PrefixAndCharacterTests)
{
    const String s("lv2_port");
    EXPECT_TRUE(s.hasPrefix(""));
    EXPECT_TRUE(String().hasPrefix(""));
    EXPECT_TRUE(s.hasPrefix("lv2_"));
    EXPECT_TRUE(s.hasPrefix("lv2_port"));
    EXPECT_FALSE(s.hasPrefix("lv2_port_"));
    EXPECT_FALSE(s.hasPrefix("lv3"));
    EXPECT_TRUE(s.containsChar('_'));
    EXPECT_FALSE(s.containsChar('"'));
    // The terminating zero does not count as a character of the text, although strchr would find
    // it.
    EXPECT_FALSE(String().containsChar('\0'));
}

// Clearing empties the text but keeps the allocation, so an empty string can still own its buffer.
TEST(String, ClearKeepsTheOwnedBuffer)
{
    String s("abc");
    const char* const before = s.buffer();
    s.clear();
    EXPECT_EQ(s.buffer(), before);
    EXPECT_TRUE(s.ownsBuffer());
    EXPECT_EQ(s.length(), 0u);
    EXPECT_FALSE(s.isNotEmpty());
    EXPECT_EQ(s, "");

    String empty;
    empty.clear();
    EXPECT_EQ(empty.buffer(), PlugCore::kEmptyText);
}

TEST(String, AssigningNullEmptiesAnOwnedString)
{
    String s("abc");
    // Unlike clear(), assigning null gives up the owned buffer and returns to the shared text.
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(s.buffer(), PlugCore::kEmptyText);
    EXPECT_FALSE(s.ownsBuffer());
}
