/*
 * Converts between UTF-8 and code points and builds the trimming, cutting and number reading on
 * top. Decoding goes through decodeOne, which steps at least one byte even on bad input, so the
 * loops over it end. Encoding goes through appendUTF8.
 */
#include "base/Text.h"

#include <unicode/uchar.h>

#include <charconv>

namespace flintel {

namespace {

// Picks the shortest form for the value: U+20AC falls in the three-byte branch and becomes E2 82
// AC.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one code point at `i`. On success returns the length and sets `cp`;
// on failure returns the length of the maximal invalid subpart (at least 1) and sets cp to U+FFFD.
size_t decodeOne(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) { cp = c; return 1; }
    size_t need;
    // Bounds for the second byte only. The lead bytes E0, ED, F0 and F4 narrow them below, which
    // shuts out overlong forms, surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    if (c >= 0xC2 && c <= 0xDF) { need = 1; value = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2; value = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3; value = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else { cp = 0xFFFD; return 1; }
    size_t k = 1;
    for (; k <= need; ++k) {
        // Text that ends inside a character counts as one bad piece: a closing E2 82 returns 2 and
        // gives a single U+FFFD.
        if (i + k >= s.size()) { cp = 0xFFFD; return k; }
        unsigned char cc = b(i + k);
        // The byte that doesn't fit isn't counted, so the next call reads it afresh: C3 41 gives
        // U+FFFD and then "A".
        if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) { cp = 0xFFFD; return k; }
        value = (value << 6) | (cc & 0x3F);
    }
    cp = value;
    return need + 1;
}

} // namespace

std::string repairUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        size_t n = decodeOne(bytes, i, cp);
        // A failure and a genuine U+FFFD both set cp to 0xFFFD. The genuine one is three bytes led
        // by EF, while a broken sequence led by EF returns at most 2.
        if (cp == 0xFFFD && !(n == 3 && static_cast<unsigned char>(bytes[i]) == 0xEF)) {
            appendUTF8(out, 0xFFFD);
        } else {
            out.append(bytes.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::u32string toUTF32(std::string_view utf8) {
    std::u32string out;
    size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp;
        i += decodeOne(utf8, i, cp);
        out += cp;
    }
    return out;
}

std::string toUTF8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) appendUTF8(out, c);
    return out;
}

bool isBlank(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Works on code points because a Unicode space may take several bytes. Invalid bytes come back as
// U+FFFD, and text that is all blanks gives an empty string.
std::string trimSpaces(std::string_view text) {
    std::u32string cps = toUTF32(text);
    size_t start = 0, end = cps.size();
    while (start < end && isBlank(cps[start])) ++start;
    while (end > start && isBlank(cps[end - 1])) --end;
    return toUTF8(std::u32string_view(cps).substr(start, end - start));
}

std::string_view wholeCharactersPrefix(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // Continuation bytes (10xxxxxx) lie inside a character: the cut moves back to its start.
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string shortened(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    constexpr std::string_view ellipsis = "\u2026";
    // The ellipsis takes three bytes; a smaller limit leaves no room for it, so the text is only
    // cut. With a limit of 10, at most 7 bytes of text stay before it.
    if (maxBytes < ellipsis.size()) return std::string(wholeCharactersPrefix(text, maxBytes));
    return std::string(wholeCharactersPrefix(text, maxBytes - ellipsis.size())) + std::string(ellipsis);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    // Bytes outside A to Z stay as they are, so multi-byte UTF-8 characters survive.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<int64_t> wholeNumber(std::string_view text) {
    // Only closing whitespace is taken off; from_chars skips none, so " 12" is refused while
    // "12\n" reads as 12.
    const size_t end = text.find_last_not_of(" \t\r\n");
    text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
    int64_t value = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Empty text and overflow set the error; "12a" parses but stops early, which the second test
    // catches.
    if (error != std::errc() || stop != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace flintel
