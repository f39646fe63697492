/*
 * Checks a JSON parser that refuses text nested past a given depth and otherwise behaves like the
 * library's plain parse. Small generators build text of an exact depth, and a helper turns each
 * parse into one of three outcomes, so a table can tell a refusal for depth from a refusal for bad
 * syntax. Further tests compare documents and error messages with the library's own, then drive
 * the underlying builder directly with CBOR events.
 */
#include "base/BoundedJSON.h"
#include "base/BoundedJSON_p.h"

#include <gtest/gtest.h>

#include <string>

using namespace flintel;
using nlohmann::json;

namespace FLINTEL_TEST_FILE {

std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each level is an object whose only key holds the next one, with 0 in the innermost: a depth of 2
// gives {"k":{"k":0}}.
std::string objects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"k\":";
    text += "0";
    text += std::string(depth, '}');
    return text;
}

enum class Ends { parsed, nesting, notJSON };

// The parsed value is dropped, as only the way the parse ends matters. Any other exception escapes
// and fails the test.
Ends parseOutcome(const std::string& text, int maxDepth = kMaxJSONDepth) {
    try {
        parseBoundedJSON(text, maxDepth);
        return Ends::parsed;
    } catch (const JSONNestingError&) {
        return Ends::nesting;
    } catch (const json::parse_error&) {
        return Ends::notJSON;
    }
}

// Depth is what is open at one moment, not a total: two runs of 63 inside one array open 127
// brackets but reach only 64 levels. In the mixed case the deep branch is 1 + 1 + 63 = 65.
// Whichever fault comes first in the text decides the outcome, so the x before the deep part
// reports bad syntax and the x after it reports nesting.
TEST(BoundedJSON, CountsTheLevelsOpenAtOnce) {
    const struct {
        const char* what;
        std::string text;
        int maxDepth;
        Ends ends;
    } cases[] = {
        {"64 arrays", arrays(64), kMaxJSONDepth, Ends::parsed},
        {"65 arrays", arrays(65), kMaxJSONDepth, Ends::nesting},
        {"64 objects", objects(64), kMaxJSONDepth, Ends::parsed},
        {"65 objects", objects(65), kMaxJSONDepth, Ends::nesting},
        {"arrays and objects in turn, 65 levels", "[" + objects(32) + "," + "[" + objects(63) + "]" + "]",
         kMaxJSONDepth, Ends::nesting},
        {"two runs of 64 side by side", "[" + arrays(63) + "," + arrays(63) + "]", kMaxJSONDepth, Ends::parsed},
        {"brackets inside strings", "[\"" + std::string(500, '[') + "{{{\"]", kMaxJSONDepth, Ends::parsed},
        {"an escaped quote before brackets", "[\"\\\"" + std::string(500, '[') + "\"]", kMaxJSONDepth, Ends::parsed},
        {"a bound of 2", "[[0]]", 2, Ends::parsed},
        {"past a bound of 2", "[[{}]]", 2, Ends::nesting},
        {"an opening past the bound that is never closed", std::string(1'000'000, '['), kMaxJSONDepth, Ends::nesting},
        {"bad text before the deep part", "[x" + arrays(100) + "]", kMaxJSONDepth, Ends::notJSON},
        {"bad text after the deep part", arrays(100) + "x", kMaxJSONDepth, Ends::nesting},
        {"a second document after the first", "[] []", kMaxJSONDepth, Ends::notJSON},
    };
    for (const auto& c : cases) EXPECT_EQ(parseOutcome(c.text, c.maxDepth), c.ends) << c.what;
}

TEST(BoundedJSON, BuildsTheSameDocumentAsAPlainParse) {
    // The text holds the largest unsigned 64-bit number, a repeated key and empty containers,
    // where a builder could easily differ from the library.
    const std::string text = R"({"a": [1, -2, 3.5, true, false, null, "x\u00e9"], "b": {"c": {}, "d": []},
                                 "a2": 18446744073709551615, "dup": 1, "dup": 2, "e": [[[{"f": "g"}]]]})";
    EXPECT_EQ(parseBoundedJSON(text), json::parse(text));
    EXPECT_EQ(parseBoundedJSON(arrays(64)), json::parse(arrays(64)));
    EXPECT_EQ(parseBoundedJSON("  7 "), json(7));
}

TEST(BoundedJSON, ReportsBadTextAsAPlainParseDoes) {
    for (const std::string text : {"", "[1,]", "{\"a\" 1}", "[\"\\x\"]", "tru", "[1] x"}) {
        std::string plain, bounded;
        try {
            const json parsed = json::parse(text);
        } catch (const json::parse_error& e) {
            plain = e.what();
        }
        try {
            const json parsed = parseBoundedJSON(text);
        } catch (const json::parse_error& e) {
            bounded = e.what();
        }
        // If the plain parse accepted the text, both messages would be empty and the comparison
        // below would prove nothing.
        EXPECT_FALSE(plain.empty()) << text;
        EXPECT_EQ(bounded, plain) << text;
    }
}

// The builder is an ordinary reader of the library's public SAX interface: the
// events of any input format build what the library's own reading builds.
TEST(BoundedJSON, BuildsThroughTheLibrarysPublicSaxInterface) {
    const json document = {{"bytes", json::binary({1, 2, 3})}, {"list", {1, "two", 3.5, nullptr}}, {"n", -7}};
    const std::vector<uint8_t> cbor = json::to_cbor(document);
    json built;
    // The document is two levels deep, the object and its list, so a bound of 3 lets it through.
    DepthBoundedBuilder builder(built, 3);
    nlohmann::json_sax<json>& reader = builder;
    EXPECT_TRUE(json::sax_parse(cbor, &reader, json::input_format_t::cbor));
    EXPECT_EQ(built, json::from_cbor(cbor));

    json deep;
    // A bound of 1 admits the outer object and refuses the list inside it.
    DepthBoundedBuilder shallow(deep, 1);
    nlohmann::json_sax<json>& refusing = shallow;
    EXPECT_THROW(json::sax_parse(cbor, &refusing, json::input_format_t::cbor), JSONNestingError);
}

} // namespace FLINTEL_TEST_FILE
