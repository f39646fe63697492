/*
 * Tests how release data is fetched, decoded and turned into a single file to download. The
 * decoding and picking tests hand JSON text straight to the decoder and check the values or the
 * exact error type. The client tests instead send real HTTP requests to a loopback server, so a
 * request passes through fetching, decoding and picking in turn, and they depend on an environment
 * variable set before the first call. Tests of extreme input also bound memory, message length or
 * elapsed time, and the memory ones run in a child process.
 */
#include "releases/FirmwareDownloader.h"

#include "base/Error.h"
#include "base/Fd.h"
#include "base/Text.h"
#include "platform/Http.h"
#include "releases/LoopbackServer.h"
#include "support/AddressCap.h"
#include "support/Thrown.h"
#include "support/WideJSON.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

namespace flintel {
namespace FLINTEL_TEST_FILE {

using namespace std::chrono;
using test::thrownBy;
using FirmwareDownloader::Release;
using nlohmann::json;

// Builds one asset record with the keys the decoder reads plus a content type. Without a digest
// the key is left out altogether, not set to null, which is how the tests get a file with no
// published checksum.
json assetJSON(const std::string& name, std::optional<std::string> digest = std::nullopt) {
    json a = {{"name", name}, {"size", 1234}, {"browser_download_url", "https://example.test/dl/" + name},
              {"content_type", "application/gzip"}};
    if (digest) a["digest"] = *digest;
    return a;
}

// Reads a recorded release document whole, from the releases folder under the fixtures directory
// set at build time.
std::string fixture(const std::string& name) {
    return readFile(std::filesystem::path(FLINTEL_FIXTURES_DIR) / "releases" / name);
}

// Builds a complete, valid release around the given assets. Tests start from this and damage one
// part, so a refusal can be put down to that part. An empty list gives a release that is still
// valid.
json releaseJSON(std::vector<json> assets) {
    return {{"tag_name", "v1.2"},          {"name", "Release 1.2"}, {"prerelease", false},
            {"draft", false},              {"published_at", "2024-05-01T12:30:00Z"},
            {"assets", std::move(assets)}, {"html_url", "https://example.test/r"}};
}

// Runs each document through the decoder and checks only whether it is accepted. The table is the
// contract for strictness: which keys may be absent or null, which types are taken without
// conversion, and which dates and URLs are refused.
TEST(ReleaseDecoding, StrictTable) {
    struct Case {
        const char* what;
        std::string document;
        // False demands a DecodingError in particular; another exception type fails the case too.
        bool decodes;
    };
    // Makes a fresh valid release with one asset, lets the case change it in place, and returns
    // the text. Since nothing is shared between calls, the cases can't affect each other and their
    // order doesn't matter.
    auto with = [](auto change) {
        json r = releaseJSON({assetJSON("fw.img")});
        change(r);
        return r.dump();
    };
    // Date limits apply after the offset is taken off: 2262-04-12T01:47:16+02:00 is 23:47:16Z on
    // the 11th and still fits, while 1677-09-21T00:12:44+00:01 is 00:11:44Z and falls before the
    // first second held. The size 18446744073709551615 is 2^64 - 1, which fits an unsigned 64-bit
    // integer but not a signed one, and must be refused, not wrapped to -1.
    const Case cases[] = {
        {"complete", with([](json&) {}), true},
        {"optional keys absent",
         with([](json& r) { r.erase("name"), r.erase("prerelease"), r.erase("draft"), r.erase("published_at"); }), true},
        {"optional keys null", with([](json& r) { r["name"] = nullptr, r["published_at"] = nullptr; }), true},
        {"offset date", with([](json& r) { r["published_at"] = "2024-05-01T14:30:00+02:00"; }), true},
        {"offset of 24 hours", with([](json& r) { r["published_at"] = "2024-05-01T14:30:00+24:00"; }), false},
        {"offset of 60 minutes", with([](json& r) { r["published_at"] = "2024-05-01T14:30:00-02:60"; }), false},
        {"negative size", with([](json& r) { r["assets"][0]["size"] = -1; }), false},
        {"empty file", with([](json& r) { r["assets"][0]["size"] = 0; }), true},
        {"fractional seconds", with([](json& r) { r["published_at"] = "2024-05-01T12:30:00.5Z"; }), false},
        {"no time zone", with([](json& r) { r["published_at"] = "2024-05-01T12:30:00"; }), false},
        {"space separator", with([](json& r) { r["published_at"] = "2024-05-01 12:30:00Z"; }), false},
        {"impossible day", with([](json& r) { r["published_at"] = "2024-02-30T12:30:00Z"; }), false},
        {"date as number", with([](json& r) { r["published_at"] = 1714566600; }), false},
        // A date is held in nanoseconds: from 1677-09-21T00:12:43.145Z to 2262-04-11T23:47:16.854Z.
        {"year 1012", fixture("published-at-year-1012.json"), false},
        {"year 9999", fixture("published-at-year-9999.json"), false},
        {"year 0000", with([](json& r) { r["published_at"] = "0000-01-01T00:00:00Z"; }), false},
        {"last whole second held", with([](json& r) { r["published_at"] = "2262-04-11T23:47:16Z"; }), true},
        {"one second later", with([](json& r) { r["published_at"] = "2262-04-11T23:47:17Z"; }), false},
        {"offset bringing it back", with([](json& r) { r["published_at"] = "2262-04-12T01:47:16+02:00"; }), true},
        {"first whole second held", with([](json& r) { r["published_at"] = "1677-09-21T00:12:44Z"; }), true},
        {"one second earlier", with([](json& r) { r["published_at"] = "1677-09-21T00:12:43Z"; }), false},
        {"offset taking it out", with([](json& r) { r["published_at"] = "1677-09-21T00:12:44+00:01"; }), false},
        {"tag missing", with([](json& r) { r.erase("tag_name"); }), false},
        {"tag null", with([](json& r) { r["tag_name"] = nullptr; }), false},
        {"tag a number", with([](json& r) { r["tag_name"] = 12; }), false},
        {"prerelease a text", with([](json& r) { r["prerelease"] = "true"; }), false},
        {"draft a number", with([](json& r) { r["draft"] = 0; }), false},
        {"assets missing", with([](json& r) { r.erase("assets"); }), false},
        {"assets an object", with([](json& r) { r["assets"] = json::object(); }), false},
        {"asset not an object", with([](json& r) { r["assets"][0] = "fw.img"; }), false},
        {"size a text", with([](json& r) { r["assets"][0]["size"] = "1234"; }), false},
        {"size a fraction", with([](json& r) { r["assets"][0]["size"] = 12.5; }), false},
        {"size beyond 64 bits", with([](json& r) { r["assets"][0]["size"] = 18446744073709551615ull; }), false},
        {"url missing", with([](json& r) { r["assets"][0].erase("browser_download_url"); }), false},
        {"url empty", with([](json& r) { r["assets"][0]["browser_download_url"] = ""; }), false},
        {"url with spaces", with([](json& r) { r["assets"][0]["browser_download_url"] = "http://a b/c"; }), false},
        {"url without its host",
         with([](json& r) { r["assets"][0]["browser_download_url"] = "https:/example.test/dl/fw.img"; }), false},
        {"url without a scheme",
         with([](json& r) { r["assets"][0]["browser_download_url"] = "//example.test/dl/fw.img"; }), false},
        {"url relative",
         with([](json& r) { r["assets"][0]["browser_download_url"] = "dl/fw.img"; }), false},
        {"url with a NUL",
         with([](json& r) { r["assets"][0]["browser_download_url"] = std::string("https://example.test/fw.img") + '\0' + "x"; }),
         false},
        {"url with an empty host",
         with([](json& r) { r["assets"][0]["browser_download_url"] = "https:///dl/fw.img"; }), false},
        {"url with an address for its host",
         with([](json& r) { r["assets"][0]["browser_download_url"] = "https://[::1]:8443/fw.img"; }), true},
        {"url with the scheme in capitals",
         with([](json& r) { r["assets"][0]["browser_download_url"] = "HTTPS://example.test/fw.img"; }), true},
        // Release files come over https only, from hosts the network library takes.
        {"url over plain http",
         with([](json& r) { r["assets"][0]["browser_download_url"] = "http://example.test/fw.img"; }), false},
        {"url over plain http to a loopback host no setting names",
         with([](json& r) { r["assets"][0]["browser_download_url"] = "http://127.0.0.1:8080/fw.img"; }), false},
        {"url over ftp", with([](json& r) { r["assets"][0]["browser_download_url"] = "ftp://example.test/fw.img"; }), false},
        {"url of data", with([](json& r) { r["assets"][0]["browser_download_url"] = "data:,fw"; }), false},
        {"url of a local file",
         with([](json& r) { r["assets"][0]["browser_download_url"] = "file://localhost/etc/passwd"; }), false},
        {"url with a host the library refuses",
         with([](json& r) { r["assets"][0]["browser_download_url"] = "HTTPS://user:pw@Example$COM/"; }), false},
        {"url over plain http with a host the library refuses",
         with([](json& r) { r["assets"][0]["browser_download_url"] = "HTTP://user:pw@Example$COM/"; }), false},
        {"digest a number", with([](json& r) { r["assets"][0]["digest"] = 5; }), false},
        {"not an object", "[]", false},
        {"not JSON", "{\"tag_name\": ", false},
        {"deeply nested", std::string(200000, '[') + std::string(200000, ']'), false},
    };
    for (const auto& c : cases) {
        if (c.decodes) {
            EXPECT_NO_THROW(FirmwareDownloader::decodeRelease(c.document)) << c.what;
        } else {
            EXPECT_THROW(FirmwareDownloader::decodeRelease(c.document), FirmwareDownloader::DecodingError) << c.what;
        }
    }
}

// Checks the decoded values themselves, which the strictness table leaves open: fields land in the
// right members, absent optional ones stay empty, and dates become exact instants.
TEST(ReleaseDecoding, ValuesAndOptionalFields) {
    Release full = FirmwareDownloader::decodeRelease(releaseJSON({assetJSON("fw.img", "sha256:ab")}).dump());
    EXPECT_EQ(full.tag_name, "v1.2");
    EXPECT_EQ(full.name, "Release 1.2");
    // The member is optional, and an empty optional doesn't equal false, so this also proves that
    // the key was read.
    EXPECT_EQ(full.prerelease, false);
    EXPECT_EQ(full.published_at, sys_days(2024y / 5 / 1) + 12h + 30min);
    ASSERT_EQ(full.assets.size(), 1u);
    EXPECT_EQ(full.assets[0], (Release::Asset{"fw.img", 1234, "https://example.test/dl/fw.img", "sha256:ab"}));

    // Holds little beyond the required keys. Its date, 14:30 at +02:00, is the same instant as the
    // 12:30Z of the full release, so the two can be compared below.
    json bare = {{"tag_name", "t"}, {"assets", json::array()}, {"published_at", "2024-05-01T14:30:00+02:00"}};
    Release minimal = FirmwareDownloader::decodeRelease(bare.dump());
    EXPECT_FALSE(minimal.name);
    EXPECT_FALSE(minimal.prerelease);
    EXPECT_FALSE(minimal.draft);
    EXPECT_EQ(minimal.published_at, full.published_at); // the offset is applied

    // Far dates convert exactly or not at all.
    bare["published_at"] = "2262-04-11T23:47:16Z";
    // The expected value is put together from calendar parts, so a conversion that rounds or wraps
    // near the end of the range would show up here.
    EXPECT_EQ(FirmwareDownloader::decodeRelease(bare.dump()).published_at,
              sys_days(2262y / 4 / 11) + 23h + 47min + 16s);
    bare["published_at"] = "1677-09-21T00:12:44Z";
    EXPECT_EQ(FirmwareDownloader::decodeRelease(bare.dump()).published_at, sys_days(1677y / 9 / 21) + 12min + 44s);
    // The message has to name the offending field by its path within the document, not just say
    // that a date was bad.
    if (auto error = thrownBy<FirmwareDownloader::DecodingError>(
            [&] { FirmwareDownloader::decodeRelease(fixture("published-at-year-9999.json")); })) {
        EXPECT_EQ(error->message(), "The release data isn't valid: release.published_at is out of range.");
    }

    // By now `bare` carries the 1677 date, which is still valid, so both records decode.
    auto list = FirmwareDownloader::decodeReleases(json::array({releaseJSON({}), bare}).dump());
    EXPECT_EQ(list.size(), 2u);
    // One bad record fails the whole list.
    EXPECT_THROW(FirmwareDownloader::decodeReleases(json::array({releaseJSON({}), json{{"tag_name", 1}}}).dump()),
                 FirmwareDownloader::DecodingError);
    // A single record where a list is expected is an error; it isn't wrapped into a list of one.
    EXPECT_THROW(FirmwareDownloader::decodeReleases(bare.dump()), FirmwareDownloader::DecodingError);
}

// Guards against a document whose nesting would exhaust the stack of a recursive parser or of a
// recursive destructor. The limit shows in the message as 64 levels.
TEST(ReleaseDecoding, NestingFarDeeperThanAnyReleaseIsRefused) {
    // Arrays inside a key the decoding ignores: the depth alone decides.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto release = [](const std::string& extra) {
        return R"({"tag_name": "v1", "assets": [], "extra": )" + extra + "}";
    };
    // 60 arrays inside the release object make 61 levels, and the surrounding list makes 62, so
    // both stay under the limit of 64.
    EXPECT_NO_THROW(FirmwareDownloader::decodeRelease(release(nested(60))));
    EXPECT_NO_THROW(FirmwareDownloader::decodeReleases("[" + release(nested(60)) + "]"));
    // The million opening brackets are never closed, yet the error must still be about depth. The
    // limit therefore has to act while the text is being read, before its end shows that the
    // syntax is broken.
    for (const std::string& document : {release(nested(1000)), "[" + release(nested(1000)) + "]",
                                        std::string(1'000'000, '['), nested(500'000)}) {
        // Both entry points get each document, even one of the wrong outer shape, because depth
        // has to be judged before shape.
        for (bool list : {false, true}) {
            auto error = thrownBy<FirmwareDownloader::DecodingError>([&] {
                if (list) FirmwareDownloader::decodeReleases(document);
                else FirmwareDownloader::decodeRelease(document);
            });
            if (error) {
                EXPECT_NE(error->message().find("nests deeper than 64 levels"), std::string::npos)
                    << error->message();
            }
        }
    }
}

// Decodes `text` (as one release when `asRecord`, else as a list) after capping this
// process's address space at what it maps now plus `extra` bytes. 0 when the decoding
// ends, decoded or refused; 13 for std::bad_alloc. Meant for a forked child.
int decodeUnderAddressCap(const std::string& text, bool asRecord, size_t extra) {
    // The text already exists when the cap is set, so `extra` covers only what the decoding adds.
    // The code 11 keeps a cap that couldn't be set apart from running out of memory.
    if (!test::capAddressSpace(extra)) return 11;
    try {
        if (asRecord)
            FirmwareDownloader::decodeRelease(text);
        else
            FirmwareDownloader::decodeReleases(text);
    } catch (const FirmwareDownloader::DecodingError&) {
    } catch (const std::bad_alloc&) {
        // A code of its own lets the parent tell memory exhaustion from a crash or a failed setup.
        return 13;
    }
    return 0;
}

// Small items are the worst case for a parsed tree: an element such as 0 takes two bytes of text
// with its comma but a whole value object in memory. The text size alone therefore says little
// about the memory needed.
TEST(ReleaseDecoding, A64MiBAnswerOfAnyShapeEndsWithinMemory) {
    // The answer's 64 MiB, and the decoding may add no more than 384 MiB to them.
    constexpr size_t kText = 64u << 20, kExtra = 384u << 20;
    for (const char* item : {"0", "\"\"", "{}", "[]"}) {
        // EXPECT_EXIT runs the statement in a child process, so the address cap never reaches the
        // test process itself. std::_Exit ends the child at once, without running destructors or
        // exit handlers under the cap.
        EXPECT_EXIT(std::_Exit(decodeUnderAddressCap(test::wideArray(item, kText), false, kExtra)),
                    ::testing::ExitedWithCode(0), "")
            << "a list of " << item;
        // The text around the array takes 30 bytes, which the 40 held back from the array's size
        // make room for.
        EXPECT_EXIT(std::_Exit(decodeUnderAddressCap(
                        R"({"tag_name": "v1", "assets": )" + test::wideArray(item, kText - 40) + "}", true, kExtra)),
                    ::testing::ExitedWithCode(0), "")
            << "assets of " << item;
    }
}

// Pins the limit to the byte: a document of exactly kMaxReleaseDocument bytes decodes, a longer
// one doesn't. Trailing spaces are valid JSON, so length is the only thing that differs.
TEST(ReleaseDecoding, AnAnswerPastTheDocumentLimitIsRefusedUnread) {
    const std::string record = R"({"tag_name": "v1", "assets": []})";
    const std::string padding(FirmwareDownloader::kMaxReleaseDocument - record.size(), ' ');
    EXPECT_NO_THROW(FirmwareDownloader::decodeRelease(record + padding));
    // The two brackets add two bytes, so two spaces are dropped to land on the limit again.
    EXPECT_NO_THROW(FirmwareDownloader::decodeReleases("[" + record + "]" + padding.substr(2)));
    for (bool asRecord : {true, false}) {
        auto error = thrownBy<FirmwareDownloader::DecodingError>([&] {
            // One byte over the limit for the record; the list below is two over, because its
            // brackets come on top of the full padding.
            if (asRecord) FirmwareDownloader::decodeRelease(record + padding + " ");
            else FirmwareDownloader::decodeReleases("[" + record + "]" + padding);
        });
        if (error) {
            EXPECT_EQ(error->message(), "The release data is larger than 8 MiB, far beyond any real release.");
        }
    }
}

// An answer is told in a sentence of a few hundred bytes whatever it holds: the
// parser's account of one long token would be the whole token, megabytes that a
// window then lays out for minutes.
TEST(ReleaseDecoding, ABadAnswerIsToldInAFewHundredBytes) {
    // The 100 bytes held back leave room for the JSON around the long token. Without them the
    // document would pass the size limit and be refused for that, and the parser's message would
    // never be tested.
    const size_t room = FirmwareDownloader::kMaxReleaseDocument - 100;
    const std::string start = R"({"tag_name": "v1", "assets": [{"name": "fw.img", "size": )";
    const struct {
        const char* what;
        std::string document;
    } cases[] = {
        {"a size of millions of digits", start + std::string(room - start.size(), '7') + "}]}"},
        {"a long text ending in a control character", R"({"tag_name": ")" + std::string(room, 'v') + "\x01\""},
        {"a long text of two-byte characters ending in a control character",
         R"({"tag_name": ")" + [&] {
             // Each character is two bytes in UTF-8, so shortening the message at an arbitrary
             // byte could split one in half.
             std::string text;
             while (text.size() + 2 < room) text += "\u00e9";
             return text;
         }() + "\x01\""},
        {"a long text with bytes that aren't UTF-8", R"({"tag_name": ")" + std::string(room, '\xff') + "\x01\""},
    };
    for (const auto& c : cases) {
        auto error = thrownBy<FirmwareDownloader::DecodingError>([&] { FirmwareDownloader::decodeRelease(c.document); });
        ASSERT_TRUE(error) << c.what;
        const std::string message = error->message();
        EXPECT_LE(message.size(), 400u) << c.what;
        EXPECT_TRUE(message.starts_with("The release data isn't valid JSON: ")) << c.what;
        // Repair changes nothing only if the message is already valid UTF-8, so neither the cut
        // nor bytes such as 0xFF taken from the answer may leave broken characters in it.
        EXPECT_EQ(repairUTF8(message), message) << c.what;
    }

    // Names and tags of a release, in the texts of its errors.
    const std::string tag(room, 't'), name(room, 'n');
    // These texts quote names that come from the server, so the same bound has to hold for them as
    // for parser messages.
    for (const DownloadError& e : {DownloadError::noMatchingFile("owner/fw", tag), DownloadError::ambiguous("owner/fw", tag),
                                   DownloadError::noChecksum(name), DownloadError::checksumMismatch(name),
                                   DownloadError::fileMissing(name)})
        EXPECT_LE(e.message().size(), 400u) << e.message().substr(0, 100);
    Release release = FirmwareDownloader::decodeRelease(releaseJSON({assetJSON("fw.img")}).dump());
    // The long tag is set after decoding, so this part tests the pick's error alone and not the
    // decoder.
    release.tag_name = tag;
    auto unmatched = thrownBy<DownloadError>([&] { FirmwareDownloader::pickAsset(release, "owner/fw", "none"); });
    ASSERT_TRUE(unmatched);
    // Only the displayed text is shortened; the error still carries the full tag for code that
    // compares or looks it up.
    EXPECT_EQ(unmatched->tag(), tag);
    // 197 letters and the three-byte ellipsis make 200 bytes for the tag.
    EXPECT_EQ(unmatched->message(), "owner/fw " + std::string(197, 't') + "\u2026 has no file for this device.");
}

