#pragma once
// The little URL handling the catalog rules need: RFC 3986 parsing into the
// parts the rules read, percent-encoding of a path piece and percent-decoding.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintel::catalogurl {

/// The parts of a URI reference that the catalog rules look at.
struct Parts {
    std::string text;                  ///< the text that was parsed
    std::optional<std::string> scheme; ///< as written (no case folding)
    std::optional<std::string> host;   ///< absent without an authority or with an empty host
    std::vector<std::string> segments; ///< path segments, still percent-encoded
    std::size_t pathEnd = 0;           ///< offset in `text` where the path ends
};

/// Parses `text` as an RFC 3986 URI reference; absent when it isn't one.
std::optional<Parts> parse(const std::string& text);

/// Percent-encodes every byte that may not stand in a URL path as it is
/// (everything but unreserved characters, sub-delimiters, ":", "@" and "/").
std::string encodePath(std::string_view text);

/// Decodes "%XX" escapes; a malformed escape stays as written.
std::string percentDecode(std::string_view text);

/// The URL of `parts` with `encodedSuffix` appended to its path (before any
/// query or fragment).
std::string appendToPath(const Parts& parts, const std::string& encodedSuffix);

} // namespace flintel::catalogurl
