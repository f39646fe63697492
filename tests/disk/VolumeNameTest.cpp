// Which volume names a card may take, and the default names made from any text.
#include "disk/VolumeName.h"

#include <gtest/gtest.h>

using namespace flintel;
using Problem = VolumeName::Problem;
using FS = Filesystem;

// The expected values fix the order of the checks: empty text first, then characters the
// filesystem refuses, then length. Thirty lower-case letters break two rules on FAT32 and report
// invalidCharacters, but on exFAT, which takes lower case, the same text reports tooLong.
TEST(VolumeName, ProblemsAreDecidedInOrder) {
    struct Case {
        const char* name;
        // In both columns std::nullopt means the name is accepted. The limits are met from both
        // sides: 11 characters pass on FAT32 and 12 don't, 15 pass on exFAT and 16 don't.
        std::optional<Problem> fat32;
        std::optional<Problem> exfat;
    };
    const Case cases[] = {
        {"", Problem::empty, Problem::empty},
        {" ", Problem::invalidCharacters, Problem::invalidCharacters},
        {"sdcard", Problem::invalidCharacters, std::nullopt},
        {"SDCARD", std::nullopt, std::nullopt},
        {"A", std::nullopt, std::nullopt},
        {"_-09AZ", std::nullopt, std::nullopt},
        {"ABCDEFGHIJK", std::nullopt, std::nullopt},
        {"ABCDEFGHIJKL", Problem::tooLong, std::nullopt},
        {"ABCDEFGHIJKLMNO", Problem::tooLong, std::nullopt},
        {"ABCDEFGHIJKLMNOP", Problem::tooLong, Problem::tooLong},
        // Long enough that the text lives on the heap, not inside the string object.
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", Problem::tooLong, Problem::tooLong},
        {"abcdefghijklmnopqrstuvwxyz0123", Problem::invalidCharacters, Problem::tooLong},
        {"MY CARD", Problem::invalidCharacters, Problem::invalidCharacters},
        {"CARD.1", Problem::invalidCharacters, Problem::invalidCharacters},
        {"\xC3\x89T\xC3\x89", Problem::invalidCharacters, Problem::invalidCharacters},   // ÉTÉ precomposed
        {"E\xCC\x81TE", Problem::invalidCharacters, Problem::invalidCharacters},         // E + combining acute
        {"ABCDEFGHIJ KLMNOPQRS", Problem::invalidCharacters, Problem::invalidCharacters}, // 20 characters, a blank
        {"CARD\xE2\x80\x8B", Problem::invalidCharacters, Problem::invalidCharacters},    // zero-width space
        {"\xEF\xBC\xA1", Problem::invalidCharacters, Problem::invalidCharacters},        // fullwidth A
        {"CARD\xFF", Problem::invalidCharacters, Problem::invalidCharacters},            // invalid UTF-8
        {"CARD\n", Problem::invalidCharacters, Problem::invalidCharacters},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every failing row, each
    // told by its name.
    for (const auto& c : cases) {
        EXPECT_EQ(VolumeName::problem(c.name, FS::fat32), c.fat32) << c.name;
        EXPECT_EQ(VolumeName::problem(c.name, FS::exfat), c.exfat) << c.name;
    }
    // The explicit length of 5 keeps the NUL in the view. Built from the bare literal, the view
    // would end at the NUL and hold "CARD", a valid name.
    EXPECT_EQ(VolumeName::problem(std::string_view("CARD\0", 5), FS::fat32), Problem::invalidCharacters);
}

TEST(VolumeName, MessagesAreFixed) {
    EXPECT_EQ(VolumeName::message(Problem::empty), "Give the card a name.");
    // message() is given no filesystem, so this one text has to state both limits.
    EXPECT_EQ(VolumeName::message(Problem::tooLong), "That name is too long (11 characters for FAT32, 15 for exFAT).");
    EXPECT_EQ(VolumeName::message(Problem::invalidCharacters), "Use letters, digits, _ or - only. No spaces.");
}

TEST(VolumeName, CharacterSetsHoldExactlyTheirCharacters) {
    // 26 capitals, 10 digits, "_" and "-" make 38; the 26 lower-case letters bring exFAT to 64.
    EXPECT_EQ(VolumeName::fat32Characters().size(), 38u);
    EXPECT_EQ(VolumeName::exfatCharacters().size(), 64u);
    // FAT32's set must stay inside exFAT's, or a sanitized name could pass one filesystem and fail
    // the other.
    for (char32_t c : VolumeName::fat32Characters()) EXPECT_TRUE(VolumeName::exfatCharacters().count(c));
    EXPECT_TRUE(VolumeName::exfatCharacters().count(U'z'));
    EXPECT_FALSE(VolumeName::fat32Characters().count(U'z'));
    EXPECT_FALSE(VolumeName::exfatCharacters().count(U'.'));
}

// The order matters: filtering before upper-casing would lose lower-case letters, and cutting
// before filtering would spend length on dropped characters. "my card name 123" becomes
// "MYCARDNAME123", 13 characters, then its first 11, "MYCARDNAME1".
TEST(VolumeName, SanitizingUpperCasesFiltersThenCuts) {
    struct Case {
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {"Retro card-2", "RETROCARD-2"},
        {"my card name 123", "MYCARDNAME1"},
        {"stra\xC3\x9F" "e", "STRASSE"},           // ß becomes SS
        {"\xC3\x85\xC3\x84\xC3\x96", ""},           // ÅÄÖ
        {"e\xCC\x81t\xC3\xA9", "T"},                // accented letters drop whole, decomposed or not
        {"\xEF\xAC\x80", "FF"},                     // the ﬀ ligature upper-cases to two letters
        {"istanbul", "ISTANBUL"},                   // no Turkish dotted capital İ
        {"ABC\xF0\x9F\x98\x80" "DEF", "ABCDEF"},    // emoji dropped
        {"A\xFF" "B", "AB"},
        {"", ""},
        {"ssssssssssssssss", "SSSSSSSSSSS"},
    };
    for (const auto& c : cases) {
        std::string name = VolumeName::sanitized(c.text);
        EXPECT_EQ(name, c.name) << c.text;
        // A sanitized name passes both filesystems unless it is empty.
        auto expected = name.empty() ? std::optional(Problem::empty) : std::nullopt;
        EXPECT_EQ(VolumeName::problem(name, FS::fat32), expected) << c.text;
        // The same expectation holds here because sanitized() isn't told the filesystem: its
        // result keeps to FAT32's narrower set and 11 characters, which exFAT takes too.
        EXPECT_EQ(VolumeName::problem(name, FS::exfat), expected) << c.text;
    }
}
