/*
 * Simulates a card bay as a folder tree: each card has a JSON record, a raw file standing for its
 * device, and one folder per volume that is renamed into Volumes while mounted. The commands share
 * a pattern: take the bay's lock, read the record, check the fault switches and refusals, act,
 * save the record and append events. Partitions and file systems are read from the raw bytes each
 * time, and the record adds what those bytes don't tell, such as mount points. The helpers in the
 * unnamed namespace take no lock themselves, so a caller must hold it. An erase takes and drops
 * the lock step by step.
 */
#include "Bay.h"

#include "base/Fd.h"
#include "base/Log.h"
#include "base/Text.h"
#include "platform/BayStore.h"
#include "platform/MountApproval.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace flintel::bay {

namespace fs = std::filesystem;
namespace store = platform::bay;
using nlohmann::json;
using Lock = store::Lock;

namespace {

// The identifiers the system disks take; cards never get them. disk2 stays free (a card
// may be inserted there on purpose), but numbering cards starts after the system disks.
const char* const kSystemDisks[] = {"disk0", "disk1", "disk3"};
constexpr int kFirstCardNumber = 4;
// Cards formatted elsewhere start their partition at 4 MiB; the disk tool's erase at 1 MiB.
constexpr uint64_t kInsertStartSector = 8192;
constexpr uint64_t kEraseStartSector = 2048;
constexpr uint64_t kMiB = 1 << 20;
// An erase needs room for its partition after the 1 MiB gap: at least 1 MiB, as an insert does.
constexpr uint64_t kEraseMinimumSize = (kEraseStartSector + 2048) * kSectorSize;

bool isSystemDisk(const std::string& disk) {
    return std::find(std::begin(kSystemDisks), std::end(kSystemDisks), disk) != std::end(kSystemDisks);
}

// Skips the four letters of "disk" unread, so the identifier must be at least that long: "disk12"
// gives 12. Without digits after them the result is 0.
int diskNumber(const std::string& disk) { return std::atoi(disk.c_str() + 4); }

std::mt19937_64& randomEngine() {
    static std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

uint32_t randomSerial() { return static_cast<uint32_t>(randomEngine()()); }

std::string randomUUID() {
    uint64_t a = randomEngine()(), b = randomEngine()();
    // The four bits that begin the third group are cleared and set to 4, the rest stays random.
    a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x4000; // version 4
    // The top two bits become 10, the standard variant, so the fourth group starts with 8, 9, A or
    // B.
    b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    char text[40];
    // The first three groups come from a, the last two from b. The text is 36 characters and a
    // NUL, which fits the 40 bytes.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return text;
}

fs::path volumesRoot(const fs::path& root) { return root / "Volumes"; }
// Where a volume's files are kept while it isn't mounted. mountVolume() renames this folder into
// Volumes and unmountVolume() renames it back.
fs::path volumeFolder(const fs::path& root, const std::string& disk, const std::string& partition) {
    return store::diskFolder(root, disk) / "volumes" / partition;
}

json readState(const fs::path& root) { return store::readJSON(store::statePath(root)); }

// The record of a card in the bay (ejected or not); BayError when there is none.
json readRecord(const fs::path& root, const std::string& disk) {
    try {
        return store::readJSON(store::diskRecordPath(root, disk));
    } catch (const std::exception&) {
        // A record that is missing and one that can't be read or parsed both end here, so callers
        // have a single error to deal with.
        throw BayError("Could not find disk: " + disk);
    }
}

// An ejected card keeps its record until it is removed or replaced, but to the commands that go
// through here it is as absent as one that was never inserted.
json attachedRecord(const fs::path& root, const std::string& disk) {
    json record = readRecord(root, disk);
    if (record.value("ejected", false)) throw BayError("Could not find disk: " + disk);
    return record;
}

// The record's own "identifier" decides which file is written, so it must never be changed on a
// loaded record; without it at() throws.
void saveRecord(const fs::path& root, const json& record) {
    store::writeJSON(store::diskRecordPath(root, record.at("identifier").get<std::string>()), record);
}

Fd openRaw(const fs::path& root, const std::string& disk, int flags) {
    Fd fd(::open(store::rawPath(root, disk).c_str(), flags | O_CLOEXEC));
    if (!fd) throw SystemError::fromErrno("Couldn't open the raw device of " + disk, errno);
    return fd;
}

// Builds the listing of a card from its raw bytes and joins it with the volume records. If the raw
// file can't be opened, the view has no partitions and an empty content, which describe() shows as
// "no partition map".
DiskView makeView(const fs::path& root, json record) {
    DiskView view;
    view.identifier = record.at("identifier").get<std::string>();
    Fd raw(::open(store::rawPath(root, view.identifier).c_str(), O_RDONLY | O_CLOEXEC));
    if (raw) {
        PartitionMap map = readPartitionMap(raw.get(), record.value("size", uint64_t{0}));
        view.content = map.scheme;
        for (const MapEntry& entry : map.entries) {
            PartitionView p;
            p.identifier = view.identifier + "s" + std::to_string(entry.number);
            p.offset = entry.startSector * kSectorSize;
            p.size = entry.sectorCount * kSectorSize;
            p.content = entry.content;
            if (std::optional<FoundFileSystem> found = detectFileSystem(raw.get(), p.offset)) {
                p.fileSystem = found->fileSystem;
                p.volumeName = found->label;
                // A volume record counts when partition, start sector, serial and file system all
                // agree with what is on the card. After another image is written to the raw
                // device, the old record no longer matches, so its name and mount point aren't
                // shown for the new file system.
                for (const json& volume : record.value("volumes", json::array())) {
                    if (volume.value("partition", "") != p.identifier ||
                        volume.value("start", uint64_t{0}) != entry.startSector ||
                        volume.value("serial", uint64_t{0}) != found->serial ||
                        volume.value("filesystem", "") != toString(found->fileSystem))
                        continue;
                    p.hasVolumeRecord = true;
                    // From here the record wins over the label found on the card, even if the
                    // recorded name is empty.
                    p.volumeName = volume.value("name", "");
                    p.volumeUUID = volume.value("uuid", "");
                    if (volume.contains("mountPoint") && volume["mountPoint"].is_string())
                        p.mountPoint = volume["mountPoint"].get<std::string>();
                    p.nobrowse = volume.value("nobrowse", false);
                    break;
                }
            }
            view.partitions.push_back(std::move(p));
        }
    }
    // Moved only now, because the loop above still reads the volumes from it.
    view.record = std::move(record);
    return view;
}

// The result refers into the view, so the view must outlive it and its partitions must not change
// meanwhile.
const PartitionView& findPartition(const DiskView& view, const std::string& partition) {
    for (const PartitionView& p : view.partitions)
        if (p.identifier == partition) return p;
    throw BayError("Could not find disk: " + partition);
}

// The index of the volume record that belongs to a listed partition.
std::optional<size_t> recordIndex(const json& record, const PartitionView& p) {
    // Besides saving the search, this guards the next line: on a const record, operator[] needs
    // the key to exist, and hasVolumeRecord is set only when makeView() found a record under
    // "volumes". The view must come from this same record.
    if (!p.hasVolumeRecord) return std::nullopt;
    const json& volumes = record["volumes"];
    // The record counts in sectors and the view in bytes: start 8192 is compared as 8192 * 512 =
    // 4194304.
    for (size_t i = 0; i < volumes.size(); ++i)
        if (volumes[i].value("partition", "") == p.identifier &&
            volumes[i].value("start", uint64_t{0}) * kSectorSize == p.offset)
            return i;
    return std::nullopt;
}

// The folder name a volume mounts on. The name comes from a user (an erase, an insert) or
// from a label on the card, so it is made one plain folder name as the system makes it:
// "/" can't be part of a file name and shows as ":", a NUL can't either and is dropped,
// and a name that would mean the folder itself, its parent or nothing mounts as "Untitled".
std::string mountFolderName(const std::string& name) {
    std::string folder;
    for (char c : name) {
        if (c == '/') folder += ':';
        else if (c != '\0') folder += c;
    }
    // Tested on the finished folder name, so a name made of nothing but NULs is caught as well.
    if (folder.empty() || folder == "." || folder == "..") return "Untitled";
    return folder;
}

// The longest file name the system keeps; a mount folder's name is one.
constexpr size_t kMaxFolderNameBytes = 255;

// The name a volume is given by a user (an insert, an erase), made what the bay keeps:
// bytes that aren't UTF-8 show as U+FFFD, as the system shows them, since the records
// hold only UTF-8. A name whose mount folder couldn't exist is refused, before the
// caller takes the bay's lock or changes anything.
std::string acceptedVolumeName(const std::string& name) {
    // Repaired before it is measured, because U+FFFD takes three bytes in UTF-8 and the repaired
    // name can be longer than the given one. The limit counts bytes, not characters: a folder name
    // of 255 bytes passes, one of 256 is refused. The name returned still has its "/", which
    // becomes ":" only in the folder name.
    std::string repaired = repairUTF8(name);
    if (mountFolderName(repaired).size() > kMaxFolderNameBytes)
        throw BayError("The volume name is too long: a volume name takes at most " +
                       std::to_string(kMaxFolderNameBytes) + " bytes");
    return repaired;
}

// The card's own mount folder behind a recorded mount point: a real folder (no link)
// directly inside the bay's Volumes folder, itself a real folder, with links along the
// bay's own path resolved. Absent for anything else: a mount point recorded by an older
// bay may point anywhere, and one reached through a link inside Volumes leads wherever
// the link was pointed. Only what this gives is ever moved or removed.
std::optional<fs::path> ownMountFolder(const fs::path& root, const fs::path& mountPoint) {
    // Every test below has to pass before the path is handed out. A caller that gets nothing must
    // leave the recorded place alone, since the result may be renamed or removed with everything
    // in it.
    const fs::path standard = platform::standardizedPath(mountPoint);
    if (standard.empty() || !standard.has_filename()) return std::nullopt;
    const fs::path name = standard.filename();
    // "Volumes/.." has Volumes as its parent and would pass the comparison below, yet it leads to
    // the bay's root.
    if (name == "." || name == "..") return std::nullopt;
    std::error_code ec;
    if (fs::symlink_status(volumesRoot(root), ec).type() != fs::file_type::directory) return std::nullopt;
    const fs::path volumes = fs::canonical(volumesRoot(root), ec);
    if (ec) return std::nullopt;
    // Both sides are resolved, so a bay reached through a link in its own path still matches. The
    // last component is left unresolved on purpose: it is looked at separately below.
    const fs::path parent = fs::canonical(standard.parent_path(), ec);
    if (ec || parent != volumes) return std::nullopt;
    const fs::path folder = volumes / name;
    // symlink_status() looks at the entry itself, so a link to a folder is refused here, as is a
    // plain file or a folder that has since gone.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return std::nullopt;
    return folder;
}

// The mount point a volume gets: its folder name, else "<name> 1", "<name> 2"... as the
// system does when a volume of that name is already mounted. A name that can't be looked
// at (too long with its number, say) ends the search with an error.
fs::path freeMountPoint(const fs::path& root, const std::string& partition, const std::string& name) {
    const std::string base = mountFolderName(name);
    fs::path candidate = volumesRoot(root) / base;
    for (int n = 1;; ++n) {
        std::error_code ec;
        // Links aren't followed, so a dangling link also counts as a name that is taken. With
        // "CARD" and "CARD 1" present, the third candidate "CARD 2" is returned.
        const fs::file_type type = fs::symlink_status(candidate, ec).type();
        if (type == fs::file_type::not_found) return candidate;
        // Here the look itself failed. A base of 255 bytes that is already taken becomes 257 with
        // " 1" added, too long for a file name; without this test the loop would go on with ever
        // higher numbers.
        if (type == fs::file_type::none)
            throw BayError("Volume on " + partition + " failed to mount: " + ec.message());
        candidate = volumesRoot(root) / (base + " " + std::to_string(n));
    }
}

// Mounts one volume of `record` and saves the record. Should the record not be saved,
// the folder goes back where the unmounted volume keeps its files: no folder is left
// in Volumes that no record names.
void mountVolume(const fs::path& root, json& record, json& volume, bool nobrowse) {
    std::string disk = record.at("identifier").get<std::string>();
    std::string partition = volume.at("partition").get<std::string>();
    fs::path from = volumeFolder(root, disk, partition);
    // The rename below needs a source, so a volume folder that has gone missing is made again,
    // empty. An existing one is left as it is.
    fs::create_directories(from);
    fs::path to = platform::standardizedPath(freeMountPoint(root, partition, volume.value("name", "")));
    fs::create_directories(to.parent_path());
    // Mounting moves the files rather than copying them, so they exist in one place at a time and
    // changes made while mounted come back with the unmount.
    fs::rename(from, to);
    // The volume must be an element inside the record, not a copy: saveRecord() writes the record,
    // and only that way does the mount point reach the disk.
    volume["mountPoint"] = to.string();
    volume["nobrowse"] = nobrowse;
    try {
        saveRecord(root, record);
    } catch (...) {
        std::error_code ec;
        fs::rename(to, from, ec); // failing too, the folder stays where it is: nothing is lost
        // The record in memory is put back too, so a caller that saves it later doesn't write down
        // a mount that was undone.
        volume["mountPoint"] = nullptr;
        volume["nobrowse"] = false;
        throw;
    }
    // Reached only once the record is saved, so a mount that was rolled back gives no event.
    store::appendEvent(root, "changed", partition);
}

// Does nothing for a volume that isn't mounted, so it can be called on every volume of a card. It
// changes the record in memory only; the caller has to save it.
void unmountVolume(const fs::path& root, const std::string& disk, json& volume) {
    if (!volume.contains("mountPoint") || !volume["mountPoint"].is_string()) return;
    std::string partition = volume.at("partition").get<std::string>();
    fs::path to = volumeFolder(root, disk, partition);
    std::error_code ec;
    // Whatever lies at the target is cleared first, since a folder can't be renamed onto one that
    // isn't empty. The current files are in the mount folder at this point.
    fs::remove_all(to, ec);
    fs::create_directories(to.parent_path());
    // If the recorded mount point isn't the bay's own folder, or was deleted meanwhile, nothing
    // there is touched and the volume continues with an empty folder.
    if (std::optional<fs::path> from = ownMountFolder(root, volume["mountPoint"].get<std::string>()))
        fs::rename(*from, to);
    else fs::create_directories(to);
    volume["mountPoint"] = nullptr;
    volume["nobrowse"] = false;
    store::appendEvent(root, "changed", partition);
}

// A process other than this one that has a file or folder of the mounted volume folder
// `folder` open, or works in it: a real system refuses a plain unmount of a volume in use.
// Found as the system's own tools find them, through /proc/<pid>/fd and /proc/<pid>/cwd
// (processes of other users can't be looked at, and don't count).
std::optional<pid_t> volumeHolder(const fs::path& folder) {
    std::error_code ec;
    // The links under /proc show resolved paths, so the folder is resolved as well before the two
    // are compared as text.
    const std::string inside = fs::canonical(folder, ec).string();
    if (ec) return std::nullopt;
    auto leadsInside = [&](const fs::path& link) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(link, unreadable).string();
        // The character after the prefix has to be a "/" or the end. Otherwise a file open in
        // "Volumes/CARD 1" would count as a use of "Volumes/CARD".
        return !unreadable && target.starts_with(inside) && (target.size() == inside.size() || target[inside.size()] == '/');
    };
    const pid_t self = ::getpid();
    // Where /proc can't be listed the loop doesn't run and no holder is reported. Only entries
    // whose names are all digits are processes.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        if (leadsInside(it->path() / "cwd")) return pid;
        // A process may end during the walk, or its fd folder may be closed to this user. Its own
        // error code keeps that from ending the walk over the other processes.
        std::error_code gone;
        for (fs::directory_iterator fd(it->path() / "fd", gone), last; !gone && fd != last; fd.increment(gone))
            if (leadsInside(fd->path())) return pid;
    }
    return std::nullopt;
}

