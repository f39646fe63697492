#pragma once
// Answers sent with "Content-Encoding: deflate", for the loopback servers. The
// program using it links zlib.
#include <zlib.h>

#include <stdexcept>
#include <string>

namespace flintel::test {

/// `text` in the zlib format, which is what "Content-Encoding: deflate" names.
inline std::string deflated(const std::string& text) {
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    std::string out(length, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), 9) != Z_OK)
        throw std::runtime_error("zlib couldn't compress the answer");
    out.resize(length);
    return out;
}

} // namespace flintel::test
