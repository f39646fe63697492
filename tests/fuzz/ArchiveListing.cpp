// The archive tool's verbose listing, read as inspection reads it (the closing format
// line, then every entry line), the firmware source described from its entries, and a
// file set's entries checked against what a card can hold.
//
// Besides the input as a listing, the input read as entries (a type, a size and a name
// each) written into lines the way the archive tool writes them: each must read back
// with its name, type and size unchanged. An input beginning "deep:" gives one file at
// the bottom of a chain of folders as deep as its next two bytes say (up to 65,536
// parts): describing and checking it must cost its length, not the square of its depth
// (which took gigabytes at that depth), and count each folder once.
#include "fuzz/FuzzSupport.h"
#include "writing/CardNameRules.h"
#include "writing/FirmwareInspector.h"

#include <cinttypes>

namespace {

using flintel::FirmwareInspector::Entry;

// The listing's form of a name: the bytes the tool shows as they are, a backslash
// doubled, seven control characters by their C letter, and any other byte as three
// octal digits. Bytes from 0x80 up are shown as they are when `rawHighBytes` (a UTF-8
// name in a UTF-8 locale), else in octal.
std::string listedName(std::string_view name, bool rawHighBytes) {
    std::string listed;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const char* letters = "\a\b\f\n\r\t\v";
        const char* names = "abfnrtv";
        if (c == '\\') {
            listed += "\\\\";
        } else if (byte != 0 && std::string_view(letters).find(c) != std::string_view::npos) {
            listed += '\\';
            listed += names[std::string_view(letters).find(c)];
        } else if ((byte >= 0x20 && byte < 0x7f) || (byte >= 0x80 && rawHighBytes)) {
            listed += c;
        } else {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            listed += octal;
        }
    }
    return listed;
}

// Records of a flags byte (bit 0: a folder, bit 1: high bytes shown raw), eight bytes of
// size, a byte of name length and the name.
void readsBackAsWritten(std::string_view input) {
    while (input.size() >= 10) {
        const auto flags = static_cast<unsigned char>(input[0]);
        const bool isFolder = flags & 1;
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= uint64_t{static_cast<unsigned char>(input[1 + i])} << (8 * i);
        const auto size = static_cast<int64_t>(bits);
        const size_t length = std::min<size_t>(static_cast<unsigned char>(input[9]), input.size() - 10);
        const std::string name(input.substr(10, length));
        input.remove_prefix(10 + length);
        // A listed name is never empty, and never holds a zero byte.
        if (name.empty() || name.find('\0') != std::string::npos) continue;

        char fields[96];
        std::snprintf(fields, sizeof fields, "%s  0 0      0 %11" PRId64 " Jan  1  2024 ",
                      isFolder ? "drwxr-xr-x" : "-rw-r--r--", size);
        const auto entry = flintel::FirmwareInspector::parseListingLine(fields + listedName(name, flags & 2));
        flintel::fuzz::require(entry.has_value(), "a line written as the tool writes it is an entry");
        flintel::fuzz::require(entry->size == size, "the size reads back unchanged");
        flintel::fuzz::require(entry->isDirectory == isFolder, "the type is the mode's");
        const bool trimmed = isFolder && name.back() == '/';
        flintel::fuzz::require(entry->path == (trimmed ? name.substr(0, name.size() - 1) : name),
                               "the name reads back unchanged (a folder's without one trailing \"/\")");
        flintel::fuzz::require(!entry->isLink && !entry->isSpecial, "a file or folder is neither link nor special");
    }
}

void deepPath(std::string_view input) {
    using namespace flintel;
    const size_t depth = 1 + (static_cast<unsigned char>(input[5]) | static_cast<unsigned char>(input[6]) << 8);
    std::string path = "d";
    for (size_t i = 1; i < depth; ++i) path += "/a";
    path += "/f";
    const std::vector<Entry> entries = {{path, 1, false, false}, {"readme.txt", 1, false, false}};
    const FirmwareSource source = FirmwareInspector::describeArchive("deep.zip", 1, entries);
    fuzz::require(source.folderCount == static_cast<int64_t>(depth), "each folder of a chain counts once");
    try {
        FirmwareInspector::checkCardCanHold("deep.zip", entries);
        fuzz::require(path.size() <= 1024, "a path over the platform's limit is refused");
    } catch (const FirmwareError& e) {
        fuzz::require(path.size() > 1024 && e == FirmwareError::entryNotForCard(
                                                    "deep.zip", path, FirmwareError::EntryProblem::pathTooLong),
                      "only a path over the platform's limit is refused");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    const std::string_view input = fuzz::text(data, size);
    if (input.starts_with("deep:") && input.size() >= 7) {
        deepPath(input);
        return 0;
    }
    readsBackAsWritten(input);
    try {
        const std::vector<FirmwareInspector::Entry> entries = FirmwareInspector::parseZipOr7zListing(input, "firmware.zip");
        FirmwareSource source = FirmwareInspector::describeArchive("firmware.zip", static_cast<int64_t>(size) + 1, entries);
        if (source.kind.isFiles()) FirmwareInspector::checkCardCanHold("firmware.zip", entries);
        (void)source.summary();
    } catch (const FirmwareError& e) {
        (void)e.message();
    }
    return 0;
}