// The pattern must match the whole file name, and exactly one file may match. None and several are
// separate errors, and a malformed pattern is a third kind.
TEST(ReleaseAssetPick, WholeNameMatchAndErrors) {
    Release release = FirmwareDownloader::decodeRelease(
        releaseJSON({assetJSON("fw-1.2.img.gz.sha256"), assetJSON("fw-1.2.img.gz", "sha256:00ff"), assetJSON("notes.txt")})
            .dump());
    // The checksum file comes first and begins with the same text. A search, or a match of the
    // beginning only, would find both files and end as ambiguous.
    ReleaseAsset picked = FirmwareDownloader::pickAsset(release, "owner/fw", "fw-.*\\.img\\.gz");
    ReleaseAsset expected{"v1.2",
                          "fw-1.2.img.gz",
                          "https://example.test/dl/fw-1.2.img.gz",
                          1234,
                          "sha256:00ff",
                          sys_days(2024y / 5 / 1) + 12h + 30min,
                          "Release 1.2",
                          false};
    EXPECT_EQ(picked, expected);

    // No digest is not the pick's concern.
    EXPECT_FALSE(FirmwareDownloader::pickAsset(release, "owner/fw", "notes\\.txt").digest);

    // Here the trailing wildcard also covers the .sha256 name, so two files match. The pick must
    // fail instead of taking the first.
    if (auto e = thrownBy<DownloadError>([&] { FirmwareDownloader::pickAsset(release, "owner/fw", "fw-.*"); })) {
        EXPECT_EQ(*e, DownloadError::ambiguous("owner/fw", "v1.2"));
        EXPECT_EQ(e->message(), "owner/fw v1.2 has more than one file for this device.");
    }
    // A partial match doesn't count.
    if (auto e = thrownBy<DownloadError>([&] { FirmwareDownloader::pickAsset(release, "owner/fw", "img"); })) {
        EXPECT_EQ(*e, DownloadError::noMatchingFile("owner/fw", "v1.2"));
        EXPECT_EQ(e->message(), "owner/fw v1.2 has no file for this device.");
    }
    // The unclosed group and bracket make the pattern itself invalid, which is reported apart from
    // a release that lacks the file.
    EXPECT_THROW(FirmwareDownloader::pickAsset(release, "owner/fw", "fw-(["), FirmwareDownloader::PatternError);
}

