#include "writing/FirmwareInspector.h"

#include "base/Fd.h"
#include "base/Log.h"
#include "disk/CardChecks.h"
#include "disk/ProcessRunner.h"
#include "platform/ChildProcess.h"
#include "platform/Paths.h"
#include "writing/XZIntegrity.h"

#include <algorithm>
#include <limits>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unordered_map>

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


// The longest path the home platform creates, in bytes.
constexpr size_t kPathLimit = 1024;
// The longest name FAT's long names and exFAT keep, in UTF-16 code units.
constexpr size_t kNameLimit = 255;

// The folders of a listing, each stored once with its children found by name, so that a
// path costs its own length however deep it lies: a set of every ancestor's whole path
// would cost the square of the depth. The top folder is node 0.
class FolderTree {
public:
    static constexpr size_t kTop = 0;

    // The child of `parent` under `key`, made when there is none yet (`made` says so).
    size_t child(size_t parent, std::string_view key, bool& made) {
        std::string slot(reinterpret_cast<const char*>(&parent), sizeof parent);
        slot += key;
        const auto [it, inserted] = children_.try_emplace(std::move(slot), children_.size() + 1);
        made = inserted;
        return it->second;
    }

    // Nodes besides the top folder.
    size_t size() const { return children_.size(); }

private:
    std::unordered_map<std::string, size_t> children_;
};

// A name's length as FAT and exFAT count it: UTF-16 code units. A byte that isn't part
// of UTF-8 counts one, as the single character a code page makes of it.
size_t utf16Length(std::string_view name) {
    size_t units = 0;
    const auto length = static_cast<int32_t>(std::min<size_t>(name.size(), INT32_MAX));
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(name.data(), i, length, c);
        units += c < 0 ? static_cast<size_t>(i - start) : static_cast<size_t>(U16_LENGTH(c));
    }
    return units;
}

// A name as FAT and exFAT compare names: without case, each character folded on its own
// (simple case folding). A name that isn't UTF-8 is compared by its bytes with ASCII
// letters folded; its key begins with the byte 0xFF, which UTF-8 never holds, so it
// can't meet the key of a name that is.
std::string cardKey(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    const auto length = static_cast<int32_t>(std::min<size_t>(name.size(), INT32_MAX));
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(name.data(), i, length, c);
        if (c < 0) return "\xff" + lowerASCII(std::string(name));
        c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        char bytes[U8_MAX_LENGTH];
        int32_t n = 0;
        U8_APPEND_UNSAFE(bytes, n, c);
        key.append(bytes, static_cast<size_t>(n));
    }
    return key;
}

