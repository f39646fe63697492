// Property lists from the disk tool: keys libplist can't hand over safely, and
// text that isn't UTF-8.
#include "disk/PropertyList.h"

#include "base/Fd.h"

#include <gtest/gtest.h>

using namespace flintel;

namespace {

// A binary property list of `objects` (each written out with its marker byte),
// object 0 on top, with one-byte offsets and references.
std::string binaryList(const std::vector<std::string>& objects) {
    std::string bytes = "bplist00";
    std::string table;
    for (const std::string& object : objects) {
        table += static_cast<char>(bytes.size());
        bytes += object;
    }
    size_t tableAt = bytes.size();
    bytes += table;
    std::string trailer(32, '\0');
    trailer[6] = 1, trailer[7] = 1;
    trailer[15] = static_cast<char>(objects.size());
    trailer[31] = static_cast<char>(tableAt);
    return bytes + trailer;
}

using namespace std::string_literals;
// {key: 5} with the key object given as written.
std::string oneKey(const std::string& key) { return binaryList({"\xD1\x01\x02"s, key, "\x10\x05"s}); }

std::string fixture(const std::string& name) {
    return readFile(std::filesystem::path(FLINTEL_FIXTURES_DIR) / "plist" / name);
}

} // namespace

TEST(PropertyList, ABinaryKeyHoldingNulIsAParseErrorNotACrash) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"UTF-16 key with U+0000 (disk tool answer)", fixture("binary-utf16-key-with-nul.bplist")},
        {"ASCII key with a NUL byte (disk tool answer)", fixture("binary-ascii-key-with-nul.bplist")},
        {"ASCII key a, NUL, b", oneKey("\x53" "a\0b"s)},
        {"UTF-16 key that is only U+0000", oneKey("\x61\0\0"s)},
        {"UTF-8 key with a NUL byte", oneKey("\x72" "a\0"s)},
        {"key in a dictionary inside an array", binaryList({"\xA1\x01"s, "\xD1\x02\x03"s, "\x52\0x"s, "\x09"s})},
        {"long key whose length follows the marker",
         oneKey("\x5F\x10\x14" + std::string(19, 'k') + '\0')},
        {"key reference past the last object", binaryList({"\xD1\x07\x01"s, "\x09"s})},
        {"offset table beyond the end", [] {
             std::string bytes = oneKey("\x51k"s);
             bytes.back() = '\x7F';
             return bytes;
         }()},
    };
    for (const auto& c : cases) EXPECT_THROW(parsePropertyList(c.bytes), PropertyListError) << c.what;
}

TEST(PropertyList, BinaryKeysWithoutNulAndValuesWithNulStillParse) {
    // The UTF-16 key of the disk tool answer above, without its U+0000.
    std::string utf16 = fixture("binary-utf16-key-with-nul.bplist");
    ASSERT_EQ(utf16.substr(11, 2), "\x6F\x10");
    std::string key = "\x6F\x10\x10"s + utf16.substr(14, 12) + utf16.substr(28, 20);
    PlistValue parsed = parsePropertyList(binaryList({"\xD1\x01\x02"s, key, "\x55" "disk4"s}));
    ASSERT_NE(parsed.asDictionary(), nullptr);
    EXPECT_EQ(parsed.asDictionary()->entries(),
              (std::map<std::string, PlistValue>{{"Devic\u00E9Identifier", "disk4"}}));

    PlistValue withNulValue = parsePropertyList(binaryList({"\xD1\x01\x02"s, "\x51k"s, "\x53" "a\0b"s}));
    ASSERT_NE(withNulValue.asDictionary(), nullptr);
    EXPECT_NE(withNulValue.asDictionary()->text("k"), nullptr);
}

TEST(PropertyList, TextThatIsNotUTF8IsRepairedEverywhere) {
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>VolumeName</key><string>CAF\xC9</string>"
                            "<key>Name\xFF</key><string>x</string>"
                            "<key>Partitions</key><array><dict><key>Content</key><string>\xE2\x82</string></dict></array>"
                            "</dict></plist>";
    PlistValue parsed = parsePropertyList(xml);
    const PlistDictionary* top = parsed.asDictionary();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(*top->text("VolumeName"), "CAF\uFFFD");
    EXPECT_EQ(*top->text("Name\uFFFD"), "x");
    EXPECT_EQ(*top->array("Partitions")->at(0).asDictionary()->text("Content"), "\uFFFD");

    PlistValue binary = parsePropertyList(binaryList({"\xD1\x01\x02"s, "\x51k"s, "\x54\xC9TE\xC9"s}));
    EXPECT_EQ(*binary.asDictionary()->text("k"), "\uFFFDTE\uFFFD");
}