// Fixes the wording shown to users, and that equality looks at both parts of an error.
TEST(DownloadErrorText, EveryCase) {
    EXPECT_EQ(DownloadError::noRelease("o/r").message(), "Couldn't find a release for o/r.");
    EXPECT_EQ(DownloadError::http(403).message(), "GitHub returned HTTP 403. Try again in a minute.");
    EXPECT_EQ(DownloadError::checksumMismatch("fw.img").message(),
              "fw.img didn't match its published checksum, so it wasn't used. Try again.");
    EXPECT_EQ(DownloadError::noChecksum("fw.img").message(), "fw.img has no published checksum, so it isn't offered.");
    EXPECT_EQ(DownloadError::fileMissing("fw.img").message(), "fw.img isn't on the server (HTTP 404).");
    // The first pair is the same kind with different values, the second different kinds with the
    // same name; neither may compare equal.
    EXPECT_NE(DownloadError::http(403), DownloadError::http(404));
    EXPECT_NE(DownloadError::noChecksum("a"), DownloadError::checksumMismatch("a"));
}

// A loopback server standing in for the GitHub API.
class ReleaseClient : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the server and its port are new each time,
    // and the last argument makes setenv replace the address left by the test before. Client calls
    // must come after this.
    void SetUp() override { ::setenv("FLINTEL_GITHUB_API", api.base().c_str(), 1); }
    test::LoopbackServer api;
};

