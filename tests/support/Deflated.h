#pragma once
// Answers sent with "Content-Encoding: deflate" and .gz files, for the loopback
// servers. The program using it links zlib.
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

/// `text` in the gzip format, as a .gz file holds it.
inline std::string gzipped(const std::string& text) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib couldn't start");
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib couldn't compress the file");
    return out;
}

} // namespace flintel::test
