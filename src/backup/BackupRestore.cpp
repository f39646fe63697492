#include "backup/BackupRestore.h"

#include "base/Fd.h"
#include "disk/CardCleaning.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace flintel::CardBackup {

namespace {

/// What the card has at a planned target.
struct TargetState {
    bool exists = false;
    bool isFolder = false;
};

TargetState targetState(const fs::path& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return {};
    // A link counts as something in the way, whatever it leads to.
    if (S_ISLNK(st.st_mode)) return {true, false};
    return {true, S_ISDIR(st.st_mode)};
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool isRealFolder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// `path` with its symbolic links resolved as far as it exists.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    if (ec) return path.lexically_normal();
    return out;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

/// Opens the card's volumes before the restore plans: the copy writes below these
/// descriptors only. A volume that isn't there is a card that changed; one that is there
/// but is no card volume (a link to a folder elsewhere) is refused as such.
std::vector<OpenVolume> openVolumes(const std::vector<std::string>& volumes) {
    for (const std::string& volume : volumes) {
        struct stat st {};
        if (::lstat(volume.c_str(), &st) != 0) throw Failure::cardChanged({});
    }
    return openCardVolumes(volumes, [](const std::string&) { return Failure::cardChanged({}); });
}

/// Throws Failure::cardChanged with `copied` unless every volume is still there.
void requireVolumesStillThere(const std::vector<OpenVolume>& volumes, const CopyCounts& copied) {
    for (const OpenVolume& volume : volumes)
        if (!volume.stillThere()) throw Failure::cardChanged(copied);
}

/// A planned item and whether its target folder is still to be made.
struct Planned {
    const Item* item;
    bool newFolder;
};

} // namespace

int64_t cardSpaceNeeded(const std::vector<int64_t>& fileSizes, int64_t newFolders, int64_t blockSize) {
    const int64_t b = blockSize < 2 ? 1 : blockSize;
    int64_t needed = newFolders * (2 * b + 512);
    for (int64_t size : fileSizes) {
        const int64_t blocks = size / b + (size % b != 0 ? 1 : 0);
        needed += blocks * b + b + 512;
    }
    return needed;
}

RestoreReport restore(const fs::path& backup, const std::vector<std::string>& volumes,
                      const ProgressCallback& progress, std::stop_token stop,
                      const std::function<void()>& proveCard) {
    // 1. Plan, before anything is written.
    if (volumes.empty()) throw Failure::noMatch();
    const std::vector<OpenVolume> open = openVolumes(volumes);
    // Another card may have been pushed in under the same names since the caller proved
    // it: what was opened is the card's only if the card is still there now.
    if (proveCard) proveCard();
    std::vector<Item> items;
    if (volumes.size() == 1) {
        topLevelItems(backup, std::nullopt, fs::path(open.front().path), items, stop);
    } else {
        bool matched = false;
        for (const OpenVolume& volume : open) {
            const fs::path source = backup / volumeFolderName(volume.path);
            if (!isRealFolder(source)) continue;
            matched = true;
            topLevelItems(source, std::nullopt, fs::path(volume.path), items, stop);
        }
        if (!matched) throw Failure::noMatch();
    }

    // 2. Leave alone whatever the card already has.
    RestoreReport report;
    std::vector<std::string> blocking;
    std::vector<Planned> plan;
    for (const Item& item : items) {
        const TargetState state = targetState(item.target);
        const std::string path = item.target.string();
        bool blocked = false;
        for (const std::string& prefix : blocking)
            if (startsWith(path, prefix)) {
                blocked = true;
                break;
            }
        if (item.isFolder()) {
            if (state.exists && !state.isFolder) {
                // A file where the backup has a folder: nothing goes beneath it.
                blocking.push_back(path + "/");
            } else if (!blocked) {
                plan.push_back({&item, !state.exists});
            }
        } else if (state.exists || blocked) {
            report.kept += 1;
        } else {
            plan.push_back({&item, false});
        }
    }

    // 3. Nothing new to copy: nothing is created on the card.
    int64_t total = 0;
    bool anyFile = false;
    for (const Planned& planned : plan)
        if (!planned.item->isFolder()) {
            anyFile = true;
            total += *planned.item->size;
        }
    if (!anyFile) return report;

    // 4. Each volume that can be measured must hold what lands on it. A volume that left
    //    while the backup was read is measured no more: it ends the restore here.
    requireVolumesStillThere(open, {});
    for (const OpenVolume& volume : open) {
        struct statfs fsStats {};
        if (::fstatfs(volume.folder.get(), &fsStats) != 0) continue;
        // The fundamental block size; file systems that don't give it use the I/O size.
        const int64_t blockSize = fsStats.f_frsize > 0 ? static_cast<int64_t>(fsStats.f_frsize)
                                                       : static_cast<int64_t>(fsStats.f_bsize);
        struct statvfs vfsStats {};
        if (::fstatvfs(volume.folder.get(), &vfsStats) != 0) continue;
        const uint64_t unit = vfsStats.f_frsize ? vfsStats.f_frsize : vfsStats.f_bsize;
        const int64_t capacity = static_cast<int64_t>(static_cast<uint64_t>(vfsStats.f_bavail) * unit);

        const std::string prefix = volume.path + "/";
        std::vector<int64_t> sizes;
        int64_t newFolders = 0;
        for (const Planned& planned : plan) {
            if (!startsWith(planned.item->target.string(), prefix)) continue;
            if (planned.item->isFolder()) {
                if (planned.newFolder) newFolders += 1;
            } else {
                sizes.push_back(*planned.item->size);
            }
        }
        const int64_t needed = cardSpaceNeeded(sizes, newFolders, blockSize);
        if (capacity < needed) throw Failure::cardFull(needed, capacity);
    }

    // 5. Copy. What was copied before a failure or a stop stays on the card. A volume
    //    that leaves during the copy makes it a changed card, whatever failed with it.
    std::vector<Item> copyList;
    copyList.reserve(plan.size());
    for (const Planned& planned : plan) copyList.push_back(*planned.item);
    CopyCounts copied;
    CopyOptions options{.targetRoots = {}, .sourceRoots = {}, .copied = &copied};
    for (const OpenVolume& volume : open) options.targetRoots.emplace_back(volume.path, volume.folder.get());
    try {
        copyAll(copyList, total, progress, stop, options);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        requireVolumesStillThere(open, copied);
        throw;
    }
    requireVolumesStillThere(open, copied);
    report.files = copied.files;
    report.bytes = copied.bytes;
    return report;
}

bool isBackupFolder(const fs::path& picked, const fs::path& root, const std::vector<std::string>& volumes) {
    const fs::path folder(withoutTrailingSlashes(resolved(picked).string()));
    // A backup still being copied, or one a killed backup left, is no backup.
    if (isPartialFolderName(folder.filename().string())) return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (withoutTrailingSlashes(folder.parent_path().string()) != withoutTrailingSlashes(resolved(root).string()))
        return false;
    const std::string path = withoutTrailingSlashes(folder.string());
    for (const std::string& volume : volumes) {
        const std::string volumePath = withoutTrailingSlashes(volume);
        if (path == volumePath || startsWith(path, volumePath + "/")) return false;
    }
    return true;
}

} // namespace flintel::CardBackup
