// Decoding, equality, hashing and the record rules of the catalog document.
#include "catalog/Catalog.h"

#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unordered_set>

using namespace flintel;

namespace FLINTEL_TEST_FILE {

// A complete document using every key once; {{…}} markers are swapped in by the cases.
const std::string kFull = R"({
  "version": 2026030100,
  "homepage": "ignored at the top",
  "firmware": [{
    "id": "fw", "name": "Firmware", "repo": "owner/name", "asset": "^fw\\.zip$", "kind": "files",
    "filesystem": "ExFAT", "note": "a note", "page": null,
    "checksums": "https://raw.githubusercontent.com/owner/sums.txt",
    "digests": {"fw.zip": "sha256:00", "b.zip": "sha256:11"},
    "beta": true, "homepage": "ignored"
  }],
  "devices": [{
    "id": "generic", "make": "Any Device", "model": "Any Device", "filesystem": "FAT32",
    "scheme": "MBR", "volumeName": "FLINTEL"
  }, {
    "id": "dev", "make": "Maker", "model": "One", "filesystem": "ExFAT", "scheme": "MBR",
    "volumeName": "ONE", "note": null, "extra": {"nested": [1, 2]},
    "firmware": [{"id": "fw", "asset": "^one\\.img$", "kind": "image", "key": "k", "note": "n", "beta": false}]
  }]
})";

// A case damages kFull with this and hands the result to Catalog::decode. Only the first match is
// replaced, so a case whose text occurs more than once adds its neighbours to reach the right one.
// Text that isn't found fails the test and comes back unchanged, which keeps an outdated case from
// passing unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Decoding either succeeds or throws DecodingError; anything else is a fault.
enum class Outcome { decoded, refused, crashed };
// Turns the result into a value, so that one loop can check many inputs. An exception of another
// type counts as crashed; a real crash would end the test program itself.
Outcome tryDecode(std::string_view bytes) {
    try {
        Catalog::decode(bytes);
        return Outcome::decoded;
    } catch (const Catalog::DecodingError&) {
        return Outcome::refused;
    } catch (...) {
        return Outcome::crashed;
    }
}

// Reads back both records of kFull, including the keys set to null and those left out. The unknown
// keys in it, such as homepage and extra, must not get in the way.
TEST(CatalogDocument, DecodesEveryField) {
    Catalog catalog = Catalog::decode(kFull);
    EXPECT_EQ(catalog.version, 2026030100);
    ASSERT_EQ(catalog.firmware.size(), 1u);
    const CatalogFirmware& fw = catalog.firmware[0];
    EXPECT_EQ(fw.id, "fw");
    EXPECT_EQ(fw.name, "Firmware");
    EXPECT_EQ(fw.repo, "owner/name");
    // The document's doubled backslash is one backslash once the JSON is decoded, and the C++
    // literal here means the same single one.
    EXPECT_EQ(fw.asset, "^fw\\.zip$");
    EXPECT_EQ(fw.kind, CatalogFirmware::Kind::files);
    EXPECT_EQ(fw.filesystem, DevicePreset::Filesystem::exfat);
    EXPECT_EQ(fw.note, "a note");
    EXPECT_EQ(fw.page, std::nullopt); // null is absent
    EXPECT_EQ(fw.checksums, "https://raw.githubusercontent.com/owner/sums.txt");
    // Stops before the optional is dereferenced in the next lines.
    ASSERT_TRUE(fw.digests);
    EXPECT_EQ(fw.digests->size(), 2u);
    EXPECT_EQ(fw.digests->at("b.zip"), "sha256:11");
    EXPECT_EQ(fw.beta, true);

    ASSERT_EQ(catalog.devices.size(), 2u);
    // The first device has no firmware key at all, which must stay distinct from an empty list.
    EXPECT_EQ(catalog.devices[0].firmware, std::nullopt);
    const DevicePreset& dev = catalog.devices[1];
    EXPECT_EQ(dev.make, "Maker");
    EXPECT_EQ(dev.model, "One");
    EXPECT_EQ(dev.filesystem, DevicePreset::Filesystem::exfat);
    EXPECT_EQ(dev.scheme, DevicePreset::Scheme::mbr);
    EXPECT_EQ(dev.volumeName, "ONE");
    EXPECT_EQ(dev.note, std::nullopt);
    ASSERT_TRUE(dev.firmware);
    ASSERT_EQ(dev.firmware->size(), 1u);
    const auto& ref = dev.firmware->front();
    EXPECT_EQ(ref.id, "fw");
    EXPECT_EQ(ref.asset, "^one\\.img$");
    // The reference keeps its own values: image here, although the firmware entry it names says
    // files. Decoding doesn't merge the two.
    EXPECT_EQ(ref.kind, CatalogFirmware::Kind::image);
    EXPECT_EQ(ref.key, "k");
    EXPECT_EQ(ref.note, "n");
    // An explicit false has to survive as a value and not turn into an absent one.
    EXPECT_EQ(ref.beta, false);
}

