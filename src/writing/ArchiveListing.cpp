#include "writing/ArchiveListing.h"

#include "disk/ProcessRunner.h"
#include "platform/Paths.h"
#include "writing/FirmwareSource.h"

#include <limits>

namespace flintel::FirmwareInspector {
namespace {

std::string fileName(const std::filesystem::path& url) { return url.filename().string(); }

std::optional<int64_t> parseInt64(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so the smallest value fits too.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

// The byte the archive tool writes as a backslash and `letter`: a control byte, or
// the backslash itself.
std::optional<char> letterEscape(char letter) {
    switch (letter) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '\\': return '\\';
    default: return std::nullopt;
    }
}

// The archive tool lists a name with the bytes it won't print escaped: a backslash
// is doubled, seven control characters take their C letter (\a \b \f \n \r \t \v),
// and every other such byte becomes three octal digits (a newline-free listing even
// for names holding newlines; "Pok\202mon.img" for a code page 437 name). Undoing
// exactly these gives back the entry's own bytes, which is what the tool matches when
// it is asked for the entry later. A backslash before anything else is none of its
// escapes and stays as listed.
std::string unescapeListedName(std::string_view listed) {
    auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string name;
    name.reserve(listed.size());
    size_t i = 0;
    while (i < listed.size()) {
        const std::string_view rest = listed.substr(i);
        if (rest.size() >= 2 && rest[0] == '\\') {
            if (const auto byte = letterEscape(rest[1])) {
                name += *byte;
                i += 2;
                continue;
            }
            // Three digits up to \377: one byte's value, as the tool writes it.
            if (rest.size() >= 4 && rest[1] >= '0' && rest[1] <= '3' && isOctal(rest[2]) && isOctal(rest[3])) {
                name += static_cast<char>((rest[1] - '0') << 6 | (rest[2] - '0') << 3 | (rest[3] - '0'));
                i += 4;
                continue;
            }
        }
        name += rest[0];
        ++i;
    }
    return name;
}

// The archive tool closes a listing at this verbosity with one line about the whole
// archive: "Archive Format: ZIP 2.0 (deflation),  Compression: none". It names the
// format the tool itself reads the file as, which is what decides how the same bytes are
// extracted; the first bytes of a file can't tell that (a tar whose first name begins
// "PK\3\4" still reads as a tar, and a zip behind a stub still reads as a zip).
constexpr std::string_view kFormatLine = "Archive Format: ";

// Takes the closing format line off `listing`; returns it ("" when the last line is none).
std::string_view takeFormatLine(std::string_view& listing) {
    while (!listing.empty() && listing.back() == '\n') listing.remove_suffix(1);
    const size_t lineStart = listing.rfind('\n') + 1; // npos + 1 is 0: a single line
    const std::string_view line = listing.substr(lineStart);
    if (!line.starts_with(kFormatLine)) return {};
    listing = listing.substr(0, lineStart);
    return line.substr(kFormatLine.size());
}

// A zip (the tool names it by its methods: "ZIP 2.0 (deflation)") or a 7z, not wrapped
// in a compression filter.
bool isZipOr7z(std::string_view format) {
    constexpr std::string_view kPlain = ",  Compression: none";
    if (!format.ends_with(kPlain)) return false;
    format.remove_suffix(kPlain.size());
    return format == "ZIP" || format.starts_with("ZIP ") || format == "7-Zip";
}
} // namespace

std::vector<std::string_view> nonEmptyParts(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

bool isMacMetadata(std::string_view path) {
    if (path.starts_with("__MACOSX/")) return true;
    const auto parts = nonEmptyParts(path);
    if (parts.empty()) return false;
    const std::string_view last = parts.back();
    return last.starts_with("._") || last == ".DS_Store";
}

std::vector<Entry> listArchive(const std::filesystem::path& url) {
    const std::string tool = platform::toolPath(platform::Tool::bsdtar);
    // Twice verbose for the closing format line; numeric owners, because an owner's name
    // may hold blanks, which would shift the size and the name along the line.
    const std::vector<std::string> arguments = {"-tvvf", url.string(), "--numeric-owner"};
    CommandResult result;
    try {
        result = run(tool, arguments);
    } catch (const Error& e) {
        throw FirmwareError::unreadable(e.message());
    } catch (const std::exception& e) {
        throw FirmwareError::unreadable(e.what());
    }
    if (result.status != 0)
        throw FirmwareError::unreadable(CommandError(commandText(tool, arguments), result).message());

    return parseZipOr7zListing(result.stdoutText, fileName(url));
}

std::vector<Entry> parseZipOr7zListing(std::string_view text, const std::string& name) {
    if (!isZipOr7z(takeFormatLine(text))) throw FirmwareError::unreadable(name + " isn't a zip or 7z archive.");
    return parseListing(text);
}

std::vector<Entry> parseListing(std::string_view text) {
    std::vector<Entry> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) {
            const std::string_view line = text.substr(start, end - start);
            auto entry = parseListingLine(line);
            // A line that isn't an entry may be one whose fields moved: dropping it would
            // let an entry through unchecked.
            if (!entry) throw FirmwareError::unreadable("the archive lists an entry that can't be read: " + std::string(line));
            entries.push_back(std::move(*entry));
        }
        start = end + 1;
    }
    return entries;
}

std::optional<Entry> parseListingLine(std::string_view line) {
    // Eight fields separated by runs of spaces, then the name: everything after
    // the one space that ends the eighth field, blanks included.
    std::vector<std::string_view> fields;
    size_t pos = 0;
    size_t fieldStart = 0;
    while (pos < line.size() && fields.size() < 8) {
        if (line[pos] == ' ') {
            if (pos > fieldStart) fields.push_back(line.substr(fieldStart, pos - fieldStart));
            fieldStart = ++pos;
            continue;
        }
        ++pos;
    }
    if (fieldStart < line.size()) fields.push_back(line.substr(fieldStart));
    if (fields.size() != 9) return std::nullopt;

    const auto size = parseInt64(fields[4]);
    if (!size) return std::nullopt;

    Entry entry;
    entry.size = *size;
    std::string name = unescapeListedName(fields[8]);
    // The type is the mode's alone: a 7z keeps it apart from the name, and a file there
    // may have a name ending in "/".
    const char type = fields[0][0];
    entry.isDirectory = type == 'd';
    if (entry.isDirectory && name.ends_with("/")) name.pop_back();
    // The tool marks a hard link by its type too ("h"); the " link to <target>" it
    // adds after such a name can't tell it from a file that has those words in its name.
    entry.isLink = type == 'l' || type == 'h';
    entry.isSpecial = type != '-' && type != 'd' && !entry.isLink;
    entry.path = std::move(name);
    return entry;
}

} // namespace flintel::FirmwareInspector
