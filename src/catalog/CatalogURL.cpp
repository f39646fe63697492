// RFC 3986 parsing on liburiparser.
#include "catalog/CatalogURL.h"

#include <uriparser/Uri.h>

namespace flintel::catalogurl {

namespace {

std::string range(const UriTextRangeA& r) {
    // An absent component has null ends and gives an empty string; callers that must tell the two
    // apart test `first`.
    if (r.first == nullptr || r.afterLast == nullptr) return {};
    return std::string(r.first, r.afterLast);
}

// Frees the parser's records however parsing ends.
struct UriHolder {
    UriUriA uri{};
    // Set only after a successful parse, so nothing is freed when `parse` returns early.
    bool parsed = false;
    ~UriHolder() {
        if (parsed) uriFreeUriMembersA(&uri);
    }
};

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// "%" isn't accepted, so text that is already encoded gets encoded again: "%20" becomes "%2520".
bool isPathAllowed(unsigned char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '@': case '/':
        return true;
    default:
        return false;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<Parts> parse(const std::string& text) {
    UriHolder holder;
    const char* errorPos = nullptr;
    // A NUL inside the text would end the parser's view of it early.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    if (uriParseSingleUriExA(&holder.uri, text.data(), text.data() + text.size(), &errorPos) !=
        URI_SUCCESS)
        return std::nullopt;
    holder.parsed = true;

    // Every part is copied out of the parser's ranges, which point into `text`, so the result
    // outlives both.
    Parts parts;
    parts.text = text;
    if (holder.uri.scheme.first) parts.scheme = range(holder.uri.scheme);
    std::string host = range(holder.uri.hostText);
    // An empty host is stored as absent, so one test of `host` covers both cases.
    if (!host.empty()) parts.host = host;
    for (const UriPathSegmentA* segment = holder.uri.pathHead; segment; segment = segment->next)
        parts.segments.push_back(range(segment->text));

    if (holder.uri.query.first)
        parts.pathEnd = static_cast<std::size_t>(holder.uri.query.first - text.data()) - 1;
    else if (holder.uri.fragment.first)
        parts.pathEnd = static_cast<std::size_t>(holder.uri.fragment.first - text.data()) - 1;
    else
        parts.pathEnd = text.size();
    return parts;
}

std::string encodePath(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, because a byte from 0x80 up may be negative as char and would index outside
        // `digits`; 0xC3 gives "%C3".
        auto c = static_cast<unsigned char>(ch);
        if (isPathAllowed(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xF]);
        }
    }
    return out;
}

// Decoded output isn't scanned again, so "%252E" gives "%2E" and not ".".
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string appendToPath(const Parts& parts, const std::string& encodedSuffix) {
    std::string out = parts.text;
    out.insert(parts.pathEnd, encodedSuffix);
    return out;
}

} // namespace flintel::catalogurl
