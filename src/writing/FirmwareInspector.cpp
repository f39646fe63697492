#include "writing/FirmwareInspector.h"

#include "base/Log.h"
#include "disk/ProcessRunner.h"
#include "platform/Paths.h"
#include "writing/XZIntegrity.h"

#include <algorithm>
#include <limits>
#include <set>
#include <sys/stat.h>

namespace flintel::FirmwareInspector {
namespace {

std::string fileName(const std::filesystem::path& url) { return url.filename().string(); }

std::string lowerASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The attributes the inspection records. Links are followed: what counts is the
// file whose bytes would be written.
struct Attributes {
    int64_t size = 0;
    FirmwareSource::Date modified;
};

std::optional<Attributes> attributes(const std::filesystem::path& url) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return std::nullopt;
    Attributes a;
    a.size = static_cast<int64_t>(st.st_size);
    a.modified = FirmwareSource::Date(std::chrono::duration_cast<FirmwareSource::Date::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return a;
}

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

// macOS leaves these in archives made on a Mac; they are never firmware.
bool isMacMetadata(const std::string& path) {
    if (startsWith(path, "__MACOSX/")) return true;
    const auto parts = nonEmptyParts(path);
    if (parts.empty()) return false;
    const std::string_view last = parts.back();
    return startsWith(last, "._") || last == ".DS_Store";
}

std::string folderPath(std::string path) {
    if (startsWith(path, "./")) path.erase(0, 2);
    if (path == ".") path.clear();
    return path;
}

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

} // namespace

FirmwareSource inspect(const std::filesystem::path& url) {
    const auto before = attributes(url);
    std::optional<FirmwareSource::Date> modified;
    if (before) modified = before->modified;

    const std::string name = fileName(url);
    const auto now = attributes(url);
    if (!now || now->size <= 0) throw FirmwareError::empty(name);
    const int64_t fileSize = now->size;

    const std::string lower = lowerASCII(name);
    FirmwareSource source;
    if (endsWith(lower, ".img")) {
        source.url = url;
        source.kind = FirmwareSource::Kind::image(ImageEncoding::raw());
        source.fileSize = fileSize;
        source.expandedSize = fileSize;
    } else if (endsWith(lower, ".img.gz")) {
        source.url = url;
        source.kind = FirmwareSource::Kind::image(ImageEncoding::gzip());
        source.fileSize = fileSize;
    } else if (endsWith(lower, ".img.xz")) {
        const XZIntegrity integrity = XZIntegrity::read(url);
        const auto decoded = integrity.decodedSize();
        // The image size must be a signed 64-bit count everywhere it is used.
        if (!decoded) throw FirmwareError::unreadable("not a valid .xz image (image too large)");
        source.url = url;
        source.kind = FirmwareSource::Kind::image(ImageEncoding::xz());
        source.fileSize = fileSize;
        source.expandedSize = *decoded;
    } else if (endsWith(lower, ".zip") || endsWith(lower, ".7z")) {
        const auto entries = listArchive(url);
        if (std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.isLink; }))
            throw FirmwareError::hasLinks(name);
        source = describeArchive(url, fileSize, entries);
    } else {
        throw FirmwareError::unsupported(name);
    }
    source.modified = modified;
    return source;
}

void checkUnchanged(const FirmwareSource& source) {
    const auto now = attributes(source.url);
    const bool unchanged = now && now->size == source.fileSize && source.modified &&
                           now->modified == *source.modified;
    if (!unchanged) throw FirmwareError::changed(fileName(source.url));
}

void testArchive(const std::filesystem::path& url) {
    try {
        const CommandResult result =
            run(platform::toolPath(platform::Tool::bsdtar), {"-xOf", url.string()}, {.discardOutput = true});
        if (result.status == 0) return;
    } catch (...) {
        log::caught("writing", "testing the archive ", url.native());
    }
    throw FirmwareError::damaged(fileName(url));
}

std::vector<Entry> listArchive(const std::filesystem::path& url) {
    const std::string tool = platform::toolPath(platform::Tool::bsdtar);
    const std::vector<std::string> arguments = {"-tvf", url.string()};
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

    return parseListing(result.stdoutText);
}

std::vector<Entry> parseListing(std::string_view text) {
    std::vector<Entry> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start)
            if (auto entry = parseListingLine(text.substr(start, end - start))) entries.push_back(std::move(*entry));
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
    const bool modeIsDirectory = !fields[0].empty() && fields[0][0] == 'd';
    entry.isDirectory = modeIsDirectory || endsWith(name, "/");
    if (entry.isDirectory && endsWith(name, "/")) name.pop_back();
    entry.isLink = (!fields[0].empty() && (fields[0][0] == 'l' || fields[0][0] == 'h')) ||
                   name.find(" link to ") != std::string::npos;
    entry.path = std::move(name);
    return entry;
}

FirmwareSource describeArchive(const std::filesystem::path& url, int64_t fileSize,
                               const std::vector<Entry>& entries) {
    std::vector<const Entry*> files;
    std::vector<const Entry*> folders;
    for (const Entry& e : entries) {
        if (isMacMetadata(e.path)) continue;
        (e.isDirectory ? folders : files).push_back(&e);
    }

    FirmwareSource source;
    source.url = url;
    source.fileSize = fileSize;
    if (files.size() == 1 && endsWith(lowerASCII(files.front()->path), ".img")) {
        source.kind = FirmwareSource::Kind::image(ImageEncoding::archiveEntry(files.front()->path));
        source.expandedSize = files.front()->size;
        return source;
    }

    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t total = 0;
    std::optional<int64_t> largest;
    for (const Entry* f : files) {
        if (f->size > 0) total = f->size > kMax - total ? kMax : total + f->size;
        largest = largest ? std::max(*largest, f->size) : f->size;
    }

    std::set<std::string> folderPaths;
    for (const Entry* d : folders) folderPaths.insert(folderPath(d->path));
    for (const Entry* f : files) {
        const std::string path = folderPath(f->path);
        const auto parts = nonEmptyParts(path);
        std::string ancestor;
        // Ancestors from the top down; the set doesn't mind the order.
        for (size_t k = 0; k + 1 < parts.size(); ++k) {
            if (k > 0) ancestor += '/';
            ancestor += parts[k];
            folderPaths.insert(ancestor);
        }
    }
    folderPaths.erase("");

    if (files.empty()) throw FirmwareError::empty(fileName(url));
    source.kind = FirmwareSource::Kind::files(static_cast<int64_t>(files.size()));
    source.expandedSize = total;
    source.largestFile = largest;
    source.folderCount = static_cast<int64_t>(folderPaths.size());
    return source;
}

} // namespace flintel::FirmwareInspector