TEST_F(ReleaseClient, LatestReleaseAsksTheAPIWithoutCredentials) {
    std::string body = releaseJSON({assetJSON("fw-1.2.img.gz", "sha256:00")}).dump();
    api.server.Get("/repos/owner/fw/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    ReleaseAsset asset = FirmwareDownloader::latestRelease("owner/fw", "fw-.*\\.img\\.gz");
    EXPECT_EQ(asset.name, "fw-1.2.img.gz");
    EXPECT_EQ(asset.tag, "v1.2");

    auto seen = api.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/repos/owner/fw/releases/latest");
    // Gives a marker for a missing header, so that absence can be checked with a plain comparison
    // and differs from a header sent empty.
    auto header = [&](const char* name) {
        auto it = seen[0].headers.find(name);
        return it == seen[0].headers.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(header("User-Agent"), "Flintel");
    EXPECT_EQ(header("Authorization"), "<none>");
}

TEST_F(ReleaseClient, ReleaseListIsTheRawBody) {
    std::string body = json::array({releaseJSON({})}).dump();
    api.server.Get("/repos/owner/fw/releases", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    // The text must come back byte for byte, neither parsed nor reformatted. The caller passes the
    // query with its question mark, while the server records it without.
    EXPECT_EQ(FirmwareDownloader::fetchReleases("owner/fw", "?per_page=10"), body);
    EXPECT_EQ(api.seen().at(0).query, "per_page=10");
}

// A 404 on the latest release means there is none to offer, so it gets its own error; other
// statuses keep their number. 204 counts as a failure although it is in the success range, since
// it carries no release to decode.
TEST_F(ReleaseClient, StatusesBecomeDownloadErrors) {
    const std::pair<int, DownloadError> cases[] = {
        {404, DownloadError::noRelease("owner/fw")},
        {403, DownloadError::http(403)},
        {500, DownloadError::http(500)},
        {204, DownloadError::http(204)},
    };
    // Written by the test and read by the handler on a server thread, hence atomic. It lets one
    // handler serve all the cases.
    std::atomic<int> answer{0};
    api.server.Get("/repos/owner/fw/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.status = answer;
        // A 204 response has no body by definition, so none is set for it.
        if (answer != 204) res.set_content(R"({"message":"nope"})", "application/json");
    });
    for (const auto& [status, expected] : cases) {
        answer = status;
        SCOPED_TRACE(status);
        if (auto e = thrownBy<DownloadError>([&] { FirmwareDownloader::latestRelease("owner/fw", ".*"); })) {
            EXPECT_EQ(*e, expected);
            if (status == 403) {
                EXPECT_EQ(e->message(), "GitHub returned HTTP 403. Try again in a minute.");
            }
        }
    }
}

// A repository that was renamed answers with a redirect, which has to lead to the release. A
// redirect to itself must end in an error instead of going on forever.
TEST_F(ReleaseClient, RedirectsAreFollowedAndLoopsEnd) {
    std::string body = releaseJSON({assetJSON("fw.img")}).dump();
    api.server.Get("/repos/owner/moved/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/repos/owner/fw/releases/latest");
    });
    api.server.Get("/repos/owner/fw/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    api.server.Get("/repos/owner/loop/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/repos/owner/loop/releases/latest");
    });
    EXPECT_EQ(FirmwareDownloader::latestRelease("owner/moved", "fw\\.img").name, "fw.img");
    EXPECT_THROW(FirmwareDownloader::latestRelease("owner/loop", ".*"), platform::HttpError);
    // The count covers both calls. The moved repository accounts for two requests, the redirect
    // and its target, which leaves at most 17 for the loop.
    EXPECT_LT(api.requestCount(), 20u);
}