// The first process that keeps one of the card's mounted volumes in use (volumeHolder()).
std::optional<pid_t> holderOfAnyVolume(const fs::path& root, const json& record) {
    for (const json& volume : record.value("volumes", json::array())) {
        if (!volume.contains("mountPoint") || !volume["mountPoint"].is_string()) continue;
        if (std::optional<fs::path> folder = ownMountFolder(root, volume["mountPoint"].get<std::string>()))
            if (std::optional<pid_t> holder = volumeHolder(*folder)) return holder;
    }
    return std::nullopt;
}

// Changes the record in memory only, so each caller saves it afterwards. A record without
// "volumes" gets a null there, over which the loop runs zero times.
void unmountAll(const fs::path& root, json& record) {
    std::string disk = record.at("identifier").get<std::string>();
    for (json& volume : record["volumes"]) unmountVolume(root, disk, volume);
}

void removeDeviceNodes(const fs::path& root, const std::string& disk) {
    // Errors are dropped, because the links may well not exist, as when makeDeviceNodes() calls
    // this for a new card.
    std::error_code ec;
    fs::remove(root / "dev" / disk, ec);
    fs::remove(root / "dev" / ("r" + disk), ec);
}

void makeDeviceNodes(const fs::path& root, const std::string& disk) {
    // Creating a link fails where one already exists, so leftovers of the same name go first.
    removeDeviceNodes(root, disk);
    fs::create_directories(root / "dev");
    // The target is relative to the dev folder: dev/disk4 and dev/rdisk4 both lead to
    // ../disks/disk4/raw. The links therefore still hold when the whole bay folder is moved.
    fs::path target = fs::path("..") / "disks" / disk / "raw";
    fs::create_symlink(target, root / "dev" / disk);
    fs::create_symlink(target, root / "dev" / ("r" + disk));
}

