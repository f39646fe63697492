/*
 * Turns diskutil's plist answers into Card values and decides which disks count as cards.
 * listCards() first collects the running system's disks from the info on "/", then passes the
 * other listed disks to readEligibleCard(), which shares read() with readCard(). read() puts its
 * tool queries between two registry ID lookups, so a card is returned only if the same medium was
 * attached at both ends. Failures are absorbed for a single partition or a single listed disk,
 * while a failed whole-system query reaches the caller.
 */
#include "disk/CardDiscovery.h"

#include "base/Log.h"
#include "disk/ProcessRunner.h"
#include "platform/MediaIdentity.h"
#include "platform/Paths.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace flintel {

namespace {

// The partition type of an APFS container.
constexpr const char* kAPFSContainerContent = "EF57347C-0000-11AA-AA11-00306543ECAC";
// 2 TiB: larger disks are no cards.
constexpr int64_t kLargestCard = 2'199'023'255'552;

std::string diskutil() { return platform::toolPath(platform::Tool::diskutil); }

// The target may be a disk identifier or a mount path: listCards() passes "/".
PlistDictionary infoPlist(const std::string& target) {
    return runPlist(diskutil(), {"info", "-plist", target});
}

// Reads one disk as a card; `eligibility` holds the system disks and the
// disk-image choice when the eligibility tests apply.
struct Eligibility {
    // Borrowed, not copied: the caller's set must outlive this struct, which readEligibleCard()
    // builds for a single read() call.
    const std::set<std::string>& systemDisks;
    DiskImages diskImages;
};

// A null `eligibility` skips the tests. An absent result therefore arises only when they ran and
// refused the disk; every other problem is thrown.
std::optional<Card> read(const std::string& identifier, const Eligibility* eligibility) {
    // Taken ahead of the first query, so that the two ID lookups enclose everything the card is
    // built from.
    std::optional<uint64_t> before = registryID(identifier);
    if (!before) throw DiskServiceError::unreadable(identifier);

    DiskInfo info = diskInfo(identifier);
    // Judged before the listing, so a disk that is no card costs no further queries for its
    // partitions.
    if (eligibility &&
        cardVerdict(info, eligibility->systemDisks, eligibility->diskImages) != CardVerdict::card)
        return std::nullopt;

    PlistDictionary listing = runPlist(diskutil(), {"list", "-plist", identifier});
    PlistDictionary first;
    if (const PlistArray* all = listing.array("AllDisksAndPartitions"); all && !all->empty())
        if (const PlistDictionary* entry = all->front().asDictionary()) first = *entry;
    // An answer without a disk entry or without "Partitions" leaves this array empty, and the card
    // is read with no partitions instead of failing.
    PlistArray entries;
    if (const PlistArray* found = first.array("Partitions")) entries = *found;
    std::vector<Partition> found = partitions(entries);

    // A vanished ID counts as a change too. With 41 before and 57 after, the info may describe one
    // medium and the partitions another, so nothing is returned.
    std::optional<uint64_t> after = registryID(identifier);
    if (!after || *after != *before) throw DiskServiceError::unreadable(identifier);

    return Card{std::move(info), std::move(found), before};
}

// Tries the user's locale, then ICU's root locale. Null when both fail, so callers need a plain
// string comparison to fall back on.
std::unique_ptr<icu::Collator> makeCollator() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status) || !collator) {
        // ICU functions do nothing when handed a failed status, so it must be cleared before the
        // second try.
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) collator.reset();
    }
    if (collator) {
        // Digit runs compare as numbers; case and width are told apart only when
        // nothing else differs.
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        collator->setAttribute(UCOL_STRENGTH, UCOL_TERTIARY, status);
    }
    return collator;
}

} // namespace

std::string DiskServiceError::message() const {
    return "Couldn't read details for " + identifier_ + ".";
}

