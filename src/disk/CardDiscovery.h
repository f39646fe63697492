#pragma once
// Finds the removable cards attached to the machine and reads one card afresh.
// Every description is tied to the medium's registry ID, read before and after
// the tool queries, so a card swapped during a read is reported instead of
// described with a mix of two media. All functions block and keep no state; run
// them off the main thread.
#include "base/Error.h"
#include "disk/Card.h"
#include "disk/PropertyList.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace flintel {

/// A disk whose details could not be read (or changed while being read).
class DiskServiceError : public Error {
public:
    enum class Kind { unreadable };

    static DiskServiceError unreadable(std::string identifier) {
        return DiskServiceError(Kind::unreadable, std::move(identifier));
    }

    Kind kind() const { return kind_; }
    const std::string& identifier() const { return identifier_; }
    /// "Couldn't read details for <identifier>."
    std::string message() const override;

    friend bool operator==(const DiskServiceError& a, const DiskServiceError& b) {
        return a.kind_ == b.kind_ && a.identifier_ == b.identifier_;
    }

private:
    DiskServiceError(Kind kind, std::string identifier)
        : kind_(kind), identifier_(std::move(identifier)) {}
    Kind kind_;
    std::string identifier_;
};

/// The outcome of the eligibility tests, in the order they run.
enum class CardVerdict {
    notWholeDisk = 0,
    systemDisk = 1,
    optical = 2,
    apfs = 3,
    diskImage = 4,
    virtualDisk = 5,  // "virtual": not a physical device
    notSecureDigital = 6,
    notRemovable = 7,
    tooLarge = 8,
    card = 9,
};

/// The disks of the running system, from the boot volume's info dictionary
/// (`diskutil info -plist /`).
std::set<std::string> systemDisks(const PlistDictionary& bootVolumeInfo);

/// Decides whether `disk` counts as a card; the first failing test decides.
CardVerdict cardVerdict(const DiskInfo& disk, const std::set<std::string>& systemDisks,
                        DiskImages diskImages);

/// The registry ID of the medium now attached as `bsdName` (with or without
/// "/dev/"); absent on any failure. It stays the same while the medium stays
/// attached and differs once another medium (or the same again) is attached.
std::optional<uint64_t> registryID(const std::string& bsdName);

/// `diskutil info -plist <identifier>` as a DiskInfo. Throws the tool's errors, or
/// DiskServiceError::unreadable when the answer has no "DeviceIdentifier".
DiskInfo diskInfo(const std::string& identifier);

/// One partition from its entry in a list dictionary's "Partitions" array and,
/// when its own query answered, its info dictionary. Absent when the entry has no
/// "DeviceIdentifier" text. Pure; never throws.
std::optional<Partition> describePartition(const PlistDictionary& entry, const PlistDictionary* info);

/// The partitions from a list dictionary's "Partitions" array, in order; queries
/// each partition's info and tolerates that query failing. Never throws.
std::vector<Partition> partitions(const PlistArray& partitionEntries);

/// Reads `identifier` as a card when it passes the eligibility tests; absent when
/// it is not a card. Throws the tool's errors and DiskServiceError::unreadable.
std::optional<Card> readEligibleCard(const std::string& identifier,
                                     const std::set<std::string>& systemDisks,
                                     DiskImages diskImages);

/// Reads `identifier` as a card without the eligibility tests. Throws the tool's
/// errors and DiskServiceError::unreadable.
Card readCard(const std::string& identifier);

/// Every card attached, sorted by identifier with digit runs compared as numbers
/// (disk2 before disk10). A disk that cannot be read is left out; errors of the
/// two whole-system queries are thrown.
std::vector<Card> listCards(DiskImages diskImages);

/// The ordering used for the card list: the localized standard comparison
/// (case- and digit-aware), true when `a` sorts before `b`.
bool localizedStandardLess(const std::string& a, const std::string& b);

} // namespace flintel
