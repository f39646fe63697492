#pragma once
// The one description of a firmware file that the model keeps, the window
// summarises and both writing jobs take as input, plus the error type of every
// firmware-file and card-writing step.
#include "base/Error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace flintel {

/// How an image file's bytes become the bytes that belong on the card.
struct ImageEncoding {
    enum class Type { archiveEntry, raw, gzip, xz };

    Type type = Type::raw;
    /// The path of the one image inside a .zip or .7z, exactly as listed; empty otherwise.
    std::string entryPath;

    static ImageEncoding archiveEntry(std::string path) { return {Type::archiveEntry, std::move(path)}; }
    static ImageEncoding raw() { return {Type::raw, {}}; }
    static ImageEncoding gzip() { return {Type::gzip, {}}; }
    static ImageEncoding xz() { return {Type::xz, {}}; }

    bool operator==(const ImageEncoding&) const = default;
};

/// A firmware file inspected and described.
struct FirmwareSource {
    using ImageEncoding = flintel::ImageEncoding;

    /// Either a disk image (with its encoding) or a set of files to copy onto a volume.
    struct Kind {
        enum class Type { image, files };

        Type type = Type::image;
        /// The image's encoding; meaningful for images only.
        ImageEncoding encoding;
        /// Number of files (folders not counted); meaningful for file sets only.
        int64_t entryCount = 0;

        static Kind image(ImageEncoding encoding) { return {Type::image, std::move(encoding), 0}; }
        static Kind files(int64_t entryCount) { return {Type::files, {}, entryCount}; }
        bool isImage() const { return type == Type::image; }
        bool isFiles() const { return type == Type::files; }

        bool operator==(const Kind&) const = default;
    };

    using Date = std::chrono::system_clock::time_point;

    /// The inspected file.
    std::filesystem::path url;
    Kind kind;
    /// The file's size on disk; always above 0 for an inspected file.
    int64_t fileSize = 0;
    /// Bytes the file yields when written (image size or file-set total); absent for gzip images.
    std::optional<int64_t> expandedSize;
    /// The largest file of a file set; absent for images.
    std::optional<int64_t> largestFile;
    /// Distinct folders of a file set; 0 for images.
    int64_t folderCount = 0;
    /// The file's modification date when inspection began; absent when it couldn't be read.
    std::optional<Date> modified;

    /// Short text for the setup section: "<n> files", or "<bytes> image".
    std::string summary() const;

    bool operator==(const FirmwareSource&) const = default;
};

/// The error type of firmware inspection, image streams and the jobs that use them.
class FirmwareError : public Error {
public:
    enum class Case {
        unsupported,
        unreadable,
        empty,
        hasLinks,
        doesNotFit,
        fileTooLargeForFAT32,
        damaged,
        changed,
        needsMoreMemory,
        entryNotForCard,
        onTheCard,
    };

    /// Why one entry of a file set can't go onto a FAT32 or exFAT card.
    enum class EntryProblem {
        notFileOrFolder,   ///< a device, a FIFO, a socket...
        parentPart,        ///< a ".." part, which would climb out of the card
        fileAndFolder,     ///< a file where another entry (or the card's top folder) needs a folder
        nameTooLong,       ///< a part of its path over 255 UTF-16 code units
        invalidCharacters, ///< * ? " | : < > \ or a control character
        endsInDotOrSpace,  ///< a part of its path ends in "." or " ", which FAT can't create
        pathTooLong,       ///< its path is over the platform's 1,024 bytes
        sameNameOnCard,    ///< another entry's name differs from it only in case
    };

    /// "Can't use <name>. Use .img, .img.gz, .img.xz, .zip or .7z."
    static FirmwareError unsupported(std::string name) { return {Case::unsupported, std::move(name)}; }
    /// "Couldn't read the file: <reason>"
    static FirmwareError unreadable(std::string reason) { return {Case::unreadable, std::move(reason)}; }
    /// "<name> is empty."
    static FirmwareError empty(std::string name) { return {Case::empty, std::move(name)}; }
    /// "<name> has links, which SD cards can't hold. Nothing was erased."
    static FirmwareError hasLinks(std::string name) { return {Case::hasLinks, std::move(name)}; }
    /// "Needs about <needed>; the card holds <card>. Nothing was erased."
    static FirmwareError doesNotFit(int64_t needed, int64_t card) {
        return {Case::doesNotFit, {}, needed, card};
    }
    /// "Has a <bytes> file, too big for FAT32. Nothing was erased."
    static FirmwareError fileTooLargeForFAT32(int64_t bytes) {
        return {Case::fileTooLargeForFAT32, {}, bytes, 0};
    }
    /// "<name> is damaged. Download it again. Nothing was erased."
    static FirmwareError damaged(std::string name) { return {Case::damaged, std::move(name)}; }
    /// "<name> changed after it was checked. Choose it again. Nothing was erased."
    static FirmwareError changed(std::string name) { return {Case::changed, std::move(name)}; }
    /// "<name> needs <needed> of memory to decode, more than the <allowed> allowed. Nothing was written."
    static FirmwareError needsMoreMemory(std::string name, int64_t needed, int64_t allowed) {
        return {Case::needsMoreMemory, std::move(name), needed, allowed};
    }

    /// "<name> can't go onto an SD card: “<entry>” <what the problem is>. Nothing was
    /// erased." The entry is named as listed, control characters as octal escapes.
    /// For sameNameOnCard, `other` is the entry it can't be told apart from.
    static FirmwareError entryNotForCard(std::string name, std::string entry, EntryProblem problem,
                                         std::string other = {}) {
        FirmwareError error{Case::entryNotForCard, std::move(name), static_cast<int64_t>(problem), 0};
        error.entry_ = std::move(entry);
        error.other_ = std::move(other);
        return error;
    }

    /// "<name> is on the card that would be erased. Copy it somewhere else first. Nothing was erased."
    static FirmwareError onTheCard(std::string name) { return {Case::onTheCard, std::move(name)}; }

    Case kind() const { return case_; }
    /// The name or reason text (unsupported, unreadable, empty, hasLinks, damaged, changed,
    /// needsMoreMemory, entryNotForCard, onTheCard).
    const std::string& text() const { return text_; }
    /// doesNotFit, needsMoreMemory: needed bytes; fileTooLargeForFAT32: the file's bytes.
    int64_t bytes() const { return first_; }
    /// doesNotFit: the card's bytes; needsMoreMemory: the bytes allowed.
    int64_t cardBytes() const { return second_; }

    std::string message() const override;

    bool operator==(const FirmwareError& other) const {
        return case_ == other.case_ && text_ == other.text_ && first_ == other.first_ &&
               second_ == other.second_ && entry_ == other.entry_ && other_ == other.other_;
    }

private:
    FirmwareError(Case c, std::string text, int64_t first = 0, int64_t second = 0)
        : case_(c), text_(std::move(text)), first_(first), second_(second) {}

    Case case_;
    std::string text_;
    int64_t first_;
    int64_t second_;
    std::string entry_;
    std::string other_;
};

} // namespace flintel
