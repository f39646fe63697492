// The bounded JSON parse against nlohmann's plain parse of the same text, with a
// bound of 1 to 8 levels taken from the input's first byte: a document that
// nests no deeper than the bound comes out equal to the plain parse's, a deeper
// one is refused as too deep, and text the plain parse refuses is refused too,
// with the plain parse's own error unless it nests too deep first.
#include "base/BoundedJSON.h"
#include "fuzz/FuzzSupport.h"

#include <optional>
#include <string>

namespace {

using flintel::fuzz::require;
using nlohmann::json;

// Whether `value` nests at most `levels` arrays and objects deep; never looks
// further down than that.
bool nestsAtMost(const json& value, int levels) {
    if (!value.is_array() && !value.is_object()) return true;
    if (levels == 0) return false;
    for (const json& item : value)
        if (!nestsAtMost(item, levels - 1)) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int maxDepth = 1 + data[0] % 8;
    const std::string_view text = flintel::fuzz::text(data + 1, size - 1);

    std::optional<json> plain;
    std::string plainError;
    try {
        plain = json::parse(text);
    } catch (const json::exception& e) { // parse_error, or out_of_range for a number past a double
        plainError = e.what();
    }
    std::optional<json> bounded;
    std::string boundedError;
    bool tooDeep = false;
    try {
        bounded = flintel::parseBoundedJSON(text, maxDepth);
    } catch (const flintel::JSONNestingError&) {
        tooDeep = true;
    } catch (const json::exception& e) {
        boundedError = e.what();
    }

    if (plain) {
        const bool fits = nestsAtMost(*plain, maxDepth);
        require(tooDeep != fits, "a document is refused exactly when it nests deeper than the bound");
        if (fits) require(bounded && *bounded == *plain, "a document within the bound is the plain parse's");
        return 0;
    }
    require(!bounded, "text the plain parse refuses is refused");
    if (!tooDeep) require(boundedError == plainError, "bad text is told in the plain parse's words");
    return 0;
}