// A path as the extraction creates it under the volume: its parts without the empty
// ones and ".".
std::string cardPath(std::string_view path) {
    std::string joined;
    for (const std::string_view part : nonEmptyParts(path)) {
        if (part == ".") continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

// The test read's output, followed as it arrives. The archive tool, asked to be verbose,
// writes "x <name>" before each entry's bytes and "\n" after them on stderr; with stdout
// on the same pipe the three arrive in that order. Every name is given a random marker
// before and after it (the tool's own renaming), which no entry's bytes can foresee, so
// an entry's bytes can't pose as the next entry's line. Each entry must give exactly the
// bytes its listing line says: the tool's own check of a zip sees only the low 32 bits
// of a size, and 4 GiB more than listed would pass it and fail only on the card.
class DecodedAsListed {
public:
    DecodedAsListed(const std::string& marker, std::vector<int64_t> sizes)
        : marker_(marker), lineStart_("x " + marker), sizes_(std::move(sizes)) {
        if (sizes_.empty()) step_ = Step::end;
    }

    // False as soon as the output departs from the listing.
    bool take(std::string_view chunk) {
        while (!chunk.empty()) {
            switch (step_) {
            case Step::line: {
                const std::string_view rest = std::string_view(lineStart_).substr(matched_);
                const size_t n = std::min(rest.size(), chunk.size());
                if (chunk.substr(0, n) != rest.substr(0, n)) return false;
                matched_ += n;
                chunk.remove_prefix(n);
                if (matched_ == lineStart_.size()) {
                    step_ = Step::name;
                    name_.clear();
                }
                break;
            }
            case Step::name:
                name_ += chunk.front();
                chunk.remove_prefix(1);
                if (name_.size() > kLongestName) return false;
                if (endsWith(name_, marker_)) {
                    const int64_t size = sizes_[index_];
                    if (size < 0) return false;
                    remaining_ = static_cast<uint64_t>(size);
                    step_ = remaining_ > 0 ? Step::bytes : Step::lineEnd;
                }
                break;
            case Step::bytes: {
                const uint64_t n = std::min<uint64_t>(remaining_, chunk.size());
                remaining_ -= n;
                chunk.remove_prefix(static_cast<size_t>(n));
                if (remaining_ == 0) step_ = Step::lineEnd;
                break;
            }
            case Step::lineEnd:
                if (chunk.front() != '\n') return false;
                chunk.remove_prefix(1);
                matched_ = 0;
                step_ = ++index_ == sizes_.size() ? Step::end : Step::line;
                break;
            case Step::end: return false;
            }
        }
        return true;
    }

    // The output ended where the listing does.
    bool complete() const { return step_ == Step::end; }

private:
    enum class Step { line, name, bytes, lineEnd, end };
    // A listed name, escaped, with its second marker; far beyond any path a card takes.
    static constexpr size_t kLongestName = 1 << 20;

    std::string marker_;
    std::string lineStart_;
    std::vector<int64_t> sizes_;
    Step step_ = Step::line;
    size_t index_ = 0;
    size_t matched_ = 0;
    std::string name_;
    uint64_t remaining_ = 0;
};

// 128 random bits as hexadecimal digits, which the archive tool's renaming takes as they are.
std::string randomMarker() {
    std::random_device source;
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string marker;
    for (int i = 0; i < 4; ++i)
        for (uint32_t bits = source(), k = 0; k < 8; ++k, bits >>= 4) marker += kDigits[bits & 15];
    return marker;
}

// Runs the test read and follows its output against the listing.
bool decodesAsListed(const std::filesystem::path& url) {
    std::vector<int64_t> sizes;
    for (const Entry& e : listArchive(url)) sizes.push_back(e.size);
    const std::string marker = randomMarker();
    DecodedAsListed output(marker, std::move(sizes));

    platform::Pipe pipe = platform::Pipe::open();
#ifdef F_SETPIPE_SZ
    // Fewer rounds through a larger pipe; the default size serves all the same.
    (void)::fcntl(pipe.write.get(), F_SETPIPE_SZ, 1 << 20);
#endif
    using platform::ChildStream;
    platform::ChildProcess tool = platform::ChildProcess::start(
        platform::toolPath(platform::Tool::bsdtar),
        {"-xOvf", url.string(), "-s", ",^," + marker + ",", "-s", ",$," + marker + ","},
        {ChildStream::nullDevice(), ChildStream::descriptor(pipe.write.get()),
         ChildStream::descriptor(pipe.write.get())});
    pipe.write.reset();
    std::vector<char> buffer(1 << 20);
    while (const size_t n = readSome(pipe.read.get(), buffer.data(), buffer.size(), "Couldn't read the test of", url))
        // Leaving ends the tool: no more of its output is needed.
        if (!output.take(std::string_view(buffer.data(), n))) return false;
    return tool.wait() == 0 && output.complete();
}
} // namespace

// These entries would fail only halfway through the copy onto the card, after the
// erase, or land outside it.
void checkCardCanHold(const std::string& name, const std::vector<Entry>& entries) {
    using Problem = FirmwareError::EntryProblem;
    // What the tree holds at each node: the entry that first reached it, where the node's
    // own name lies in that entry's path, and whether it is a file.
    struct Node {
        const Entry* entry = nullptr;
        size_t begin = 0;
        size_t end = 0;
        bool isFile = false;
    };
    FolderTree tree;
    std::vector<Node> nodes(1);
    for (const Entry& e : entries) {
        if (isMacMetadata(e.path)) continue;
        // The tool makes a file of a name ending in "/" under another name, which no
        // check here would have seen.
        if (!e.isDirectory && endsWith(e.path, "/"))
            throw FirmwareError::entryNotForCard(name, e.path, Problem::fileAndFolder);
        const auto parts = nonEmptyParts(e.path);
        size_t node = FolderTree::kTop;
        size_t pathBytes = 0;
        for (size_t k = 0; k < parts.size(); ++k) {
            const std::string_view part = parts[k];
            if (part == "..") throw FirmwareError::entryNotForCard(name, e.path, Problem::parentPart);
            if (utf16Length(part) > kNameLimit) throw FirmwareError::entryNotForCard(name, e.path, Problem::nameTooLong);
            if (std::any_of(part.begin(), part.end(), isInvalidOnCard))
                throw FirmwareError::entryNotForCard(name, e.path, Problem::invalidCharacters);
            if (part == ".") continue;
            if (part.back() == '.' || part.back() == ' ')
                throw FirmwareError::entryNotForCard(name, e.path, Problem::endsInDotOrSpace);
            pathBytes += (pathBytes > 0 ? 1 : 0) + part.size();
            if (pathBytes > kPathLimit) throw FirmwareError::entryNotForCard(name, e.path, Problem::pathTooLong);

            const bool isFile = k + 1 == parts.size() && !e.isDirectory;
            const size_t begin = static_cast<size_t>(part.data() - e.path.data());
            const size_t end = begin + part.size();
            bool made = false;
            node = tree.child(node, cardKey(part), made);
            if (made) {
                nodes.push_back({&e, begin, end, isFile});
                continue;
            }
            const Node& seen = nodes[node];
            if (!seen.isFile && !isFile) continue; // one folder, whatever the case of its names
            const std::string here = cardPath(std::string_view(e.path).substr(0, end));
            const std::string there = cardPath(std::string_view(seen.entry->path).substr(0, seen.end));
            if (std::string_view(seen.entry->path).substr(seen.begin, seen.end - seen.begin) != part)
                throw FirmwareError::entryNotForCard(name, here, Problem::sameNameOnCard, there);
            // The same name twice: a file listed again replaces itself.
            if (seen.isFile != isFile)
                throw FirmwareError::entryNotForCard(name, seen.isFile ? there : here, Problem::fileAndFolder);
        }
        // Only a folder can be the volume's own top folder.
        if (pathBytes == 0 && !e.isDirectory) throw FirmwareError::entryNotForCard(name, e.path, Problem::fileAndFolder);
    }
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

void checkUnchanged(const FirmwareSource& source, int file) {
    if (!matches(attributes(file), source)) throw FirmwareError::changed(fileName(source.url));
}

Fd openUnchanged(const FirmwareSource& source) {
    // Not held up by a FIFO put in the file's place: it is no regular file.
    Fd file(retryOnEintr([&] { return ::open(source.url.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw FirmwareError::changed(fileName(source.url));
    checkUnchanged(source, file.get());
    // Read as any file is from here on; the flag only kept the open from waiting.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

void checkNotOnCard(const FirmwareSource& source, const Card& card) {
    if (isOnCard(source.url, card)) throw FirmwareError::onTheCard(fileName(source.url));
}

std::filesystem::path copyUnchanged(const FirmwareSource& source, const std::filesystem::path& folder) {
    const std::string name = fileName(source.url);
    // One descriptor for the whole copy: a file renamed onto the path meanwhile is not
    // read, and one written in place changes the date checked at the end.
    Fd in = openUnchanged(source);
    const std::filesystem::path copy = folder / name;
    Fd out(retryOnEintr([&] { return ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
    if (!out) throw callFailed("Couldn't create", copy, errno);
    std::vector<char> buffer(1 << 20);
    while (const size_t n = readSome(in.get(), buffer.data(), buffer.size(), "Couldn't read", source.url))
        writeAll(out.get(), buffer.data(), n, "Couldn't write", copy);
    if (const int err = out.close()) throw callFailed("Couldn't write", copy, err);
    checkUnchanged(source, in.get());
    return copy;
}

void testArchive(const std::filesystem::path& url) {
    try {
        if (decodesAsListed(url)) return;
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
    // The type is the mode's alone: a 7z keeps it apart from the name, and a file there
    // may have a name ending in "/".
    const char type = fields[0][0];
    entry.isDirectory = type == 'd';
    if (entry.isDirectory && endsWith(name, "/")) name.pop_back();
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

    // The distinct folders: each folder entry's own path and every ancestor of a file.
    FolderTree tree;
    std::vector<char> counted(1, 1); // the top folder is never counted
    int64_t folderCount = 0;
    auto count = [&](size_t node) {
        if (counted.size() <= node) counted.resize(node + 1, 0);
        if (!counted[node]) ++folderCount;
        counted[node] = 1;
    };
    auto walk = [&](const std::string& path, bool toTheEnd) {
        const std::string normalized = folderPath(path);
        const auto parts = nonEmptyParts(normalized);
        const size_t depth = toTheEnd ? parts.size() : std::max<size_t>(parts.size(), 1) - 1;
        size_t node = FolderTree::kTop;
        bool made = false;
        for (size_t k = 0; k < depth; ++k) {
            node = tree.child(node, parts[k], made);
            if (!toTheEnd || k + 1 == depth) count(node);
        }
    };
    for (const Entry* d : folders) walk(d->path, true);
    for (const Entry* f : files) walk(f->path, false);
    if (files.empty()) throw FirmwareError::empty(fileName(url));
    source.kind = FirmwareSource::Kind::files(static_cast<int64_t>(files.size()));
    source.expandedSize = total;
    source.largestFile = largest;
    source.folderCount = folderCount;
    return source;
}

} // namespace flintel::FirmwareInspector
