/*
 * Words what the user reads about a firmware file: a short summary of a usable one, or the full
 * sentence for an error. message() picks the sentence by case_ and fills it from shared fields
 * whose meaning changes with the case. For an archive entry that can't go onto a card it takes the
 * end of the sentence from problemText() and passes the entry names through shownName().
 */
#include "writing/FirmwareSource.h"

#include "base/ByteCount.h"

namespace flintel {
namespace {

// Declared ahead because problemText() quotes a second entry name.
std::string shownName(const std::string& name);

// Gives the words that follow the quoted entry name, without the full stop, which message() adds.
// Only sameNameOnCard uses `other`.
std::string problemText(FirmwareError::EntryProblem problem, const std::string& other) {
    using Problem = FirmwareError::EntryProblem;
    switch (problem) {
    case Problem::notFileOrFolder: return "is neither a file nor a folder";
    case Problem::parentPart: return "has a \u201c..\u201d part";
    case Problem::fileAndFolder: return "is both a file and a folder";
    case Problem::nameTooLong: return "has a name longer than 255 characters";
    case Problem::invalidCharacters:
        return "has a character SD cards can't hold (* ? \" | : < > \\ or a control character)";
    case Problem::endsInDotOrSpace: return "has a name ending in a dot or a space";
    case Problem::pathTooLong: return "has a path longer than 1,024 bytes";
    case Problem::sameNameOnCard:
        return "has the same name as \u201c" + shownName(other) + "\u201d on SD cards, which ignore case";
    }
    return {};
}

// Control characters in a name would break the message's line or hide in it; they are
// shown the way the archive tool lists them.
std::string shownName(const std::string& name) {
    std::string shown;
    for (const char c : name) {
        // Unsigned, so that the bytes of UTF-8 characters, 0x80 and up, pass unchanged; as
        // negative chars they would count as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            shown += c;
            continue;
        }
        // A backslash and three octal digits, from the top two bits down: a newline, 10, gives 0,
        // 1 and 2, so \012; 0x7f gives \177. A backslash in the name itself is not doubled.
        shown += '\\';
        shown += static_cast<char>('0' + (byte >> 6));
        shown += static_cast<char>('0' + ((byte >> 3) & 7));
        shown += static_cast<char>('0' + (byte & 7));
    }
    return shown;
}

} // namespace

std::string FirmwareSource::summary() const {
    if (kind.isFiles()) return std::to_string(kind.entryCount) + " files";
    // A gzip image has no expandedSize after inspection, so its compressed file size is shown.
    return formatByteCount(expandedSize.value_or(fileSize), ByteCountStyle::decimal) + " image";
}

std::string FirmwareError::message() const {
    switch (case_) {
    case Case::unsupported:
        return "Can't use " + text_ + ". Use .img, .img.gz, .img.xz, .zip or .7z.";
    case Case::unreadable:
        // Here text_ is the reason, such as an image being too large, not a file name.
        return "Couldn't read the file: " + text_;
    case Case::empty:
        return text_ + " is empty.";
    case Case::hasLinks:
        return text_ + " has links, which SD cards can't hold. Nothing was erased.";
    case Case::doesNotFit:
        return "Needs about " + formatByteCount(first_, ByteCountStyle::decimal) + "; the card holds " +
               formatByteCount(second_, ByteCountStyle::decimal) + ". Nothing was erased.";
    case Case::fileTooLargeForFAT32:
        return "Has a " + formatByteCount(first_, ByteCountStyle::decimal) +
               " file, too big for FAT32. Nothing was erased.";
    case Case::damaged:
        return text_ + " is damaged. Download it again. Nothing was erased.";
    case Case::changed:
        return text_ + " changed after it was checked. Choose it again. Nothing was erased.";
    case Case::needsMoreMemory:
        return text_ + " needs " + formatByteCount(first_, ByteCountStyle::decimal) +
               " of memory to decode, more than the " + formatByteCount(second_, ByteCountStyle::decimal) +
               " allowed. Nothing was written.";
    case Case::entryNotForCard:
        // first_ carries the EntryProblem here, not a byte count. An entry dev/null in fw.zip with
        // notFileOrFolder reads: fw.zip can't go onto an SD card: “dev/null” is neither a file nor
        // a folder.
        return text_ + " can't go onto an SD card: \u201c" + shownName(entry_) + "\u201d " +
               problemText(static_cast<EntryProblem>(first_), other_) + ". Nothing was erased.";
    case Case::onTheCard:
        return text_ + " is on the card that would be erased. Copy it somewhere else first. Nothing was erased.";
    }
    return {};
}

} // namespace flintel