// Each key is optional and skipped when missing; names reported under several keys collapse in the
// set.
std::set<std::string> systemDisks(const PlistDictionary& bootVolumeInfo) {
    std::set<std::string> disks;
    if (const std::string* parent = bootVolumeInfo.text("ParentWholeDisk")) disks.insert(*parent);
    if (const std::string* container = bootVolumeInfo.text("APFSContainerReference"))
        disks.insert(*container);
    // For an APFS boot volume the parent can be the synthesized container disk; the physical disk
    // beneath it is then reached only through the stores.
    if (const PlistArray* stores = bootVolumeInfo.array("APFSPhysicalStores")) {
        for (const PlistValue& entry : *stores) {
            const PlistDictionary* store = entry.asDictionary();
            const std::string* name = store ? store->text("APFSPhysicalStore") : nullptr;
            if (!name) continue;
            if (name->starts_with("disk")) {
                // The whole disk behind a store such as disk0s2.
                size_t end = 4;
                while (end < name->size() && (*name)[end] >= '0' && (*name)[end] <= '9') ++end;
                // For "disk10s2" the scan starts at 4 and stops at the "s" at 6, which gives
                // "disk10". Keeping the slice suffix would never match a whole-disk identifier.
                disks.insert(name->substr(0, end));
            } else {
                disks.insert(*name);
            }
        }
    }
    return disks;
}

CardVerdict cardVerdict(const DiskInfo& disk, const std::set<std::string>& systemDisks,
                        DiskImages diskImages) {
    if (!disk.isWholeDisk) return CardVerdict::notWholeDisk;
    if (systemDisks.count(disk.identifier)) return CardVerdict::systemDisk;
    if (disk.isOptical) return CardVerdict::optical;
    // Stands ahead of the disk image test, so an image holding an APFS container is refused even
    // when images are accepted.
    if (disk.content == kAPFSContainerContent || !disk.apfsPhysicalStores.empty())
        return CardVerdict::apfs;
    // Settled here either way: an accepted image skips the physical, removable and size tests
    // below.
    if (disk.busProtocol == "Disk Image")
        return diskImages == DiskImages::accepted ? CardVerdict::card : CardVerdict::diskImage;
    if (disk.virtualOrPhysical != "Physical") return CardVerdict::virtualDisk;
    // A disk reported as internal needs the Secure Digital bus and removable media, but not the
    // ejectable flag. An external one may use any other bus but must be both removable and
    // ejectable.
    if (disk.isInternal) {
        if (disk.busProtocol != "Secure Digital") return CardVerdict::notSecureDigital;
        if (!disk.isRemovableMedia) return CardVerdict::notRemovable;
    } else if (!(disk.isRemovableMedia && disk.isEjectable)) {
        return CardVerdict::notRemovable;
    }
    // A disk of exactly 2 TiB still passes.
    if (disk.size > kLargestCard) return CardVerdict::tooLarge;
    return CardVerdict::card;
}

// "/dev/disk4" and "disk4" ask for the same medium. Every failure becomes an absent value, which
// read(), waitForNewPartition() and checkBelongs() treat as a changed device.
std::optional<uint64_t> registryID(const std::string& bsdName) {
    std::string name = bsdName;
    if (name.starts_with("/dev/")) name.erase(0, 5);
    if (name.empty()) return std::nullopt;
    try {
        return platform::registryID(name);
    } catch (...) {
        log::caught("disk", "reading the registry ID of ", name);
        return std::nullopt;
    }
}

DiskInfo diskInfo(const std::string& identifier) {
    std::optional<DiskInfo> info = DiskInfo::fromPlist(infoPlist(identifier));
    if (!info) throw DiskServiceError::unreadable(identifier);
    return *info;
}

