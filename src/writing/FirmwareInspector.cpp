#include "writing/FirmwareInspector.h"

#include "base/Fd.h"
#include "base/Text.h"
#include "disk/CardChecks.h"
#include "writing/CardNameRules.h"
#include "writing/FolderTree.h"
#include "writing/ImageStream.h"
#include "writing/XZIntegrity.h"

#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>

namespace flintel::FirmwareInspector {
namespace {

std::string fileName(const std::filesystem::path& url) { return url.filename().string(); }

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

std::string folderPath(std::string path) {
    if (path.starts_with("./")) path.erase(0, 2);
    if (path == ".") path.clear();
    return path;
}
// Refuses an image that holds no byte, as imageIsEmpty(), in every encoding alike:
// otherwise a container of empty streams reads as a damaged one, and an empty gzip
// image passes here only to fail once the card is being written. A gzip image's size
// is known only by decoding it, so its first byte is decoded here.
void requireAByte(const FirmwareSource& source) {
    if (source.expandedSize) {
        if (*source.expandedSize == 0) throw imageIsEmpty(fileName(source.url));
        return;
    }
    try {
        ImageStream stream(source);
        uint8_t byte = 0;
        stream.readInto(&byte, 1);
    } catch (const FirmwareError& e) {
        if (e.kind() == FirmwareError::Case::empty) throw;
        // Damage is the write's to find and report, as for every other image: only
        // the first byte was asked for here.
    } catch (const Error&) {
        // The same for a file that can't be read or decoded at all.
    }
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

    const std::string lower = asciiLower(name);
    FirmwareSource source;
    if (lower.ends_with(".img")) {
        source.url = url;
        source.kind = FirmwareSource::Kind::image(ImageEncoding::raw());
        source.fileSize = fileSize;
        source.expandedSize = fileSize;
    } else if (lower.ends_with(".img.gz")) {
        source.url = url;
        source.kind = FirmwareSource::Kind::image(ImageEncoding::gzip());
        source.fileSize = fileSize;
    } else if (lower.ends_with(".img.xz")) {
        const XZIntegrity integrity = XZIntegrity::read(url);
        const auto decoded = integrity.decodedSize();
        // The image size must be a signed 64-bit count everywhere it is used.
        if (!decoded) throw FirmwareError::unreadable("not a valid .xz image (image too large)");
        source.url = url;
        source.kind = FirmwareSource::Kind::image(ImageEncoding::xz());
        source.fileSize = fileSize;
        source.expandedSize = *decoded;
    } else if (lower.ends_with(".zip") || lower.ends_with(".7z")) {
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
    if (!source.kind.isFiles()) requireAByte(source);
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
    if (files.size() == 1 && asciiLower(files.front()->path).ends_with(".img")) {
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