// One bad value anywhere refuses everything; there is no partly decoded catalog. Each case makes a
// single change to a document known to decode.
TEST(CatalogDocument, RefusesTheWholeDocumentOnAnyBadValue) {
    struct Case {
        const char* what;
        const char* from;
        const char* to;
    };
    // Numbers must be written as whole numbers: 2.0260301e9 equals 2026030100 and is still
    // refused. 9223372036854775808 is one more than a signed 64-bit number holds. Names of kinds,
    // schemes and file systems are compared with their case, so exFAT isn't ExFAT. Some cases move
    // the rest of a list to an unused key so that the JSON itself stays valid.
    const Case cases[] = {
        {"version as text", "\"version\": 2026030100", "\"version\": \"2026030100\""},
        {"version with a fraction", "\"version\": 2026030100", "\"version\": 2026030100.5"},
        {"version with an exponent", "\"version\": 2026030100", "\"version\": 2.0260301e9"},
        {"version beyond 64 bits", "\"version\": 2026030100", "\"version\": 9223372036854775808"},
        {"version far beyond 64 bits", "\"version\": 2026030100", "\"version\": 1e400"},
        {"version missing", "\"version\": 2026030100,", ""},
        {"version null", "\"version\": 2026030100", "\"version\": null"},
        {"scheme GPT", "\"ExFAT\", \"scheme\": \"MBR\"", "\"ExFAT\", \"scheme\": \"GPT\""},
        {"kind with a capital", "\"kind\": \"files\"", "\"kind\": \"Image\""},
        {"filesystem exFAT", "\"filesystem\": \"ExFAT\", \"note\"", "\"filesystem\": \"exFAT\", \"note\""},
        {"device filesystem lower case", "\"filesystem\": \"FAT32\"", "\"filesystem\": \"fat32\""},
        {"reference kind unknown", "\"kind\": \"image\"", "\"kind\": \"disk\""},
        {"note as a number", "\"note\": \"a note\"", "\"note\": 5"},
        {"beta as text", "\"beta\": true", "\"beta\": \"true\""},
        {"beta as a number", "\"beta\": false", "\"beta\": 0"},
        {"digest value as a number", "\"sha256:11\"", "11"},
        {"digests as an array", "{\"fw.zip\": \"sha256:00\", \"b.zip\": \"sha256:11\"}", "[\"sha256:00\"]"},
        {"reference list as text", "\"firmware\": [{\"id\": \"fw\"", "\"firmware\": \"fw\", \"x\": [{\"id\": \"fw\""},
        {"device missing its volume name", "\"volumeName\": \"ONE\", ", ""},
        {"reference missing its id", "{\"id\": \"fw\", \"asset\"", "{\"asset\""},
        {"firmware entry as a number", "\"firmware\": [{\n    \"id\": \"fw\"", "\"firmware\": [7, {\n    \"id\": \"fw\""},
        {"required text null", "\"name\": \"Firmware\"", "\"name\": null"},
    };
    for (const auto& c : cases) {
        std::string document = replaced(kFull, c.from, c.to);
        EXPECT_THROW(Catalog::decode(document), Catalog::DecodingError) << c.what;
    }
    // Wrong shapes at the top level: an object or null in place of a list, a list left out, an
    // array around the document, and a boolean version.
    const char* wholeDocuments[] = {
        R"({"version": 2026030100, "firmware": {}, "devices": []})",
        R"({"version": 2026030100, "firmware": [], "devices": null})",
        R"({"version": 2026030100, "firmware": []})",
        R"([{"version": 2026030100, "firmware": [], "devices": []}])",
        R"({"version": true, "firmware": [], "devices": []})",
    };
    for (const char* document : wholeDocuments)
        EXPECT_THROW(Catalog::decode(document), Catalog::DecodingError) << document;
    // The smallest document that decodes. It shows that the refusals above come from the part that
    // was changed and not from the empty lists.
    EXPECT_NO_THROW(Catalog::decode(R"({"version": 2026030100, "firmware": [], "devices": []})"));
}