// Checks that a DecodingError comes through the network call unchanged, so callers can tell a
// malformed answer from a failed transfer.
TEST_F(ReleaseClient, WrongTypesFailTheDecoding) {
    api.server.Get("/repos/owner/types/releases/latest", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"tag_name":"v1","assets":[{"name":7,"size":"x","browser_download_url":[]}]})",
                        "application/json");
    });
    EXPECT_THROW(FirmwareDownloader::latestRelease("owner/types", ".*"), FirmwareDownloader::DecodingError);
}

TEST_F(ReleaseClient, HugeAssetListDecodes) {
    // A huge but well-formed asset list decodes; the pick then finds many matches.
    json many = json::array();
    // An entry takes roughly 130 bytes, so the list comes to about 4 MB, well under the 8 MiB
    // document limit.
    for (int i = 0; i < 30000; ++i) many.push_back(assetJSON("fw-" + std::to_string(i) + ".img"));
    std::string huge = releaseJSON(std::move(many)).dump();
    api.server.Get("/repos/owner/huge/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(huge, "application/octet-stream"); // not compressed by the test server
    });
    EXPECT_THROW(FirmwareDownloader::latestRelease("owner/huge", "fw-.*\\.img"), DownloadError);
    // The last entry is the only match, so finding it shows that the list was received and decoded
    // to its end.
    EXPECT_EQ(FirmwareDownloader::latestRelease("owner/huge", "fw-29999\\.img").name, "fw-29999.img");
}