// A fresh volume record for a partition, with an empty folder for its files.
json newVolume(const fs::path& root, const std::string& disk, const std::string& partition, uint64_t start,
               FileSystem fileSystem, uint32_t serial, const std::string& name) {
    fs::path folder = volumeFolder(root, disk, partition);
    std::error_code ec;
    // Files left by an earlier volume in this slot must not show up in the new one.
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    // The caller adds this to the card's "volumes" and saves it. Start, serial and file system
    // have to equal what is on the raw device, or makeView() won't match the record. A null mount
    // point means not mounted.
    return json{{"partition", partition}, {"start", start},          {"serial", serial},
                {"filesystem", toString(fileSystem)}, {"name", name}, {"uuid", randomUUID()},
                {"mountPoint", nullptr}, {"nobrowse", false}};
}

// Whether a mount of `partition` may go ahead: a live mount blocker and the
// "mountRefusedAfter" switch can refuse it. Consumes one allowed mount of the switch.
void admitMount(const fs::path& root, json& record, const std::string& partition) {
    // Asked before the switch, so a mount refused by a blocker doesn't use up one of the allowed
    // mounts.
    if (std::optional<std::string> refusal = platform::mountRefusal(root, partition))
        throw BayError("Volume on " + partition + " failed to mount: " + *refusal);
    json& faults = record["faults"];
    if (!faults.is_object()) faults = json::object();
    if (auto left = faults.find("mountRefusedAfter"); left != faults.end()) {
        // With a value of 2 the first two mounts pass, leaving 1 and then 0, and the third is
        // refused. A value that isn't an integer counts as 0. The lowered count is only in memory
        // until the caller's record is saved, which mountVolume() does.
        int64_t n = left->is_number_integer() ? left->get<int64_t>() : 0;
        if (n <= 0) throw BayError("Volume on " + partition + " failed to mount");
        *left = n - 1;
    }
}

// Called by erase() between its steps while no lock is held, so others can use the bay during the
// delay. The delay comes from the record as last loaded; a change to the switch takes effect once
// erase() has read the record again.
void sleepMs(const json& record) {
    const json& delay = store::fault(record, "eraseDelayMs");
    if (delay.is_number_integer() && delay.get<int64_t>() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay.get<int64_t>()));
}

