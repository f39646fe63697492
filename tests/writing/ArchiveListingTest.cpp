/*
 * Checks the reading of archive listings at three levels: real archives listed by the tool, single
 * lines, and whole listing texts. An expected entry gives the path, the size, the folder flag, the
 * link flag and, where set, the mark for anything else. Good lines must come back byte for byte
 * and in order, while a line that can't be read must stop the whole listing with an error.
 */
#include "writing/ArchiveListing.h"

#include "WritingFixtures.h"
#include "support/Thrown.h"
#include "writing/FirmwareInspector.h"

#include <gtest/gtest.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;
using FirmwareInspector::Entry;

namespace FLINTEL_TEST_FILE {

// A real round trip through the tool: each name holds a character that has to be escaped in a
// line-based listing (a backslash, a tab, a newline), so the entries are equal only if the parser
// undoes the escapes. The sizes 5 and 3 are the lengths of the contents written.
TEST(ArchiveListing, ListedNamesAreTheEntriesOwnBytes) {
    TempDir dir;
    const fs::path c = dir.path() / "content";
    fs::create_directories(c / "Roms");
    writeBytes(c / "Roms" / "a\\b.bin", "12345");
    writeBytes(c / "Roms" / "tab\there\n.bin", "123");
    const fs::path archive =
        makeArchive(c, dir.path() / "set.7z", "7zip", {"Roms/a\\b.bin", "Roms/tab\there\n.bin"});
    EXPECT_EQ(FirmwareInspector::listArchive(archive),
              (std::vector<Entry>{{"Roms/a\\b.bin", 5, false, false}, {"Roms/tab\there\n.bin", 3, false, false}}));
}

TEST(ArchiveListing, ListingFailuresAreUnreadableWithTheToolsMessage) {
    TempDir dir;
    writeBytes(dir.path() / "bad.zip", imageData(3000));
    // If nothing was thrown, value() itself throws on the empty optional, so the checks below
    // never run on a missing error.
    const FirmwareError e = thrownBy<FirmwareError>([&] { FirmwareInspector::listArchive(dir.path() / "bad.zip"); }).value();
    EXPECT_EQ(e.kind(), FirmwareError::Case::unreadable);
    // rfind from position 0 can only match at the very start, which makes this a test for the
    // prefix.
    EXPECT_EQ(e.text().rfind("bsdtar: ", 0), 0u) << e.text();
    // inspect has to pass on the same error that listArchive gives; an empty optional would
    // compare unequal.
    EXPECT_EQ(e, thrownBy<FirmwareError>([&] { FirmwareInspector::inspect(dir.path() / "bad.zip"); }));
}

// Eight fields come before the name: mode, three numbers, size, month, day and year. Exactly one
// space ends the year, so "2024  lead" gives the name " lead" and inner double spaces survive. A
// trailing slash is dropped only when the mode says folder: "Roms/" becomes "Roms", but the plain
// file "odd//" keeps both.
TEST(ArchiveListing, ParsesListingLines) {
    const struct {
        const char* line;
        // An empty optional means the line is refused. Sizes are signed 64-bit, so
        // 9223372036854775808, one past the maximum, is refused while the minimum is read. Escapes
        // are undone in one pass from the left: in a\\202 the two backslashes become one and 202
        // stays text. An octal escape needs three digits and a value of at most 377, so \400, \18
        // and \12 stay as listed.
        std::optional<Entry> entry;
    } cases[] = {
        {"-rw-r--r--  0 0 0 1234 Jan  1  2024 my file.bin", Entry{"my file.bin", 1234, false, false}},
        {"-rw-r--r--  0 0 0 1234 Jan  1  2024 my  file.bin", Entry{"my  file.bin", 1234, false, false}},
        {"-rw-r--r--  0 0 0 1234 Jan  1  2024  lead", Entry{" lead", 1234, false, false}},
        {"drwxr-xr-x  0 0 0 0 Jan  1  2024 Roms/", Entry{"Roms", 0, true, false}},
        // The mode alone gives the type: a file named like a folder stays a file.
        {"-rw-r--r--  0 0 0 9 Jan  1  2024 odd//", Entry{"odd//", 9, false, false}},
        {"drwxr-xr-x  0 0 0 0 Jan  1  2024 nodir", Entry{"nodir", 0, true, false}},
        {"lrwxrwxrwx  0 0 0 0 Jan  1  2024 lnk -> os.img", Entry{"lnk -> os.img", 0, false, true}},
        {"hrw-r--r--  0 0 0 5 Jan  1  2024 hard", Entry{"hard", 5, false, true}},
        // Whatever is no file, folder or link is marked, to be refused.
        {"prw-r--r--  0 0 0 0 Jan  1  2024 pipe", Entry{"pipe", 0, false, false, true}},
        {"srwxr-xr-x  0 0 0 0 Jan  1  2024 sock", Entry{"sock", 0, false, false, true}},
        {"?rw-r--r--  0 0 0 0 Jan  1  2024 odd", Entry{"odd", 0, false, false, true}},
        {"crw-r--r--  0 0 0 7,0 Jan  1  2024 tty", std::nullopt},
        // A name may say anything: " link to " in a plain file's name is part of it.
        {"-rw-r--r--  0 0 0 5 Jan  1  2024 b link to a", Entry{"b link to a", 5, false, false}},
        {"-rw-r--r--  0 0 0 +5 Jan  1  2024 plus", Entry{"plus", 5, false, false}},
        {"-rw-r--r--  0 0 0 -5 Jan  1  2024 minus", Entry{"minus", -5, false, false}},
        {"-rw-r--r--  0 0 0 -9223372036854775808 Jan 1 2024 min", Entry{"min", INT64_MIN, false, false}},
        {"-rw-r--r--  0 0 0 9223372036854775808 Jan 1 2024 over", std::nullopt},
        {"-rw-r--r--  0 0 0 12k Jan  1  2024 size.bin", std::nullopt},
        {"-rw-r--r--  0 0 0 + Jan  1  2024 sign.bin", std::nullopt},
        // The tool's escapes give back the name's own bytes; a backslash before
        // anything else is kept as listed.
        {"-rw-r--r--  0 0 0 7 Jan  1  2024 new\\nline.img", Entry{"new\nline.img", 7, false, false}},
        {"-rw-r--r--  0 0 0 7 Jan  1  2024 Pok\\202mon.img", Entry{"Pok\x82mon.img", 7, false, false}},
        {"-rw-r--r--  0 0 0 7 Jan  1  2024 a\\\\b.img", Entry{"a\\b.img", 7, false, false}},
        {"-rw-r--r--  0 0 0 7 Jan  1  2024 a\\\\202", Entry{"a\\202", 7, false, false}},
        {"-rw-r--r--  0 0 0 7 Jan  1  2024 \\a\\b\\f\\r\\t\\v\\000\\377",
         Entry{std::string("\a\b\f\r\t\v\0\xff", 8), 7, false, false}},
        {"-rw-r--r--  0 0 0 7 Jan  1  2024 bad\\202\\303\\251", Entry{"bad\x82\xc3\xa9", 7, false, false}},
        {"drwxr-xr-x  0 0 0 0 Jan  1  2024 dir\\202/", Entry{"dir\x82", 0, true, false}},
        {"-rw-r--r--  0 0 0 7 Jan  1  2024 \\x \\400 \\18 \\12 \\", Entry{"\\x \\400 \\18 \\12 \\", 7, false, false}},
        {"-rw-r--r--  0 0 0 1234 Jan  1  2024", std::nullopt},
        {"-rw-r--r--  0 0 0 1234 Jan  1  2024 ", std::nullopt},
        {"", std::nullopt},
        {"bsdtar: Error exit delayed from previous errors.", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FirmwareInspector::parseListingLine(c.line), c.entry) << c.line;
}

// The third bad line shows how fields move: with the owner "a b" the fifth field, where the size
// belongs, is "staff". That is no number, so the line is refused instead of giving a wrong size or
// name.
TEST(ArchiveListing, ParsesAWholeListingInOrderRefusingOtherLines) {
    const std::string first = "drwxr-xr-x  0 0 0 0 Jan  1  2024 Roms/\n"
                              "\n"
                              "-rw-r--r--  0 0 0 7 Jan  1  2024 Roms/a b.bin\n";
    const std::string last = "-rw-r--r--  0 0 0 9 Jan  1  2024 last.bin"; // no final newline
    EXPECT_EQ(FirmwareInspector::parseListing(first + last),
              (std::vector<Entry>{{"Roms", 0, true, false}, {"Roms/a b.bin", 7, false, false}, {"last.bin", 9, false, false}}));
    // Empty text and blank lines are no entries but no errors either, unlike the lines below.
    EXPECT_TRUE(FirmwareInspector::parseListing("").empty());
    EXPECT_TRUE(FirmwareInspector::parseListing("\n\n").empty());

    // A line that reads as no entry could be one whose fields moved; none is passed over.
    for (const std::string bad : {"bsdtar: a warning line", "crw-r--r--  0 0 0 7,0 Jan  1  2024 tty",
                                  "-rw-r--r--  0 a b staff 5368709120 Jan  1  2024 hidden.bin"})
        EXPECT_EQ(thrownBy<FirmwareError>([&] { FirmwareInspector::parseListing(first + bad + "\n" + last); }),
                  FirmwareError::unreadable("the archive lists an entry that can't be read: " + bad))
            << bad;
}

} // namespace FLINTEL_TEST_FILE