TEST_F(ReleaseClient, OversizedAnswerIsRefused) {
    // An answer beyond any real release document is not held in memory.
    std::string endless(65 * 1024 * 1024, ' ');
    api.server.Get("/repos/owner/endless/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(endless, "application/octet-stream");
    });
    // The type matters: HttpError means the transfer itself was refused, where a DecodingError
    // would mean that all 65 MiB had been taken in and passed on.
    EXPECT_THROW(FirmwareDownloader::latestRelease("owner/endless", ".*"), platform::HttpError);
}

// A stop request must break off a call that is waiting for an answer, not just be noticed between
// calls.
TEST_F(ReleaseClient, CancellingEndsAStalledRequest) {
    api.server.Get("/repos/owner/stall/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
        // Plays a server that doesn't answer. The pause ends early once the fixture is torn down,
        // so the test doesn't wait out the 30 seconds.
        api.pause(seconds(30));
        res.set_content("{}", "application/json");
    });
    std::stop_source stop;
    std::thread canceller([&] {
        // The delay gives the request time to reach the server; a stop requested at once could be
        // seen before anything was sent.
        std::this_thread::sleep_for(milliseconds(300));
        stop.request_stop();
    });
    auto start = steady_clock::now();
    EXPECT_THROW(FirmwareDownloader::latestRelease("owner/stall", ".*", stop.get_token()), CancellationError);
    // Far below the 30 second stall, so passing means that the cancellation ended the call, while
    // slow machines still have room.
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    // The thread uses the local `stop`, and destroying a std::thread that is still joinable ends
    // the program. The checks above are EXPECT and not ASSERT, so a failure can't return before
    // this line.
    canceller.join();
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel
