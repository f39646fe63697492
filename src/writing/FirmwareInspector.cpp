#include "writing/FirmwareInspector.h"

#include "base/Fd.h"
#include "base/Log.h"
#include "disk/ProcessRunner.h"
#include "platform/Paths.h"
#include "writing/XZIntegrity.h"

#include <algorithm>
#include <limits>
#include <fcntl.h>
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

Attributes attributesOf(const struct stat& st) {
    Attributes a;
    a.size = static_cast<int64_t>(st.st_size);
    a.modified = FirmwareSource::Date(std::chrono::duration_cast<FirmwareSource::Date::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return a;
}

std::optional<Attributes> attributes(const std::filesystem::path& url) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return std::nullopt;
    return attributesOf(st);
}

// The file's attributes equal the ones its inspection recorded.
bool matches(const std::optional<Attributes>& now, const FirmwareSource& source) {
    return now && now->size == source.fileSize && source.modified && now->modified == *source.modified;
}

std::optional<Attributes> attributes(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return attributesOf(st);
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
    if (!startsWith(line, kFormatLine)) return {};
    listing = listing.substr(0, lineStart);
    return line.substr(kFormatLine.size());
}

// A zip (the tool names it by its methods: "ZIP 2.0 (deflation)") or a 7z, not wrapped
// in a compression filter.
bool isZipOr7z(std::string_view format) {
    constexpr std::string_view kPlain = ",  Compression: none";
    if (!endsWith(format, kPlain)) return false;
    format.remove_suffix(kPlain.size());
    return format == "ZIP" || startsWith(format, "ZIP ") || format == "7-Zip";
}

bool isInvalidOnCard(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || std::string_view("*?\"|:<>\\").find(c) != std::string_view::npos;
}

} // namespace

// These entries would fail only halfway through the copy onto the card, after the
// erase, or land outside it.
void checkCardCanHold(const std::string& name, const std::vector<Entry>& entries) {
    using Problem = FirmwareError::EntryProblem;
    std::vector<std::pair<const Entry*, std::string>> files;
    std::set<std::string> folders;
    for (const Entry& e : entries) {
        if (isMacMetadata(e.path)) continue;
        std::string path;
        for (const std::string_view part : nonEmptyParts(e.path)) {
            if (part == "..") throw FirmwareError::entryNotForCard(name, e.path, Problem::parentPart);
            if (part.size() > 255) throw FirmwareError::entryNotForCard(name, e.path, Problem::nameTooLong);
            if (std::any_of(part.begin(), part.end(), isInvalidOnCard))
                throw FirmwareError::entryNotForCard(name, e.path, Problem::invalidCharacters);
            if (part == ".") continue;
            if (!path.empty()) {
                folders.insert(path);
                path += '/';
            }
            path += part;
        }
        if (path.empty()) continue;
        if (e.isDirectory) folders.insert(path);
        else files.emplace_back(&e, std::move(path));
    }
    for (const auto& [entry, path] : files)
        if (folders.count(path)) throw FirmwareError::entryNotForCard(name, path, Problem::fileAndFolder);
}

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
        const auto special = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.isSpecial; });
        if (special != entries.end())
            throw FirmwareError::entryNotForCard(name, special->path, FirmwareError::EntryProblem::notFileOrFolder);
        source = describeArchive(url, fileSize, entries);
        if (source.kind.isFiles()) checkCardCanHold(name, entries);
    } else {
        throw FirmwareError::unsupported(name);
    }
    source.modified = modified;
    return source;
}

void checkUnchanged(const FirmwareSource& source) {
    if (!matches(attributes(source.url), source)) throw FirmwareError::changed(fileName(source.url));
}

std::filesystem::path copyUnchanged(const FirmwareSource& source, const std::filesystem::path& folder) {
    const std::string name = fileName(source.url);
    // One descriptor for the whole copy: a file renamed onto the path meanwhile is not
    // read, and one written in place changes the date checked at the end.
    // Not held up by a FIFO put in the file's place: its attributes then don't match.
    Fd in(retryOnEintr([&] { return ::open(source.url.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
    if (!in || !matches(attributes(in.get()), source)) throw FirmwareError::changed(name);
    const std::filesystem::path copy = folder / name;
    Fd out(retryOnEintr([&] { return ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
    if (!out) throw callFailed("Couldn't create", copy, errno);
    std::vector<char> buffer(1 << 20);
    while (const size_t n = readSome(in.get(), buffer.data(), buffer.size(), "Couldn't read", source.url))
        writeAll(out.get(), buffer.data(), n, "Couldn't write", copy);
    if (const int err = out.close()) throw callFailed("Couldn't write", copy, err);
    if (!matches(attributes(in.get()), source)) throw FirmwareError::changed(name);
    return copy;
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
    const bool modeIsDirectory = fields[0][0] == 'd';
    entry.isDirectory = modeIsDirectory || endsWith(name, "/");
    if (entry.isDirectory && endsWith(name, "/")) name.pop_back();
    const char type = fields[0][0];
    entry.isLink = type == 'l' || type == 'h' || name.find(" link to ") != std::string::npos;
    entry.isSpecial = type != '-' && type != 'd' && !entry.isLink;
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