std::optional<Partition> describePartition(const PlistDictionary& entry, const PlistDictionary* info) {
    const std::string* identifier = entry.text("DeviceIdentifier");
    if (!identifier) return std::nullopt;

    Partition partition;
    partition.identifier = *identifier;
    const std::string* content = entry.text("Content");
    std::string contentText = content ? *content : "";

    // The info dictionary wins whenever it has the key, even with empty text: the partition then
    // counts as unmounted although the list entry may name a mount point.
    const std::string* mountPoint = info ? info->text("MountPoint") : nullptr;
    if (!mountPoint) mountPoint = entry.text("MountPoint");
    if (mountPoint && !mountPoint->empty()) partition.mountPoint = *mountPoint;

    const std::string* volumeName = entry.text("VolumeName");
    partition.volumeName = volumeName ? *volumeName : "";

    // Stays absent when the partition's own query failed; the format is then worked out from the
    // content text alone.
    std::optional<std::string> filesystem;
    if (info)
        if (const std::string* name = info->text("FilesystemUserVisibleName")) filesystem = *name;
    partition.format = filesystemName(filesystem, contentText);
    partition.size = entry.integer("Size").value_or(0);
    partition.isEFI = contentText == "EFI";
    return partition;
}

std::vector<Partition> partitions(const PlistArray& partitionEntries) {
    std::vector<Partition> result;
    for (const PlistValue& value : partitionEntries) {
        const PlistDictionary* entry = value.asDictionary();
        if (!entry) continue;
        const std::string* identifier = entry->text("DeviceIdentifier");
        // Tested before the query, which needs the identifier. describePartition() repeats the
        // test because it can also be called by itself.
        if (!identifier) continue;

        // The partition's own query may fail (a volume going away, say); the
        // list entry alone still describes it.
        std::optional<PlistDictionary> info;
        try {
            info = infoPlist(*identifier);
        } catch (...) {
            log::caught("disk", "reading partition ", *identifier, " (listed without its details)");
        }
        if (auto partition = describePartition(*entry, info ? &*info : nullptr))
            result.push_back(std::move(*partition));
    }
    return result;
}

std::optional<Card> readEligibleCard(const std::string& identifier,
                                     const std::set<std::string>& systemDisks,
                                     DiskImages diskImages) {
    Eligibility eligibility{systemDisks, diskImages};
    return read(identifier, &eligibility);
}

// Dereferencing is sound because read() gives an absent result only when eligibility tests were
// passed in.
Card readCard(const std::string& identifier) { return *read(identifier, nullptr); }

std::vector<Card> listCards(DiskImages diskImages) {
    // Deliberately outside the per-disk try block: without this set the system's disks could not
    // be ruled out, so a failure ends the listing.
    std::set<std::string> system = systemDisks(infoPlist("/"));
    PlistDictionary listing = runPlist(diskutil(), {"list", "-plist"});

    std::vector<Card> cards;
    if (const PlistArray* all = listing.array("AllDisksAndPartitions")) {
        for (const PlistValue& value : *all) {
            const PlistDictionary* entry = value.asDictionary();
            const std::string* identifier = entry ? entry->text("DeviceIdentifier") : nullptr;
            // System disks are dropped before any query of their own.
            if (!identifier || system.count(*identifier)) continue;
            // A disk that cannot be read now is left out; the next listing tries again.
            try {
                if (auto card = readEligibleCard(*identifier, system, diskImages))
                    cards.push_back(std::move(*card));
            } catch (...) {
                log::caught("disk", "reading ", *identifier, " while listing cards (left out)");
            }
        }
    }

    std::unique_ptr<icu::Collator> collator = makeCollator();
    std::stable_sort(cards.begin(), cards.end(), [&](const Card& a, const Card& b) {
        // Plain string order, used when ICU gives no collator, puts "disk10" before "disk2".
        if (!collator) return a.id() < b.id();
        UErrorCode status = U_ZERO_ERROR;
        return collator->compareUTF8(a.id(), b.id(), status) == UCOL_LESS;
    });
    return cards;
}

bool localizedStandardLess(const std::string& a, const std::string& b) {
    // Built at the first call on each thread and kept, so a later change of the default locale
    // doesn't alter the order there. A null result is kept as well.
    thread_local std::unique_ptr<icu::Collator> collator = makeCollator();
    if (!collator) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    return collator->compareUTF8(a, b, status) == UCOL_LESS;
}

} // namespace flintel
