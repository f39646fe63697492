#include "platform/ControlGroup.h"

#include "base/Fd.h"

#include <algorithm>
#include <exception>
#include <sstream>

namespace flintel::platform {

namespace fs = std::filesystem;

namespace {

// Whether the comma-separated `list` holds `item`.
bool listHolds(std::string_view list, std::string_view item) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (list.substr(0, comma) == item) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

// Whether `path` is absolute and written as the kernel writes paths: no "." or ".."
// in it, no empty name (a doubled "/"), and no "/" at its end but for "/" itself.
bool isPlainAbsolute(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path == "/") return true;
    for (std::string_view rest = path.substr(1);;) {
        const size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (name.empty() || name == "." || name == "..") return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

} // namespace

std::string kernelFile(const fs::path& file) {
    try {
        return readFile(file);
    } catch (const std::exception&) {
        return {}; // no such controller or group here: no limit to read
    }
}

std::optional<ControlGroup> ownControlGroup(std::string_view controller) {
    try {
        return ownControlGroup(controller, kernelFile("/proc/self/cgroup"), kernelFile("/proc/self/mountinfo"));
    } catch (const std::exception&) {
        return std::nullopt; // no memory for the texts: no group to read limits from
    }
}

std::optional<ControlGroup> ownControlGroup(std::string_view controller, std::string_view cgroups,
                                            std::string_view mounts) {
    // /proc/self/cgroup: "<id>:<controllers>:<path>"; v2's line is "0::<path>".
    std::optional<std::string> v1Path, v2Path;
    std::istringstream groups{std::string(cgroups)};
    for (std::string line; std::getline(groups, line);) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) v2Path = line.substr(second + 1);
        else if (listHolds(controllers, controller)) v1Path = line.substr(second + 1);
    }
    // /proc/self/mountinfo: "<id> <parent> <major:minor> <root> <mount point> <options>
    // [optional fields] - <type> <source> <super options>".
    std::istringstream lines{std::string(mounts)};
    for (std::string line; std::getline(lines, line);) {
        // The separator follows the six fields before the optional ones; a "-" among
        // those six is not it.
        const std::vector<std::string> fields = fieldsOf(line);
        const auto dash = fields.size() < 6 ? fields.end() : std::find(fields.begin() + 6, fields.end(), "-");
        if (fields.end() - dash < 4) continue;
        const std::string& type = dash[1];
        const bool v2 = type == "cgroup2" && v2Path && !v1Path;
        const bool v1 = type == "cgroup" && v1Path && listHolds(dash[3], controller);
        if (!v2 && !v1) continue;
        // Limits are read from the mount point upwards to it, so it must be the one
        // place the kernel names: a relative one would be read from the working
        // folder, and one ending in "/" would let the walk upwards pass it.
        const std::string& point = fields[4];
        if (!isPlainAbsolute(point)) continue;
        // The group's path is given from the hierarchy's root; the mount shows the
        // hierarchy from its own root down.
        const fs::path group(v2 ? *v2Path : *v1Path);
        if (!isPlainAbsolute(group.string()) || !isPlainAbsolute(fields[3])) continue;
        const fs::path inside = group.lexically_relative(fields[3]);
        if (inside.empty() || *inside.begin() == "..") continue; // outside what is mounted
        const fs::path mountPoint(point);
        return ControlGroup{inside == "." ? mountPoint : mountPoint / inside, mountPoint, v2};
    }
    return std::nullopt;
}

std::vector<fs::path> foldersUpwards(const ControlGroup& group) {
    std::vector<fs::path> folders;
    for (fs::path folder = group.folder;; folder = folder.parent_path()) {
        folders.push_back(folder);
        if (folder == group.mountPoint || !folder.has_relative_path() || folder == folder.parent_path()) break;
    }
    return folders;
}

} // namespace flintel::platform
