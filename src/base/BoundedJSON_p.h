#pragma once
// The builder behind parseBoundedJSON, for tests that drive it through the
// library's SAX interface as any SAX reader would.
#include "base/BoundedJSON.h"

#include <vector>

namespace flintel {

/// Builds the document that nlohmann's plain parse builds, event by event,
/// refusing an array or object that opens deeper than `maxDepth` levels with
/// JSONNestingError before it is made. Only nlohmann's public SAX interface is
/// used, whose shape the library keeps from release to release.
class DepthBoundedBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    DepthBoundedBuilder(nlohmann::json& root, int maxDepth) : root_(root), maxDepth_(maxDepth) {}

    bool null() override;
    bool boolean(bool value) override;
    bool number_integer(number_integer_t value) override;
    bool number_unsigned(number_unsigned_t value) override;
    bool number_float(number_float_t value, const string_t& text) override;
    bool string(string_t& value) override;
    bool binary(binary_t& value) override;
    bool start_object(std::size_t elements) override;
    bool key(string_t& value) override;
    bool end_object() override;
    bool start_array(std::size_t elements) override;
    bool end_array() override;
    /// Throws the library's exception of the error's own type, as the plain parse does.
    bool parse_error(std::size_t position, const std::string& lastToken,
                     const nlohmann::json::exception& error) override;

private:
    // Puts `value` where the document expects its next value; returns where it went.
    nlohmann::json* place(nlohmann::json&& value);
    void open();

    nlohmann::json& root_;
    int maxDepth_;
    // The arrays and objects open at this moment, outermost first.
    std::vector<nlohmann::json*> open_;
    // The member of the innermost open object whose key came last.
    nlohmann::json* member_ = nullptr;
};

} // namespace flintel
