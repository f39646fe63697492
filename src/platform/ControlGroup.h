#pragma once
// This process's control group: the folder whose files hold the limits a container or
// a service manager puts on it (CPU time, memory), in cgroup v2's single hierarchy or
// in the v1 hierarchy of one controller. A limit of any group above it holds too, so
// limits are read from the group and every group up to the hierarchy's mount point.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintel::platform {

struct ControlGroup {
    /// The group's own folder.
    std::filesystem::path folder;
    /// Where its hierarchy is mounted; the walk upwards stops there.
    std::filesystem::path mountPoint;
    /// cgroup v2's hierarchy (its files are named as v2 names them).
    bool v2 = false;
};

/// This process's group in the mounted hierarchy that holds `controller` ("cpu",
/// "memory"): the v1 hierarchy of that controller when there is one, else cgroup v2's.
/// Absent when neither is mounted here or the group lies outside the mount. Never throws.
std::optional<ControlGroup> ownControlGroup(std::string_view controller);

/// The same, read from `cgroups` and `mounts`, texts as the kernel writes
/// /proc/self/cgroup and /proc/self/mountinfo. A mount point the kernel never writes
/// (relative, ending in "/", with "." or ".." in it) holds no group, nor does a group
/// path with "..", as the kernel writes one that lies outside this process's view.
/// The group's folder is then always at or under its mount point. Never throws.
std::optional<ControlGroup> ownControlGroup(std::string_view controller, std::string_view cgroups,
                                            std::string_view mounts);

/// The folders of `group` and of each group above it, its own first, up to and with
/// its hierarchy's mount point.
std::vector<std::filesystem::path> foldersUpwards(const ControlGroup& group);

/// The contents of a small file the kernel writes; "" when it can't be read (no such
/// controller or group here). Never throws.
std::string kernelFile(const std::filesystem::path& file);

} // namespace flintel::platform
