// Property lists from the disk tool: keys libplist can't hand over safely, and
// text that isn't UTF-8.
#include "disk/PropertyList.h"

#include "base/Fd.h"

#include <gtest/gtest.h>

using namespace flintel;

namespace FLINTEL_TEST_FILE {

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

// A four-byte big-endian number: the references and offsets of wideBinaryList.
std::string be32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// A binary property list of `objects` (each written out with its marker byte and
// four-byte references, be32), object 0 on top, with four-byte offsets: room for
// as many objects as a test needs.
std::string wideBinaryList(const std::vector<std::string>& objects) {
    std::string bytes = "bplist00";
    std::string table;
    for (const std::string& object : objects) {
        table += be32(static_cast<uint32_t>(bytes.size()));
        bytes += object;
    }
    std::string trailer(32, '\0');
    trailer[6] = 4, trailer[7] = 4;
    trailer.replace(12, 4, be32(static_cast<uint32_t>(objects.size())));
    trailer.replace(28, 4, be32(static_cast<uint32_t>(bytes.size())));
    return bytes + table + trailer;
}

// Arrays of one element each, `depth` of them, around the integer 1.
std::string deepBinaryArrays(uint32_t depth) {
    std::vector<std::string> objects;
    for (uint32_t i = 0; i < depth; ++i) objects.push_back("\xA1"s + be32(i + 1));
    objects.push_back("\x10\x01"s);
    return wideBinaryList(objects);
}

// Dictionaries {"k": next}, `depth` of them, around the integer 1; all share one key object.
std::string deepBinaryDictionaries(uint32_t depth) {
    std::vector<std::string> objects;
    for (uint32_t i = 0; i < depth; ++i) objects.push_back("\xD1"s + be32(depth + 1) + be32(i + 1));
    objects.push_back("\x10\x01"s);
    objects.push_back("\x51k"s);
    return wideBinaryList(objects);
}

// `depth` XML values nested in each other around <true/>, each opened by `open`
// and closed by `close`, with or without the <plist> element around them.
std::string deepXML(size_t depth, const std::string& open, const std::string& close, bool wrapped = true) {
    std::string text = wrapped ? "<?xml version=\"1.0\"?><plist version=\"1.0\">" : "";
    text.reserve(depth * (open.size() + close.size()) + 64);
    for (size_t i = 0; i < depth; ++i) text += open;
    text += "<true/>";
    for (size_t i = 0; i < depth; ++i) text += close;
    return text + (wrapped ? "</plist>" : "");
}

// How many levels of arrays and dictionaries a value holds, itself included.
size_t depthOf(const PlistValue& value) {
    size_t below = 0;
    if (const PlistArray* array = value.asArray())
        for (const PlistValue& item : *array) below = std::max(below, depthOf(item));
    if (const PlistDictionary* dictionary = value.asDictionary())
        for (const auto& [key, item] : dictionary->entries()) below = std::max(below, depthOf(item));
    return value.kind() == PlistValue::Kind::array || value.kind() == PlistValue::Kind::dictionary ? below + 1 : 0;
}

std::string fixture(const std::string& name) {
    return readFile(std::filesystem::path(FLINTEL_FIXTURES_DIR) / "plist" / name);
}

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

TEST(PropertyList, NestingPastTheBoundIsRefusedBeforeLibplistRecursesThroughIt) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case refused[] = {
        {"binary arrays 100,000 deep", deepBinaryArrays(100'000)},
        {"binary dictionaries 100,000 deep", deepBinaryDictionaries(100'000)},
        {"binary arrays 258 deep", deepBinaryArrays(258)},
        {"XML arrays 200,000 deep", deepXML(200'000, "<array>", "</array>")},
        {"XML dictionaries 300 deep", deepXML(300, "<dict><key>k</key>", "</dict>")},
        // Without the <plist> element the text's own bound lets one more level
        // through; the conversion refuses it (dictionaries: its iterator is freed).
        {"XML dictionaries 257 deep, unwrapped", deepXML(257, "<dict><key>k</key>", "</dict>", false)},
        {"XML arrays 257 deep, unwrapped", deepXML(257, "<array>", "</array>", false)},
    };
    for (const auto& c : refused) EXPECT_THROW(parsePropertyList(c.bytes), PropertyListError) << c.what;

    // 256 levels below the top value are still read, whatever the encoding.
    const Case read[] = {
        {"binary arrays", deepBinaryArrays(256)},
        {"binary dictionaries", deepBinaryDictionaries(256)},
        {"XML arrays", deepXML(256, "<array>", "</array>")},
        {"XML dictionaries", deepXML(256, "<dict><key>k</key>", "</dict>")},
        {"XML dictionaries with comments and character data",
         deepXML(256, "<dict><!-- <dict> --><key><![CDATA[<k>]]></key>", "</dict>")},
    };
    for (const auto& c : read) EXPECT_EQ(depthOf(parsePropertyList(c.bytes)), 256u) << c.what;
}

TEST(PropertyList, SharedChildrenCountEveryTimeTheyAreNamed) {
    // Each array names the next one twice: 203 bytes that libplist would read
    // as 2^41 values.
    std::vector<std::string> doubling;
    for (char i = 1; i <= 40; ++i) doubling.push_back("\xA2"s + i + i);
    doubling.push_back("\x10\x01"s);
    ASSERT_EQ(binaryList(doubling).size(), 203u);
    EXPECT_THROW(parsePropertyList(binaryList(doubling)), PropertyListError) << "doubling arrays";

    // An array that names itself would never end.
    EXPECT_THROW(parsePropertyList(binaryList({"\xA2\x01\x00"s, "\x09"s})), PropertyListError) << "a cycle";

    // Shared values are what binary writers make of equal texts and numbers, and
    // read as they always were: 1,000 entries naming one text, under 16 doublings.
    std::string entries = "\xAF\x11\x03\xE8"s;
    for (int i = 0; i < 1000; ++i) entries += be32(1);
    PlistValue shared = parsePropertyList(wideBinaryList({entries, "\x51x"s}));
    ASSERT_NE(shared.asArray(), nullptr);
    EXPECT_EQ(shared.asArray()->size(), 1000u);
    EXPECT_EQ(*shared.asArray()->back().asText(), "x");
    std::vector<std::string> fewDoublings;
    for (uint32_t i = 0; i < 15; ++i) fewDoublings.push_back("\xA2"s + be32(i + 1) + be32(i + 1));
    fewDoublings.push_back("\x10\x01"s);
    EXPECT_EQ(depthOf(parsePropertyList(wideBinaryList(fewDoublings))), 15u);
}

TEST(PropertyList, BinaryKeysThatAreNotTextAreRefusedBeforeLibplistBuildsThem) {
    // {key: 1} where the key is the first of `depth` nested arrays around the integer 1.
    auto keyOfNestedArrays = [](uint32_t depth) {
        std::vector<std::string> objects{"\xD1"s + be32(1) + be32(depth + 1)};
        for (uint32_t i = 1; i <= depth; ++i) objects.push_back("\xA1"s + be32(i + 1));
        objects.push_back("\x10\x01"s);
        return wideBinaryList(objects);
    };
    // A key whose arrays each name the next twice: 2^40 values for libplist to build.
    std::vector<std::string> doublingKey{"\xD1\x01\x29"s};
    for (char i = 2; i <= 41; ++i) doublingKey.push_back("\xA2"s + i + i);
    doublingKey.push_back("\x10\x01"s);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a key of 100,000 nested arrays", keyOfNestedArrays(100'000)},
        {"a key of arrays that share their children", binaryList(doublingKey)},
        {"a key of one array", keyOfNestedArrays(1)},
        {"an integer key", oneKey("\x10\x07"s)},
        {"a dictionary key", oneKey("\xD0"s)},
        {"a key of nested arrays in a dictionary below the top",
         binaryList({"\xA1\x01"s, "\xD1\x02\x03"s, "\xA1\x03"s, "\x10\x01"s})},
    };
    for (const auto& c : cases) EXPECT_THROW(parsePropertyList(c.bytes), PropertyListError) << c.what;
    // ASCII and UTF-16 keys still read.
    for (const std::string& key : {"\x51k"s, "\x61\x00k"s}) {
        const PlistValue value = parsePropertyList(oneKey(key));
        ASSERT_NE(value.asDictionary(), nullptr);
        EXPECT_EQ(value.asDictionary()->integer("k"), 5);
    }
}

TEST(PropertyList, QuotedAttributeValuesDontEndAnXMLTag) {
    // Each opening tag holds "/>" or ">" in a quoted value: a tag that opens a level.
    for (const std::string open : {R"(<array a="/>">)", R"(<array a=">" b="/">)"}) {
        EXPECT_THROW(parsePropertyList(deepXML(200'000, open, "</array>")), PropertyListError) << open;
        EXPECT_THROW(parsePropertyList(deepXML(300, open, "</array>")), PropertyListError) << open;
    }
    // Elements that close themselves, with quoted values, hold no level.
    const std::string inner = R"(<true a=">"/><false b="/>"/>)";
    std::string text = deepXML(256, "<array>", "</array>");
    text.replace(text.find("<true/>"), 7, inner);
    EXPECT_EQ(depthOf(parsePropertyList(text)), 256u);
}

} // namespace FLINTEL_TEST_FILE
