#include "base/BoundedJSON.h"
#include "base/BoundedJSON_p.h"
#include "base/Text.h"

#include <string>
#include <utility>

namespace flintel {

namespace {
constexpr int kNestingErrorId = 0;

std::string nestingText(int maxDepth) {
    return "[json.exception.nesting] the document nests deeper than " + std::to_string(maxDepth) + " levels";
}

using json = nlohmann::json;
} // namespace

JSONNestingError::JSONNestingError(int maxDepth) : exception(kNestingErrorId, nestingText(maxDepth).c_str()) {}

// The depth is counted here as the text streams by. nlohmann's parse with a
// callback would see it too, but it looks through the enclosing container every
// time a value closes, which takes time in the square of a wide document's length.

json* DepthBoundedBuilder::place(json&& value) {
    if (open_.empty()) {
        root_ = std::move(value);
        return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
        container.push_back(std::move(value));
        return &container.back();
    }
    *member_ = std::move(value);
    return member_;
}

// Refused before the container is built, so nothing deeper is ever made.
void DepthBoundedBuilder::open() {
    if (static_cast<int>(open_.size()) >= maxDepth_) throw JSONNestingError(maxDepth_);
}

bool DepthBoundedBuilder::null() {
    place(json(nullptr));
    return true;
}

bool DepthBoundedBuilder::boolean(bool value) {
    place(json(value));
    return true;
}

bool DepthBoundedBuilder::number_integer(number_integer_t value) {
    place(json(value));
    return true;
}

bool DepthBoundedBuilder::number_unsigned(number_unsigned_t value) {
    place(json(value));
    return true;
}

bool DepthBoundedBuilder::number_float(number_float_t value, const string_t&) {
    place(json(value));
    return true;
}

bool DepthBoundedBuilder::string(string_t& value) {
    place(json(std::move(value)));
    return true;
}

bool DepthBoundedBuilder::binary(binary_t& value) {
    place(json::binary(std::move(value)));
    return true;
}

bool DepthBoundedBuilder::start_object(std::size_t) {
    open();
    open_.push_back(place(json::object()));
    return true;
}

bool DepthBoundedBuilder::key(string_t& value) {
    // A repeated key names the same member, so its last value stays, as in the plain parse.
    member_ = &(*open_.back())[std::move(value)];
    return true;
}

bool DepthBoundedBuilder::end_object() {
    open_.pop_back();
    return true;
}

bool DepthBoundedBuilder::start_array(std::size_t) {
    open();
    open_.push_back(place(json::array()));
    return true;
}

bool DepthBoundedBuilder::end_array() {
    open_.pop_back();
    return true;
}

bool DepthBoundedBuilder::parse_error(std::size_t, const std::string&, const json::exception& error) {
    if (const auto* e = dynamic_cast<const json::parse_error*>(&error)) throw *e;
    if (const auto* e = dynamic_cast<const json::out_of_range*>(&error)) throw *e;
    if (const auto* e = dynamic_cast<const json::type_error*>(&error)) throw *e;
    if (const auto* e = dynamic_cast<const json::invalid_iterator*>(&error)) throw *e;
    if (const auto* e = dynamic_cast<const json::other_error*>(&error)) throw *e;
    throw error;
}

nlohmann::json parseBoundedJSON(std::string_view text, int maxDepth) {
    json document;
    DepthBoundedBuilder builder(document, maxDepth);
    json::sax_parse(text.begin(), text.end(), &builder);
    return document;
}

std::string parserDetail(const nlohmann::json::exception& error) {
    // The position and the complaint come first, the text last read after them.
    // Bytes of that text that aren't UTF-8 become replacement characters (three
    // bytes each) before the whole is cut to its room.
    const std::string_view what = error.what();
    return shortened(repairUTF8(what.substr(0, 2 * kOutsideTextBytes)), kOutsideTextBytes + 100);
}

} // namespace flintel
