#include "base/BoundedJSON.h"

#include <string>

namespace flintel {

namespace {
constexpr int kNestingErrorId = 0;

std::string nestingText(int maxDepth) {
    return "[json.exception.nesting] the document nests deeper than " + std::to_string(maxDepth) + " levels";
}

using json = nlohmann::json;

// Builds the document as the plain parser does, counting the arrays and objects
// open at each moment. nlohmann's parse with a callback would see the depth too,
// but it looks through the enclosing container every time a value closes, which
// takes time in the square of a wide document's length.
class DepthBoundedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    DepthBoundedBuilder(json& root, int maxDepth) : json_sax_dom_parser(root), maxDepth_(maxDepth) {}

    bool start_object(std::size_t length) {
        open();
        return json_sax_dom_parser::start_object(length);
    }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool start_array(std::size_t length) {
        open();
        return json_sax_dom_parser::start_array(length);
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

private:
    // Refused before the container is built, so nothing deeper is ever made.
    void open() {
        if (depth_ >= maxDepth_) throw JSONNestingError(maxDepth_);
        ++depth_;
    }

    int maxDepth_;
    int depth_ = 0;
};
} // namespace

JSONNestingError::JSONNestingError(int maxDepth) : exception(kNestingErrorId, nestingText(maxDepth).c_str()) {}

nlohmann::json parseBoundedJSON(std::string_view text, int maxDepth) {
    json document;
    DepthBoundedBuilder builder(document, maxDepth);
    json::sax_parse(text.begin(), text.end(), &builder);
    return document;
}

} // namespace flintel
