#include "writing/FirmwareSource.h"

#include "base/ByteCount.h"

namespace flintel {

std::string FirmwareSource::summary() const {
    if (kind.isFiles()) return std::to_string(kind.entryCount) + " files";
    return formatByteCount(expandedSize.value_or(fileSize), ByteCountStyle::decimal) + " image";
}

std::string FirmwareError::message() const {
    switch (case_) {
    case Case::unsupported:
        return "Can't use " + text_ + ". Use .img, .img.gz, .img.xz, .zip or .7z.";
    case Case::unreadable:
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
    }
    return {};
}

} // namespace flintel
