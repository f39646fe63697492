/*
 * Keeps the card bay's records as files under one root folder: bay-wide state, a record and raw
 * file per disk, an event log and a lock file. Lookups turn a name, node path or descriptor into a
 * disk identifier and load that disk's record, answering absent when a file can't be read, while
 * the JSON helpers and the lock throw. A change reads the JSON under the exclusive lock, edits it
 * in memory and replaces the file. readRegistryID takes that lock itself, so its caller must not
 * hold it.
 */
#include "platform/BayStore.h"

#include "base/Error.h"
#include "base/Fd.h"
#include "base/Log.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flintel::platform::bay {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path statePath(const fs::path& root) { return root / "state.json"; }
fs::path lockPath(const fs::path& root) { return root / "lock"; }
fs::path eventsPath(const fs::path& root) { return root / "events"; }
fs::path disksFolder(const fs::path& root) { return root / "disks"; }
fs::path diskFolder(const fs::path& root, const std::string& disk) { return disksFolder(root) / disk; }
fs::path diskRecordPath(const fs::path& root, const std::string& disk) { return diskFolder(root, disk) / "disk.json"; }
fs::path rawPath(const fs::path& root, const std::string& disk) { return diskFolder(root, disk) / "raw"; }
fs::path authorizationsFolder(const fs::path& root) { return root / "authorizations"; }

Lock::Lock(const fs::path& root, Mode mode) {
    fd_ = ::open(lockPath(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw SystemError::fromErrno("Couldn't open the card bay's lock at " + root.string(), errno);
    int operation = mode == Mode::exclusive ? LOCK_EX : LOCK_SH;
    // A signal can interrupt the wait for the lock, hence the retry. Each Lock opens its own
    // descriptor, and flock treats those as rivals even within one process, so a thread that takes
    // a second exclusive Lock waits on itself for good.
    if (retryOnEintr([&] { return ::flock(fd_, operation); }) != 0) {
        // The destructor doesn't run when a constructor throws, so the descriptor is closed here,
        // and errno is saved first because close may overwrite it.
        int err = errno;
        ::close(fd_);
        throw SystemError::fromErrno("Couldn't lock the card bay", err);
    }
}

Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_); // closing the only descriptor releases the lock
}

json readJSON(const fs::path& path) { return json::parse(readFile(path)); }

void writeJSON(const fs::path& path, const json& value) {
    fs::path temporary = path;
    // The temporary sits in the target's folder, so the rename stays on one file system and
    // replaces the old file in one step. The process ID keeps two processes off the same
    // temporary.
    temporary += ".tmp" + std::to_string(::getpid());
    writeFile(temporary, value.dump(2) + "\n");
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        throw SystemError::fromErrno("Couldn't write " + path.string(), err);
    }
}

// "/dev/rdisk4s1" becomes "disk4s1"; the digits end at index 5, "s1" passes as a partition, and
// the result is "disk4". The "r" is dropped only after a slash, so a bare "rdisk4" is absent, as
// are "disk4s" and "disk4s1s2".
std::optional<std::string> wholeDiskOf(std::string_view name) {
    // Device paths: keep the last component and drop the raw device's "r".
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
        name = name.substr(slash + 1);
        if (name.starts_with("rdisk")) name.remove_prefix(1);
    }
    if (!name.starts_with("disk")) return std::nullopt;
    size_t end = 4;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
    if (end == 4) return std::nullopt;
    std::string_view rest = name.substr(end);
    if (!rest.empty()) {
        // Partitions: "s" and a number.
        if (rest.size() < 2 || rest[0] != 's') return std::nullopt;
        for (char c : rest.substr(1))
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return std::string(name.substr(0, end));
}

std::optional<json> attachedDisk(const fs::path& root, const std::string& disk) {
    try {
        json record = readJSON(diskRecordPath(root, disk));
        // A record without "ejected" counts as attached. A value that isn't a boolean makes
        // value() throw, which the catch below turns into absent.
        if (!record.is_object() || record.value("ejected", false)) return std::nullopt;
        return record;
    } catch (const std::exception&) {
        log::caught("platform", "reading the bay's record of ", disk);
        return std::nullopt;
    }
}

std::optional<json> cardOfDeviceNode(const fs::path& root, const std::string& path) {
    // Normalizing is textual and follows no symbolic links. A partition's node passes too and
    // yields its whole disk's record.
    fs::path node = fs::path(path).lexically_normal();
    if (node.parent_path() != (root / "dev").lexically_normal()) return std::nullopt;
    std::optional<std::string> disk = wholeDiskOf(node.string());
    if (!disk) return std::nullopt;
    return attachedDisk(root, *disk);
}

