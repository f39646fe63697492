/*
 * Pins the exact results of the byte-count formatter and of the helpers that repair, trim and
 * parse text. The tests feed in literal values and share no state, so they can run in any order.
 */
#include "base/ByteCount.h"
#include "base/Text.h"

#include <gtest/gtest.h>

using namespace flintel;

TEST(ByteCount, FormatsLikeThePlatform) {
    struct Case { int64_t bytes; ByteCountStyle style; const char* text; };
    // Decimal and file styles count in thousands, memory in 1024s: 131072 / 1024 gives 128 KB. At
    // most two decimals show and trailing zeros go, so 8.00 GB reads 8 GB. Rounding can carry into
    // the next unit: 999999 bytes is 1 MB, not 1000 KB.
    const Case cases[] = {
        {0, ByteCountStyle::decimal, "Zero KB"},
        {1, ByteCountStyle::decimal, "1 byte"},
        {999, ByteCountStyle::decimal, "999 bytes"},
        {1000, ByteCountStyle::decimal, "1 KB"},
        {1500000, ByteCountStyle::file, "1.5 MB"},
        {31914983424, ByteCountStyle::decimal, "31.91 GB"},
        {8000000000, ByteCountStyle::decimal, "8 GB"},
        {8400000, ByteCountStyle::decimal, "8.4 MB"},
        {999999, ByteCountStyle::decimal, "1 MB"},
        {4096, ByteCountStyle::memory, "4 KB"},
        {131072, ByteCountStyle::memory, "128 KB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes, c.style), c.text) << c.bytes;
}

TEST(Text, RepairsInvalidUTF8) {
    EXPECT_EQ(repairUTF8("abc"), "abc");
    // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
    EXPECT_EQ(repairUTF8("a\xff" "b"), "a\uFFFD" "b");
    EXPECT_EQ(repairUTF8("\xe2\x82"), "\uFFFD");          // truncated sequence: one replacement
    EXPECT_EQ(repairUTF8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD"); // surrogate: each byte
    EXPECT_EQ(repairUTF8("\xef\xbf\xbd"), "\uFFFD");       // a real U+FFFD stays one
    EXPECT_EQ(repairUTF8("stra\xc3\x9f" "e"), "stra\xc3\x9f" "e");
}

TEST(Text, TrimsTabsAndSpaceSeparators) {
    EXPECT_EQ(trimSpaces("\t\u00A0 name \u3000"), "name");
    EXPECT_EQ(trimSpaces("a b"), "a b");
    EXPECT_EQ(trimSpaces("\n x"), "\n x"); // a line break is not a blank
    EXPECT_EQ(trimSpaces(" \t "), "");
}

TEST(Text, ReadsANumberThatIsTheWholeTextBeforeItsLineEnd) {
    const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
        {"42\n", 42},
        {"42 \t\r\n", 42},
        {"-1\n", -1},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt}, // out of range
        {" 42", std::nullopt},                 // only what closes the text is taken off
        {"+42", std::nullopt},
        {"42 7", std::nullopt},
        {"4x", std::nullopt},
        {"0x10", std::nullopt},
        {"\n", std::nullopt},
        {"", std::nullopt},
    };
    // Text that doesn't qualify gives no value rather than zero or a clamped number, so
    // 9223372036854775808 can't pass for INT64_MAX.
    for (const auto& [text, number] : cases) EXPECT_EQ(wholeNumber(text), number) << '"' << text << '"';
}