// The kind decides how switchValue() turns the text of a command into JSON; the list of values
// matters for the text kind alone.
struct SwitchKind {
    const char* name;
    enum { boolean, integer, text } kind;
    std::vector<std::string> values; // allowed texts
};

// What setFault() accepts for a card. A name that isn't in this table is refused, so a new switch
// has to be entered here with its kind before it can be set.
const std::vector<SwitchKind>& cardSwitches() {
    static const std::vector<SwitchKind> switches = {
        {"unmountDiskFails", SwitchKind::boolean, {}},
        {"forceUnmountFails", SwitchKind::boolean, {}},
        {"unmountFails", SwitchKind::boolean, {}},
        {"mountRefusedAfter", SwitchKind::integer, {}},
        {"ejectFails", SwitchKind::boolean, {}},
        {"eraseFails", SwitchKind::boolean, {}},
        {"eraseDelayMs", SwitchKind::integer, {}},
        {"newVolume", SwitchKind::text, {"mounted", "unmounted", "missing"}},
        {"partitionInfoFails", SwitchKind::boolean, {}},
        {"swapAfterReads", SwitchKind::integer, {}},
        {"needsAuthorization", SwitchKind::boolean, {}},
        {"openError", SwitchKind::integer, {}},
        {"readBackFault", SwitchKind::integer, {}},
        {"authorization", SwitchKind::text, {"granted", "canceled", "denied"}},
        {"authopenFailsAfterSend", SwitchKind::boolean, {}},
        {"dotCleanFails", SwitchKind::boolean, {}},
        {"dotCleanLeaves", SwitchKind::integer, {}},
    };
    return switches;
}

// Switches for the bay as a whole. They are kept in the bay's state, not in a card's record.
const std::vector<SwitchKind>& baySwitches() {
    static const std::vector<SwitchKind> switches = {{"authorizationUnavailable", SwitchKind::boolean, {}}};
    return switches;
}

json switchValue(const SwitchKind& kind, const std::string& value) {
    switch (kind.kind) {
    case SwitchKind::boolean:
        // "on" is listed here while "off" is missing below, because setFault() handles "off" for
        // every kind before it calls this.
        if (value == "1" || value == "true" || value == "yes" || value == "on") return true;
        if (value == "0" || value == "false" || value == "no") return false;
        break;
    case SwitchKind::integer: {
        try {
            size_t used = 0;
            // Base 0 takes the usual prefixes: "0x10" gives 16 and "010" gives 8.
            long long n = std::stoll(value, &used, 0);
            // The whole text must be used up: "5ms" stops after one of its three characters and is
            // refused.
            if (used == value.size()) return n;
        } catch (const std::exception&) {
            // Not a number: refused below like any other bad value.
        }
        break;
    }
    case SwitchKind::text:
        if (std::find(kind.values.begin(), kind.values.end(), value) != kind.values.end()) return value;
        break;
    }
    throw BayError("Bad value for " + std::string(kind.name) + ": " + value);
}

std::string formatLabel(FileSystem fileSystem) { return namesOf(fileSystem).visibleName; }

// The lines the file-system creator prints while the erase formats the partition.
std::vector<std::string> formatterLines(const std::string& partition, FileSystem fileSystem, uint64_t start,
                                        uint64_t sectors, uint32_t serial, const std::string& name) {
    std::vector<std::string> lines;
    char text[256];
    if (fileSystem == FileSystem::exfat) {
        // Joined as a string instead of going through the buffer: a name can take 255 bytes and
        // would be cut at 256 together with its heading.
        lines.push_back("Volume name      : " + name);
        std::snprintf(text, sizeof text, "Partition offset : %llu sectors (%llu bytes)",
                      static_cast<unsigned long long>(start), static_cast<unsigned long long>(start * kSectorSize));
        lines.push_back(text);
        std::snprintf(text, sizeof text, "Volume size      : %llu sectors (%llu bytes)",
                      static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(sectors * kSectorSize));
        lines.push_back(text);
        // The lines from here up to the serial number are fixed text and don't depend on the size
        // of the card.
        lines.push_back("Bytes per sector : 512");
        lines.push_back("Bytes per cluster: 131072");
        lines.push_back("FAT offset       : 2048 sectors (1048576 bytes)");
        lines.push_back("Number of FATs   : 1");
        lines.push_back("Cluster offset   : 4096 sectors (2097152 bytes)");
        std::snprintf(text, sizeof text, "Volume Serial #  : %08x", serial);
        lines.push_back(text);
    } else {
        // Shifting by 21 turns GiB into sectors of 512 bytes. Below 16 GiB (33554432 sectors) a
        // cluster has 16 sectors or 8192 bytes, below 32 GiB it has 32, and from there on 64.
        // Exactly 16 GiB already gets 32.
        unsigned perCluster = sectors < (16ull << 21) ? 16 : sectors < (32ull << 21) ? 32 : 64;
        // Counted over the whole partition, with the reserved sectors and the FATs included. The
        // number goes into the printed lines only.
        unsigned long long clusters = sectors / perCluster;
        lines.push_back("512 bytes per physical sector");
        std::snprintf(text, sizeof text, "/dev/r%s: %llu sectors in %llu FAT32 clusters (%u bytes/cluster)",
                      partition.c_str(), static_cast<unsigned long long>(sectors), clusters, perCluster * 512);
        lines.push_back(text);
        // The last figure is the sectors per FAT, four bytes for each cluster, rounded up. A
        // partition of 2097152 sectors has 131072 clusters, so 524288 bytes or 1024 sectors.
        std::snprintf(text, sizeof text,
                      "bps=512 spc=%u res=32 nft=2 mid=0xf8 spt=32 hds=255 hid=%llu drv=0x80 bsec=%llu bspf=%llu "
                      "rdcl=2 infs=1 bkbs=6",
                      perCluster, static_cast<unsigned long long>(start), static_cast<unsigned long long>(sectors),
                      (clusters * 4 + 511) / 512);
        lines.push_back(text);
    }
    return lines;
}

} // namespace

// Reads a number with an optional unit in any letter case and rounds down to whole sectors. KB, MB
// and so on are powers of 1000, KiB and MiB powers of 1024. "1.5GB" is 1500000000 bytes and gives
// 1499999744, which is 2929687 sectors. A sign in front or a space before the unit is refused.
uint64_t parseSize(const std::string& text) {
    size_t digits = 0;
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
        ++digits;
    if (digits == 0) throw BayError("Bad size: " + text);
    std::string unit = text.substr(digits);
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::pair<const char*, double> units[] = {
        {"", 1},          {"B", 1},           {"KB", 1e3},          {"MB", 1e6},          {"GB", 1e9},
        {"TB", 1e12},     {"KIB", 1024.0},    {"MIB", 1048576.0},   {"GIB", 1073741824.0}, {"TIB", 1099511627776.0}};
    for (const auto& [name, factor] : units) {
        if (unit != name) continue;
        // Part of a byte makes no sense, so "1.5" and "1.5B" leave the loop and end in the error
        // below.
        if (factor == 1 && text.find('.') != std::string::npos) break;
        // Plain byte counts stay in integers, so large ones lose no digits on the way through
        // floating point.
        if (factor == 1) return std::stoull(text.substr(0, digits)) / kSectorSize * kSectorSize;
        long double bytes = std::stold(text.substr(0, digits)) * factor;
        return static_cast<uint64_t>(bytes) / kSectorSize * kSectorSize;
    }
    throw BayError("Bad size: " + text);
}

