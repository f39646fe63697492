// What the disk tool prints, in any property-list encoding: the parse, the disk
// record and its card verdicts, the system disks, and the partitions with the
// names and summaries a card shows.
#include "disk/Card.h"
#include "disk/CardDiscovery.h"
#include "disk/PropertyList.h"
#include "fuzz/FuzzSupport.h"

namespace {

using namespace flintel;

// Appends to `out` without clearing it, so several calls can fill one list. A null array adds
// nothing, and entries that aren't dictionaries are skipped.
void addPartitions(const PlistArray* entries, const PlistDictionary& info, std::vector<Partition>& out) {
    if (!entries) return;
    for (const PlistValue& value : *entries) {
        const PlistDictionary* entry = value.asDictionary();
        if (!entry) continue;
        (void)describePartition(*entry, nullptr);
        // Only this call's result is kept; the one above, without the enclosing dictionary, just
        // exercises the null case.
        if (auto partition = describePartition(*entry, &info)) out.push_back(std::move(*partition));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PlistValue value;
    try {
        value = parsePropertyList(fuzz::text(data, size));
    } catch (const PropertyListError&) {
        return 0;
    }
    const PlistDictionary* plist = value.asDictionary();
    if (!plist) return 0;

    const std::set<std::string> system = systemDisks(*plist);
    Card card;
    // Without a disk record `card.disk` keeps its default and the run goes on, so the name check
    // below covers that card too.
    if (auto disk = DiskInfo::fromPlist(*plist)) {
        for (DiskImages diskImages : {DiskImages::refused, DiskImages::accepted})
            (void)cardVerdict(*disk, system, diskImages);
        (void)partitionScheme(disk->content);
        card.disk = *disk;
    }
    // Partitions are taken from the root itself and from each disk listed under it. With two in
    // the first place and three in the second, the card gets at most five.
    addPartitions(plist->array("Partitions"), *plist, card.partitions);
    if (const PlistArray* all = plist->array("AllDisksAndPartitions"))
        for (const PlistValue& disk : *all)
            if (const PlistDictionary* entry = disk.asDictionary())
                addPartitions(entry->array("Partitions"), *entry, card.partitions);

    fuzz::require(!card.displayName().empty(), "a card always has a name to show");
    (void)card.partitionSummary();
    (void)card.mountPoints();
    return 0;
}