std::optional<std::string> diskOfDescriptor(const fs::path& root, int fd) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return std::nullopt;
    std::error_code ec;
    // An error while listing ends the loop and the answer is absent; a disk without a raw file is
    // only skipped. Ejected disks still match, so callers that care must check attachedDisk as
    // well.
    for (fs::directory_iterator it(disksFolder(root), ec), end; !ec && it != end; it.increment(ec)) {
        struct stat raw {};
        if (::stat((it->path() / "raw").c_str(), &raw) != 0) continue;
        if (sameFile(raw, opened)) return it->path().filename().string();
    }
    return std::nullopt;
}

const json& fault(const json& record, const std::string& name) {
    // Static, so the reference returned for an unset switch stays valid. Any other result points
    // into `record`, which must outlive it.
    static const json none;
    auto faults = record.find("faults");
    if (faults == record.end() || !faults->is_object()) return none;
    auto value = faults->find(name);
    return value == faults->end() ? none : *value;
}

bool faultOn(const json& record, const std::string& name) {
    const json& value = fault(record, name);
    return value.is_boolean() && value.get<bool>();
}

json bayFault(const fs::path& root, const std::string& name) {
    try {
        // The parsed state is a temporary, but the result is copied out of it before it is
        // destroyed.
        return fault(readJSON(statePath(root)), name);
    } catch (const std::exception&) {
        log::caught("platform", "reading the bay's fault switch ", name);
        return nullptr;
    }
}

// With no counter stored yet, this returns 0x100000400 and leaves 0x100000420 for the next caller.
uint64_t takeRegistryID(json& state) {
    uint64_t id = state.value("nextRegistryID", kFirstRegistryID);
    // A medium brings a handful of registry entries with it, so the numbers of two
    // media attached one after the other are some way apart.
    state["nextRegistryID"] = id + 0x20;
    return id;
}

void appendEvent(const fs::path& root, std::string_view kind, std::string_view bsdName) {
    std::string line = std::string(kind) + " " + std::string(bsdName) + "\n";
    Fd fd(::open(eventsPath(root).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return;
    // One write per line, so a reader never sees half of one.
    [[maybe_unused]] ssize_t written = ::write(fd.get(), line.data(), line.size());
}

std::optional<uint64_t> readRegistryID(const fs::path& root, const std::string& bsdName) {
    std::optional<std::string> disk = wholeDiskOf(bsdName);
    if (!disk) return std::nullopt;
    try {
        json state = readJSON(statePath(root));
        // System disks are answered from the state alone and never swapped. A missing
        // "systemDisks" becomes null in this in-memory copy, where find() gives end().
        if (auto system = state["systemDisks"].find(*disk); system != state["systemDisks"].end())
            return system->at("registryID").get<uint64_t>();

        std::optional<json> record = attachedDisk(root, *disk);
        if (!record) return std::nullopt;
        if (fault(*record, "swapAfterReads").is_null()) return record->at("registryID").get<uint64_t>();

        // The medium is about to be swapped: count this read under the lock, and once the
        // reads the switch allows are used up, attach a new medium (a new ID) in its place.
        Lock lock(root, Lock::Mode::exclusive);
        // Both files are read again because another process may have swapped or ejected the medium
        // before the lock was obtained.
        state = readJSON(statePath(root));
        record = attachedDisk(root, *disk);
        if (!record) return std::nullopt;
        json& remaining = (*record)["faults"]["swapAfterReads"];
        // Null here means the switch went away in the meantime; returning now keeps the null that
        // operator[] inserted out of the file.
        if (remaining.is_null()) return record->at("registryID").get<uint64_t>();
        int64_t reads = remaining.is_number_integer() ? remaining.get<int64_t>() : 0;
        // With the switch at 2, two reads store 1 and then 0 and return the old ID; the third
        // finds 0, removes the switch and returns a new ID. A value that isn't an integer counts
        // as 0.
        if (reads > 0) {
            remaining = reads - 1;
        } else {
            (*record)["faults"].erase("swapAfterReads");
            (*record)["registryID"] = takeRegistryID(state);
            // The counter is saved before the record, so a failure in between skips an ID instead
            // of handing it out twice.
            writeJSON(statePath(root), state);
            appendEvent(root, "changed", *disk);
        }
        writeJSON(diskRecordPath(root, *disk), *record);
        return record->at("registryID").get<uint64_t>();
    } catch (const std::exception&) {
        log::caught("platform", "reading the registry ID of ", bsdName);
        return std::nullopt;
    }
}

} // namespace flintel::platform::bay