TEST(CatalogDocument, RefusesNestingFarDeeperThanAnyCatalog) {
    // Arrays inside a key the decoding ignores: the depth alone decides.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The limit is reached exactly: the document, the device list, the device and extra make 4
    // levels, and 60 arrays bring it to 64.
    EXPECT_NO_THROW(Catalog::decode(replaced(kFull, "[1, 2]", nested(60))));
    // Beyond the limit, with the arrays closed or left open. The large depths would also exhaust
    // the stack of a decoder that recursed without a limit.
    for (const std::string& document :
         {replaced(kFull, "[1, 2]", nested(1000)), std::string(1'000'000, '['), nested(500'000)}) {
        if (auto error = test::thrownBy<Catalog::DecodingError>([&] { Catalog::decode(document); })) {
            // The message must name the depth. The unclosed input is also cut short, so this shows
            // that the depth was noticed first.
            EXPECT_NE(error->message().find("nests deeper than 64 levels"), std::string::npos) << error->message();
        }
    }
}

// A catalog comes from the network too: what its decoding says of a bad one
// stays a few hundred bytes, however long the token it stopped at.
TEST(CatalogDocument, ABadDocumentIsToldInAFewHundredBytes) {
    // Each document stops at a token of four million characters: a number far out of range, and a
    // text that ends in a control character JSON doesn't allow. A message that quoted the token
    // would be megabytes long.
    for (const std::string& document : {R"({"version": )" + std::string(4'000'000, '9') + "}",
                                        R"({"version": 1, "firmware": [{"id": ")" + std::string(4'000'000, 'f') + '\x02'}) {
        auto error = test::thrownBy<Catalog::DecodingError>([&] { Catalog::decode(document); });
        // The error is dereferenced below, so the test stops here if nothing was thrown.
        ASSERT_TRUE(error);
        EXPECT_LE(error->message().size(), 400u);
        EXPECT_TRUE(error->message().starts_with("The catalog isn't valid JSON: ")) << error->message().substr(0, 100);
    }
}

TEST(CatalogDocument, NeverCrashesOnHostileBytes) {
    // Covers empty and cut-off input, deep nesting, numbers out of range, bytes that aren't UTF-8,
    // a zero byte and a byte order mark. The input with the zero byte gets its length from sizeof,
    // less the final terminator, because a plain literal would be cut at that byte.
    std::vector<std::string> inputs = {
        "", " ", "null", "[]", "0", "\"text\"", "{", "{\"version\":", "{\"version\": 1, \"firmware\": [",
        std::string(200000, '['), std::string(100000, '[') + std::string(100000, ']'),
        "{\"version\":" + std::string(5000, '9') + "}",
        "{\"version\": -9223372036854775809, \"firmware\": [], \"devices\": []}",
        "{\"version\": 1, \"firmware\": [], \"devices\": [], \"x\": " + std::string(50000, '{'),
        std::string("{\"version\": 1, \"firmware\": [], \"devices\": [], \"x\": \"\xff\xfe\"}"),
        std::string("{\"version\": 1,\0 \"firmware\": [], \"devices\": []}",
                    sizeof("{\"version\": 1,\0 \"firmware\": [], \"devices\": []}") - 1),
        "\xEF\xBB\xBF{\"version\": 1, \"firmware\": [], \"devices\": []}",
    };
    // Either decoding or refusing is accepted here; only an exception of another type fails.
    for (const auto& input : inputs)
        EXPECT_NE(tryDecode(input), Outcome::crashed) << input.substr(0, 60);

    // Every cut of a real document is refused, and so is every byte it could lose.
    for (std::size_t length = 0; length < kFull.size(); ++length)
        ASSERT_NE(tryDecode(std::string_view(kFull).substr(0, length)), Outcome::crashed) << length;
    // The XOR changes four bits, so the byte is sure to differ: the opening brace becomes "!".
    // Damage inside a text can leave a valid document, as when the "a" of "a note" becomes ";", so
    // being decoded is also accepted.
    for (std::size_t at = 0; at < kFull.size(); ++at) {
        std::string damaged = kFull;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
        ASSERT_NE(tryDecode(damaged), Outcome::crashed) << at;
    }
    // Without this the loops above would also pass if every input were refused.
    EXPECT_EQ(tryDecode(kFull), Outcome::decoded);
    // Decoding doesn't judge the sign of the version.
    EXPECT_EQ(tryDecode("{\"version\": -5, \"firmware\": [], \"devices\": []}"), Outcome::decoded);
}

TEST(CatalogDocument, EqualityComparesEveryField) {
    const Catalog base = Catalog::decode(kFull);
    EXPECT_EQ(base, Catalog::decode(kFull));

    // The same digests written in another order are the same value and hash alike.
    Catalog reordered = Catalog::decode(replaced(kFull, "{\"fw.zip\": \"sha256:00\", \"b.zip\": \"sha256:11\"}",
                                                 "{\"b.zip\": \"sha256:11\", \"fw.zip\": \"sha256:00\"}"));
    EXPECT_EQ(reordered.firmware[0], base.firmware[0]);
    // Equal records must have equal hashes, or a set could hold the same record twice.
    EXPECT_EQ(std::hash<CatalogFirmware>{}(reordered.firmware[0]), std::hash<CatalogFirmware>{}(base.firmware[0]));

    DevicePreset noted = base.devices[1];
    noted.note = "";
    EXPECT_NE(noted, base.devices[1]); // an empty note is not an absent one

    // An empty list against an absent one; the two must differ in equality and, as this test
    // demands, in their hash too.
    DevicePreset emptyList = base.devices[0];
    emptyList.firmware = std::vector<DevicePreset::FirmwareRef>{};
    EXPECT_NE(emptyList, base.devices[0]);
    EXPECT_NE(std::hash<DevicePreset>{}(emptyList), std::hash<DevicePreset>{}(base.devices[0]));

    DevicePreset twoRefs = base.devices[1];
    DevicePreset::FirmwareRef other;
    other.id = "other";
    twoRefs.firmware->push_back(other);
    DevicePreset swapped = twoRefs;
    // The same two references in the other order: order counts in this list, unlike in the
    // digests.
    std::swap(swapped.firmware->at(0), swapped.firmware->at(1));
    EXPECT_NE(twoRefs, swapped);

    // Hashing agrees with equality when the records land in a set.
    std::unordered_set<DevicePreset> presets = {base.devices[0], base.devices[1], noted, emptyList,
                                                Catalog::decode(kFull).devices[1]};
    // Five go in, and the last equals base.devices[1], so four remain.
    EXPECT_EQ(presets.size(), 4u);
    std::unordered_set<DevicePreset::FirmwareRef> refs = {twoRefs.firmware->at(0), twoRefs.firmware->at(1),
                                                          swapped.firmware->at(0)};
    // After the swap the first reference is the one called other, already in the set from twoRefs,
    // so three inserts leave two.
    EXPECT_EQ(refs.size(), 2u);
}

// Goes through the decoder, where the comparison above set the field by hand: "firmware": [] has
// to arrive as a present but empty list.
TEST(CatalogDocument, EmptyReferenceListDecodesApartFromAnAbsentOne) {
    Catalog absent = Catalog::decode(kFull);
    Catalog empty = Catalog::decode(replaced(kFull, "\"volumeName\": \"FLINTEL\"", "\"volumeName\": \"FLINTEL\", \"firmware\": []"));
    ASSERT_TRUE(empty.devices[0].firmware);
    EXPECT_TRUE(empty.devices[0].firmware->empty());
    EXPECT_NE(empty.devices[0], absent.devices[0]);
    // A difference in one device's list must reach the comparison of whole catalogs.
    EXPECT_NE(empty, absent);
}

// Checks both sides of each step, because a card whose size is exactly on the limit still belongs
// to the lower step.
TEST(CatalogDocument, ClusterSizeFollowsCardSize) {
    using FS = DevicePreset::Filesystem;
    // Declared as 64-bit so that products such as 16 * GiB don't overflow a 32-bit int.
    constexpr int64_t MiB = 1024 * 1024, GiB = 1024 * MiB;
    struct Case {
        int64_t size;
        std::optional<int64_t> fat32;
        std::optional<int64_t> exfat;
    };
    // Below 512 MiB (536,870,912 bytes), and for zero or negative sizes, there is no value. The
    // later limits are 8, 16 and 32 GiB plus 1 MiB each: 34,360,786,944 is 34,359,738,368 +
    // 1,048,576. FAT32 doubles its clusters at each of the three; exFAT changes once, at the last,
    // from 32768 to 131072.
    const Case cases[] = {
        {-1, std::nullopt, std::nullopt},
        {0, std::nullopt, std::nullopt},
        {536'870'911, std::nullopt, std::nullopt},
        {536'870'912, 4096, 32768},
        {8 * GiB + MiB, 4096, 32768},
        {8 * GiB + MiB + 1, 8192, 32768},
        {16 * GiB + MiB, 8192, 32768},
        {16 * GiB + MiB + 1, 16384, 32768},
        {34'360'786'944, 16384, 32768},
        {34'360'786'945, 32768, 131072},
        {INT64_MAX, 32768, 131072},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clusterSize(FS::fat32, c.size), c.fat32) << c.size;
        EXPECT_EQ(clusterSize(FS::exfat, c.size), c.exfat) << c.size;
    }
}

TEST(CatalogDocument, ReleasePageURLUsesTheWebHost) {
    ::unsetenv("FLINTEL_GITHUB_WEB");
    // The variable is cleared first, so a value set on the machine that runs the tests can't
    // change the default host.
    CatalogFirmware fw;
    fw.repo = "owner/name";
    EXPECT_EQ(fw.releasePageURL("2.1"), "https://github.com/owner/name/releases/tag/2.1");
    // Without a tag the link goes to the repository's own page.
    EXPECT_EQ(fw.releasePageURL(std::nullopt), "https://github.com/owner/name");
    // A tag can't turn into a query or a fragment of the page.
    EXPECT_EQ(fw.releasePageURL("v1 beta?#x%"), "https://github.com/owner/name/releases/tag/v1%20beta%3F%23x%25");
    // A slash in a tag is kept as it is, while a blank, a question mark, a hash or a percent sign
    // is encoded.
    EXPECT_EQ(fw.releasePageURL("release/1.0"), "https://github.com/owner/name/releases/tag/release/1.0");
    // Encoding works byte by byte on the UTF-8 text: é is the two bytes C3 A9 and becomes %C3%A9.
    EXPECT_EQ(fw.releasePageURL("\xC3\xA9t\xC3\xA9"), "https://github.com/owner/name/releases/tag/%C3%A9t%C3%A9");

    fw.repo = "owner/with blank";
    // The repository isn't encoded as a tag is: a name with a blank in it gives no link at all.
    EXPECT_EQ(fw.releasePageURL("2.1"), std::nullopt);

    ::setenv("FLINTEL_GITHUB_WEB", "http://127.0.0.1:8080", 1);
    fw.repo = "owner/name";
    // The same object now answers with the other host, so the variable is read at each call and
    // not stored. It is cleared again afterwards because the setting would outlast this test in
    // the process.
    EXPECT_EQ(fw.releasePageURL("2.1"), "http://127.0.0.1:8080/owner/name/releases/tag/2.1");
    ::unsetenv("FLINTEL_GITHUB_WEB");
}

// These texts have to match what the decoder accepts, case included; the document cases above
// refuse "exFAT" and "Image".
TEST(CatalogDocument, RawValuesMatchTheDocument) {
    EXPECT_EQ(rawValue(DevicePreset::Filesystem::fat32), "FAT32");
    EXPECT_EQ(rawValue(DevicePreset::Filesystem::exfat), "ExFAT");
    EXPECT_EQ(rawValue(DevicePreset::Scheme::mbr), "MBR");
    EXPECT_EQ(rawValue(CatalogFirmware::Kind::files), "files");
    EXPECT_EQ(rawValue(CatalogFirmware::Kind::image), "image");
}

} // namespace FLINTEL_TEST_FILE
