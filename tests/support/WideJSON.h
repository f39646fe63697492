#pragma once
// JSON text that is wide rather than deep: one array of many small items, the shape
// that costs a parsed document the most memory and time per byte of text.
#include <cstddef>
#include <string>

namespace flintel::test {

/// `item` repeated in a JSON array of at most `length` bytes (a few bytes short of
/// it at the most).
inline std::string wideArray(const std::string& item, size_t length) {
    std::string text = "[";
    text.reserve(length);
    while (text.size() + item.size() + 1 < length) {
        if (text.size() > 1) text += ',';
        text += item;
    }
    return text + "]";
}

} // namespace flintel::test