// Keeps the path and touches nothing on disk; init() is what creates the bay.
Bay::Bay(fs::path root) : root_(std::move(root)) {}

// Empties an existing bay or sets up a new one. Cards, events and fault switches are all dropped;
// the registry ID count is the one thing carried over.
void Bay::init() {
    fs::create_directories(root_);
    Lock lock(root_, Lock::Mode::exclusive);
    std::error_code ec;
    bool isBay = fs::exists(store::statePath(root_), ec);
    for (const auto& entry : fs::directory_iterator(root_)) {
        // The lock entry is passed over here and in the clearing below, so a folder that holds
        // nothing else counts as empty and may become a bay.
        if (entry.path().filename() == "lock") continue;
        // Thrown before anything is deleted: a folder with other contents and no state file is
        // taken for someone's own folder given by mistake.
        if (!isBay) throw BayError(root_.string() + " is not a card bay; leaving it alone.");
    }
    // A medium inserted after this must not get the registry ID of one inserted before,
    // or it would pass for that card in every identity check: the count goes on.
    uint64_t nextRegistryID = store::kFirstRegistryID;
    if (isBay) {
        try {
            // The larger value is taken, so a stored count below the first ID can't bring the
            // numbering under its start.
            nextRegistryID = std::max(nextRegistryID, readState(root_).value("nextRegistryID", store::kFirstRegistryID));
        } catch (const std::exception&) {
            // A state file that can't be read doesn't stop the reset; the count then starts again
            // at the first ID.
            log::caught("bay", "reading the registry ID count of ", root_.native());
        }
    }
    for (const auto& entry : fs::directory_iterator(root_))
        if (entry.path().filename() != "lock") fs::remove_all(entry.path());
    for (const char* folder : {"disks", "Volumes", "dev", "blocks", "authorizations"})
        fs::create_directories(root_ / folder);
    writeFile(store::eventsPath(root_), "");

    json state = {{"format", 1}, {"nextDisk", kFirstCardNumber}, {"nextRegistryID", nextRegistryID},
                  {"faults", json::object()}, {"systemDisks", json::object()}};
    // Each call takes an ID through the state in memory, so the state must be complete with its
    // count before this loop and be written after it.
    for (const char* disk : {"disk0", "disk1", "disk3"})
        state["systemDisks"][disk] = {{"registryID", store::takeRegistryID(state)}};
    // The disk image a user has open: a real folder in Volumes, like any mounted volume.
    fs::path image = volumesRoot(root_) / "Installer";
    fs::create_directories(image);
    writeFile(image / "Read Me.txt", "A mounted disk image.\n");
    state["systemDisks"]["disk3"]["mountPoint"] = image.string();
    store::writeJSON(store::statePath(root_), state);
}

