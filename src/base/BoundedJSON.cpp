#include "base/BoundedJSON.h"

#include <string>

namespace flintel {

namespace {
constexpr int kNestingErrorId = 0;

std::string nestingText(int maxDepth) {
    return "[json.exception.nesting] the document nests deeper than " + std::to_string(maxDepth) + " levels";
}
} // namespace

JSONNestingError::JSONNestingError(int maxDepth) : exception(kNestingErrorId, nestingText(maxDepth).c_str()) {}

nlohmann::json parseBoundedJSON(std::string_view text, int maxDepth) {
    using json = nlohmann::json;
    // The parser hands each array and object to this callback as it opens, with the
    // number of those around it; returning true keeps every value.
    return json::parse(text.begin(), text.end(), [maxDepth](int depth, json::parse_event_t event, json&) {
        bool opens = event == json::parse_event_t::array_start || event == json::parse_event_t::object_start;
        if (opens && depth >= maxDepth) throw JSONNestingError(maxDepth);
        return true;
    });
}

} // namespace flintel