// Creates the raw device, an optional volume and the card's record in that order, then announces
// the card and mounts the volume. Returns the identifier that was given or chosen.
std::string Bay::insert(const InsertOptions& options) {
    const std::string name = acceptedVolumeName(options.name);
    Lock lock(root_, Lock::Mode::exclusive);
    json state = readState(root_);
    std::string disk = options.disk;
    if (disk.empty()) {
        // The search starts at the stored number, but never below 4, and passes over numbers whose
        // folder exists, which includes ejected cards. With disk4 and disk5 in place and a stored
        // 4, the new card is disk6.
        int n = std::max(state.value("nextDisk", kFirstCardNumber), kFirstCardNumber);
        while (fs::exists(store::diskFolder(root_, "disk" + std::to_string(n)))) ++n;
        disk = "disk" + std::to_string(n);
    }
    // Refuses partition identifiers such as "disk4s1" and anything with a "/", since the
    // identifier becomes part of the paths used below.
    if (store::wholeDiskOf(disk) != disk || disk.find('/') != std::string::npos)
        throw BayError("Not a whole-disk identifier: " + disk);
    if (isSystemDisk(disk)) throw BayError(disk + " is a system disk.");
    if (fs::exists(store::diskRecordPath(root_, disk))) {
        if (!readRecord(root_, disk).value("ejected", false)) throw BayError(disk + " is already in the bay.");
        fs::remove_all(store::diskFolder(root_, disk)); // an ejected card pulled out for the new one
    }
    uint64_t size = options.size / kSectorSize * kSectorSize;
    // The smallest card with a volume has 8192 + 2048 sectors, which is 5 MiB: the gap of 4 MiB
    // and at least 1 MiB for the partition. A card without a file system may be as small as one
    // sector.
    if (options.fileSystem && size < (kInsertStartSector + 2048) * kSectorSize)
        throw BayError("A card with a volume needs at least " + std::to_string((kInsertStartSector + 2048) / 2048) +
                       " MiB.");
    if (size == 0) throw BayError("A card needs a size.");
    std::error_code ec;
    // Looked at before the card's folder is created, so a wrong path here leaves no half-made card
    // behind.
    if (!options.files.empty() && !fs::is_directory(options.files, ec))
        throw BayError("No folder of files at " + options.files.string());

    fs::path folder = store::diskFolder(root_, disk);
    fs::create_directories(folder / "volumes");
    {
        Fd raw(::open(store::rawPath(root_, disk).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // Growing the emptied file to its size makes it read as zeros throughout, like a blank
        // medium, with nothing written to it.
        if (!raw || ::ftruncate(raw.get(), static_cast<off_t>(size)) != 0)
            throw SystemError::fromErrno("Couldn't create the raw device of " + disk, errno);
    }

    json record = {{"identifier", disk},
                   {"registryID", store::takeRegistryID(state)},
                   {"size", size},
                   {"mediaName", repairUTF8(options.mediaName)},
                   {"busProtocol", !options.busProtocol.empty() ? repairUTF8(options.busProtocol)
                                   : options.internal          ? "Secure Digital"
                                                               : "USB"},
                   {"internal", options.internal},
                   {"removable", true},
                   {"ejectable", true},
                   {"writable", !options.locked},
                   {"virtualOrPhysical", "Physical"},
                   {"ejected", false},
                   {"volumes", json::array()},
                   {"faults", json::object()}};
    std::string partition = disk + "s1";
    if (options.fileSystem) {
        Fd raw = openRaw(root_, disk, O_RDWR);
        uint8_t type = *options.fileSystem == FileSystem::exfat ? kTypeExFAT : kTypeFAT32LBA;
        writeMBR(raw.get(), size, kInsertStartSector, type);
        uint32_t serial = randomSerial();
        // What remains after the gap: a card of 64 MiB has 131072 sectors, and the volume gets
        // 131072 - 8192 = 122880.
        uint64_t sectors = size / kSectorSize - kInsertStartSector;
        writeBootSector(raw.get(), kInsertStartSector, sectors, *options.fileSystem, serial, name);
        // Start, file system and serial are the very values written to the raw device just above,
        // which is how makeView() later recognises this record as belonging to the partition.
        record["volumes"].push_back(
            newVolume(root_, disk, partition, kInsertStartSector, *options.fileSystem, serial, name));
    }
    // From here on the card has its record, whatever stops the rest: a failed copy or
    // mount leaves a card that is listed and can be removed.
    saveRecord(root_, record);
    // Automatic numbers move on past the card just inserted: disk9 makes the next one at least 10,
    // while disk2 leaves the count as it is. The same write also stores the registry ID count
    // raised above.
    state["nextDisk"] = std::max(state.value("nextDisk", kFirstCardNumber), diskNumber(disk) + 1);
    store::writeJSON(store::statePath(root_), state);
    // The files go into the folder of the unmounted volume; the mount below then renames that
    // folder into Volumes together with them. Links are copied as links, not followed.
    if (options.fileSystem && !options.files.empty())
        fs::copy(options.files, volumeFolder(root_, disk, partition),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    makeDeviceNodes(root_, disk);
    store::appendEvent(root_, "appeared", disk);
    if (options.fileSystem) store::appendEvent(root_, "appeared", partition);
    // A live mount blocker isn't an error for an insert: the card is in the bay and its volume
    // just stays unmounted.
    if (options.fileSystem && options.mounted && !platform::mountRefusal(root_, partition))
        mountVolume(root_, record, record["volumes"][0], false);
    return disk;
}

// Pulls a card out, whether attached or already ejected, and doesn't ask whether a process still
// uses a volume, unlike eject(). An ejected card gives no events, since eject() has sent them.
void Bay::remove(const std::string& disk) {
    Lock lock(root_, Lock::Mode::exclusive);
    if (store::wholeDiskOf(disk) != disk) throw BayError("Could not find disk: " + disk);
    json record = readRecord(root_, disk);
    std::error_code ec;
    // The card leaves with its volumes: a mounted one vanishes from Volumes too.
    for (const json& volume : record.value("volumes", json::array()))
        if (volume.contains("mountPoint") && volume["mountPoint"].is_string())
            if (std::optional<fs::path> folder = ownMountFolder(root_, volume["mountPoint"].get<std::string>()))
                fs::remove_all(*folder, ec);
    // The partitions are listed from the raw device, so they must be collected before the card's
    // folder is deleted.
    std::vector<std::string> partitions;
    if (!record.value("ejected", false))
        for (const PartitionView& p : makeView(root_, record).partitions) partitions.push_back(p.identifier);
    removeDeviceNodes(root_, disk);
    fs::remove_all(store::diskFolder(root_, disk));
    for (const std::string& p : partitions) store::appendEvent(root_, "disappeared", p);
    if (!record.value("ejected", false)) store::appendEvent(root_, "disappeared", disk);
}

// Sets or clears one switch, in the bay's state for "bay" and in the card's record otherwise.
// Ejected cards are accepted too.
void Bay::setFault(const std::string& disk, const std::string& name, const std::string& value) {
    Lock lock(root_, Lock::Mode::exclusive);
    bool bayWide = disk == "bay";
    const auto& switches = bayWide ? baySwitches() : cardSwitches();
    auto kind = std::find_if(switches.begin(), switches.end(), [&](const SwitchKind& k) { return name == k.name; });
    if (kind == switches.end()) throw BayError("No such fault switch: " + name);
    if (!bayWide && store::wholeDiskOf(disk) != disk) throw BayError("Could not find disk: " + disk);
    json document = bayWide ? readState(root_) : readRecord(root_, disk);
    json& faults = document["faults"];
    if (!faults.is_object()) faults = json::object();
    json parsed = value == "off" ? json() : switchValue(*kind, value);
    // A switch that is off is removed instead of being stored as false. The integer 0 isn't equal
    // to false in JSON and is kept, which matters for "mountRefusedAfter": 0 refuses the very next
    // mount.
    if (parsed.is_null() || parsed == false) faults.erase(name);
    else faults[name] = parsed;
    if (bayWide) store::writeJSON(store::statePath(root_), document);
    else saveRecord(root_, document);
}

// Lists the cards as text, ejected ones included. The lock is held to collect the names and again
// for each card, not across the whole listing, so changes can come in between two cards.
std::string Bay::describe() const {
    std::ostringstream out;
    std::vector<std::string> disks;
    {
        Lock lock(root_, Lock::Mode::shared);
        std::error_code ec;
        for (fs::directory_iterator it(store::disksFolder(root_), ec), end; !ec && it != end; it.increment(ec))
            if (fs::exists(it->path() / "disk.json")) disks.push_back(it->path().filename().string());
    }
    // Sorted by number, since as text disk10 would come before disk4.
    std::sort(disks.begin(), disks.end(), [](const std::string& a, const std::string& b) { return diskNumber(a) < diskNumber(b); });
    if (disks.empty()) out << "No cards in the bay at " << root_.string() << "\n";
    for (const std::string& disk : disks) {
        json record;
        DiskView view;
        {
            Lock lock(root_, Lock::Mode::shared);
            record = readRecord(root_, disk);
            view = makeView(root_, record);
        }
        out << disk << "  " << record.value("size", uint64_t{0}) << " bytes  " << record.value("busProtocol", "")
            << "  \"" << record.value("mediaName", "") << "\"  registry ID " << record.value("registryID", uint64_t{0});
        if (!record.value("writable", true)) out << "  locked";
        if (record.value("internal", false)) out << "  internal";
        if (record.value("ejected", false)) out << "  ejected";
        out << "\n  raw " << store::rawPath(root_, disk).string() << "  " << (view.content.empty() ? "no partition map" : view.content) << "\n";
        // An ejected card still has its raw file and shows its map above, but its partitions are
        // no longer offered.
        if (!record.value("ejected", false))
            for (const PartitionView& p : view.partitions) {
                out << "  " << p.identifier << "  " << p.content << "  "
                    << (p.fileSystem ? namesOf(*p.fileSystem).visibleName : "no file system") << "  \""
                    << p.volumeName << "\"  ";
                if (p.mountPoint) out << "mounted at " << *p.mountPoint << (p.nobrowse ? " (hidden)" : "");
                else out << "not mounted";
                out << "\n";
            }
        // A record without switches passes as empty here, because operator[] then adds a null and
        // a null is empty.
        if (!record["faults"].empty()) out << "  faults " << record["faults"].dump() << "\n";
    }
    return out.str();
}

// Gives the attached cards as of one moment, all read under a single lock. If the folder of disks
// can't be listed, the result is empty rather than an error.
std::vector<DiskView> Bay::cards() const {
    Lock lock(root_, Lock::Mode::shared);
    std::vector<DiskView> views;
    std::error_code ec;
    for (fs::directory_iterator it(store::disksFolder(root_), ec), end; !ec && it != end; it.increment(ec)) {
        std::optional<json> record = store::attachedDisk(root_, it->path().filename().string());
        if (record) views.push_back(makeView(root_, std::move(*record)));
    }
    // A directory is walked in no particular order, so the sort is what makes the listing stable.
    std::sort(views.begin(), views.end(),
              [](const DiskView& a, const DiskView& b) { return diskNumber(a.identifier) < diskNumber(b.identifier); });
    return views;
}

// A card that isn't there, or the identifier of a partition, gives nothing instead of the error
// the commands throw.
std::optional<DiskView> Bay::card(const std::string& disk) const {
    Lock lock(root_, Lock::Mode::shared);
    if (store::wholeDiskOf(disk) != disk) return std::nullopt;
    std::optional<json> record = store::attachedDisk(root_, disk);
    if (!record) return std::nullopt;
    return makeView(root_, std::move(*record));
}

json Bay::state() const {
    Lock lock(root_, Lock::Mode::shared);
    return readState(root_);
}

// Every refusal comes before the first volume is touched, so a refused unmount leaves all of them
// mounted. Force skips the search for processes using a volume and obeys a switch of its own.
std::string Bay::unmountDisk(const std::string& disk, bool force) {
    Lock lock(root_, Lock::Mode::exclusive);
    json record = attachedRecord(root_, disk);
    if (store::faultOn(record, force ? "forceUnmountFails" : "unmountDiskFails"))
        throw BayError(std::string(force ? "Forced unmount" : "Unmount") + " of " + disk +
                       " failed: at least one volume could not be unmounted");
    if (!force)
        if (std::optional<pid_t> holder = holderOfAnyVolume(root_, record))
            throw BayError("Unmount of " + disk + " failed: at least one volume could not be unmounted: dissented by PID " +
                           std::to_string(*holder));
    unmountAll(root_, record);
    saveRecord(root_, record);
    return std::string(force ? "Forced unmount" : "Unmount") + " of all volumes on " + disk + " was successful";
}

std::string Bay::unmount(const std::string& disk, const std::string& partition, bool force) {
    Lock lock(root_, Lock::Mode::exclusive);
    json record = attachedRecord(root_, disk);
    DiskView view = makeView(root_, record);
    // Refers into the view above, which therefore has to stay in place until the messages below
    // are built.
    const PartitionView& p = findPartition(view, partition);
    std::string volume = p.volumeName.empty() ? "" : p.volumeName + " ";
    std::optional<size_t> index = recordIndex(record, p);
    if (!index || !p.mountPoint) throw BayError("Volume " + volume + "on " + partition + " is not mounted");
    if (store::faultOn(record, "unmountFails")) throw BayError("Volume " + volume + "on " + partition + " failed to unmount");
    if (!force)
        if (std::optional<fs::path> folder = ownMountFolder(root_, *p.mountPoint))
            if (std::optional<pid_t> holder = volumeHolder(*folder))
                throw BayError("Volume " + volume + "on " + partition + " failed to unmount: dissented by PID " +
                               std::to_string(*holder));
    // Works on the element inside the record, so that the save below includes the change. The view
    // still shows the old mount point from here on.
    unmountVolume(root_, disk, record["volumes"][*index]);
    saveRecord(root_, record);
    return "Volume " + volume + "on " + partition + " unmounted";
}

std::string Bay::mount(const std::string& disk, const std::string& partition, bool nobrowse) {
    Lock lock(root_, Lock::Mode::exclusive);
    json record = attachedRecord(root_, disk);
    DiskView view = makeView(root_, record);
    const PartitionView& p = findPartition(view, partition);
    // Mounting a mounted volume succeeds without changing anything, even when nobrowse differs,
    // and takes nothing from the "mountRefusedAfter" count.
    if (p.mountPoint) return "Volume " + p.volumeName + " on " + partition + " mounted";
    if (!p.fileSystem) throw BayError("Volume on " + partition + " failed to mount");
    admitMount(root_, record, partition);
    std::optional<size_t> index = recordIndex(record, p);
    if (!index) {
        // A file system the bay did not make (a flashed image): it mounts, but its files
        // aren't simulated, so the volume starts empty. Stale records of the slot go.
        json& volumes = record["volumes"];
        // Runs from the back so that erasing an element doesn't shift those still to be looked at.
        for (size_t i = volumes.size(); i-- > 0;)
            if (volumes[i].value("partition", "") == partition) {
                // An outdated record may still have its folder in Volumes. It is taken out first,
                // or no record would name that folder any more; newVolume() then empties it.
                unmountVolume(root_, disk, volumes[i]);
                volumes.erase(i);
            }
        // The view doesn't carry the serial, so the file system is read once more. Without the
        // right serial in the new record, the next listing wouldn't match it and would show the
        // volume as unmounted.
        Fd raw = openRaw(root_, disk, O_RDONLY);
        std::optional<FoundFileSystem> found = detectFileSystem(raw.get(), p.offset);
        if (!found) throw BayError("Volume on " + partition + " failed to mount");
        volumes.push_back(newVolume(root_, disk, partition, p.offset / kSectorSize, found->fileSystem, found->serial,
                                    found->label));
        index = volumes.size() - 1;
    }
    // Taken after the list has its final length, since adding an element can move the others and
    // leave an earlier reference dangling.
    json& volume = record["volumes"][*index];
    mountVolume(root_, record, volume, nobrowse);
    return "Volume " + volume.value("name", "") + " on " + partition + " mounted";
}

// Marks the card as ejected but keeps its folder and raw file, until remove() or an insert under
// the same identifier clears them. There is no forced variant: a volume in use refuses the eject.
std::string Bay::eject(const std::string& disk) {
    Lock lock(root_, Lock::Mode::exclusive);
    json record = attachedRecord(root_, disk);
    if (store::faultOn(record, "ejectFails"))
        throw BayError("Disk /dev/" + disk + " couldn't be ejected: at least one volume could not be unmounted");
    if (std::optional<pid_t> holder = holderOfAnyVolume(root_, record))
        throw BayError("Disk /dev/" + disk + " couldn't be ejected: at least one volume could not be unmounted: "
                       "dissented by PID " + std::to_string(*holder));
    DiskView view = makeView(root_, record);
    unmountAll(root_, record);
    record["ejected"] = true;
    removeDeviceNodes(root_, disk);
    saveRecord(root_, record);
    // The partitions are announced before their disk, and only once the saved record says that the
    // card is gone.
    for (const PartitionView& p : view.partitions) store::appendEvent(root_, "disappeared", p.identifier);
    store::appendEvent(root_, "disappeared", disk);
    return "Disk /dev/" + disk + " ejected";
}

// Rebuilds a card with one partition and reports each step through the callback. The callback and
// the delays run with no lock held, so other commands can go in between; that is why each step
// reads the record again, and why ejecting or removing the card midway ends the erase with an
// error.
void Bay::erase(const std::string& disk, FileSystem fileSystem, const std::string& requestedName,
                const std::function<void(const std::string&)>& line) {
    std::string name = requestedName;
    // FAT32 volumes get their name in capitals: "Card" becomes "CARD" in the boot sector, the
    // record and the mount folder alike.
    if (fileSystem == FileSystem::fat32)
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    name = acceptedVolumeName(name);
    json record;
    {
        Lock lock(root_, Lock::Mode::shared);
        record = attachedRecord(root_, disk);
    }
    if (name.empty()) throw BayError("A volume name is required");
    std::string partition = disk + "s1";

    line("Started erase on " + disk);
    sleepMs(record);
    line("Unmounting disk");
    {
        Lock lock(root_, Lock::Mode::exclusive);
        record = attachedRecord(root_, disk);
        if (store::faultOn(record, "forceUnmountFails")) throw BayError("Error: -69888: Couldn't unmount disk");
        // The volumes are unmounted and saved before the tests for a locked or too small card, so
        // an erase refused by one of those leaves the card unmounted with its contents intact.
        unmountAll(root_, record);
        saveRecord(root_, record);
        if (!record.value("writable", true)) throw BayError("Error: -69877: Couldn't open device");
        // Refused before the map is touched: the raw device stays exactly as it was.
        if (record.value("size", uint64_t{0}) < kEraseMinimumSize)
            throw BayError("Error: -69519: The target disk is too small for this operation");
        if (store::faultOn(record, "eraseFails"))
            throw BayError("Error: -69825: Wiping volume data to prevent future accidental probing failed");
    }
    sleepMs(record);
    line("Creating the partition map");
    uint64_t size = record.value("size", uint64_t{0});
    // Capped at 32 bits, the width of a sector count in an MBR entry. The minimum size tested
    // above keeps the subtraction from wrapping below zero. A card of 64 MiB gives 131072 - 2048 =
    // 129024 sectors.
    uint64_t sectors = std::min<uint64_t>(size / kSectorSize - kEraseStartSector, 0xFFFFFFFFu);
    {
        Lock lock(root_, Lock::Mode::exclusive);
        record = attachedRecord(root_, disk);
        // The old partitions are needed for the events below and can't be listed once the map has
        // been cleared.
        DiskView before = makeView(root_, record);
        Fd raw = openRaw(root_, disk, O_RDWR);
        // Clears the old map and everything else in the gap, so it has to come before the new map
        // is written into the same range.
        clearRange(raw.get(), 0, kEraseStartSector * kSectorSize);
        clearRange(raw.get(), size > kMiB ? size - kMiB : 0, kMiB); // a backup GPT, if there was one
        writeMBR(raw.get(), size, kEraseStartSector, fileSystem == FileSystem::exfat ? kTypeExFAT : kTypeFAT32);
        // Removes the start of whatever file system lay at this offset, or the new partition would
        // show it until the boot sector is written. On the smallest card allowed, 2 MiB, this
        // range ends exactly at the end of the device.
        clearRange(raw.get(), kEraseStartSector * kSectorSize, kMiB);
        std::error_code ec;
        fs::remove_all(store::diskFolder(root_, disk) / "volumes", ec);
        fs::create_directories(store::diskFolder(root_, disk) / "volumes");
        record["volumes"] = json::array();
        saveRecord(root_, record);
        for (const PartitionView& p : before.partitions) store::appendEvent(root_, "disappeared", p.identifier);
        store::appendEvent(root_, "changed", disk);
    }
    sleepMs(record);
    line("Waiting for partitions to activate");
    {
        Lock lock(root_, Lock::Mode::exclusive);
        // The partition is announced while it still has no file system; the "changed" event after
        // formatting tells of the volume.
        store::appendEvent(root_, "appeared", partition);
    }
    sleepMs(record);
    line("Formatting " + partition + " as " + formatLabel(fileSystem) + " with name " + name);
    uint32_t serial = randomSerial();
    {
        Lock lock(root_, Lock::Mode::exclusive);
        record = attachedRecord(root_, disk);
        // "missing": the formatter never got to write a file system, so no volume appears.
        if (store::fault(record, "newVolume") != "missing") {
            Fd raw = openRaw(root_, disk, O_RDWR);
            writeBootSector(raw.get(), kEraseStartSector, sectors, fileSystem, serial, name);
            record["volumes"].push_back(newVolume(root_, disk, partition, kEraseStartSector, fileSystem, serial, name));
            saveRecord(root_, record);
            store::appendEvent(root_, "changed", partition);
        }
    }
    // Printed even when the "missing" outcome kept the file system from being written. The serial
    // shown is otherwise the one in the boot sector and the record.
    for (const std::string& detail : formatterLines(partition, fileSystem, kEraseStartSector, sectors, serial, name))
        line(detail);
    sleepMs(record);
    line("Mounting disk");
    {
        Lock lock(root_, Lock::Mode::exclusive);
        record = attachedRecord(root_, disk);
        const json& outcome = store::fault(record, "newVolume");
        // Without the switch the volume is mounted. With "unmounted" it exists but is left alone,
        // and with "missing" there is none to mount.
        if (outcome.is_null() || outcome == "mounted") {
            // The erase's own mount asks like any other: a live mount blocker keeps the
            // new volume unmounted, which is not a failure of the erase.
            try {
                // The lock was free since the formatting step, so the list is looked at again
                // before its first element is used.
                if (!record["volumes"].empty()) {
                    admitMount(root_, record, partition);
                    mountVolume(root_, record, record["volumes"][0], false);
                }
            } catch (const BayError&) {
                // Only a refusal to mount is absorbed here. Other errors, such as a failed rename,
                // still end the erase.
                log::caught("bay", "mounting the new volume of ", disk, " after the erase");
            }
            // mountVolume() has already saved after a success. This save matters when the mount
            // was allowed but then failed with a BayError: the lowered "mountRefusedAfter" count
            // would be lost otherwise.
            saveRecord(root_, record);
        }
    }
    sleepMs(record);
    line("Finished erase on " + disk);
}

} // namespace flintel::bay
