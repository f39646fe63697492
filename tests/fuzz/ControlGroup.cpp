// Finding this process's control group in the texts of /proc/self/cgroup and
// /proc/self/mountinfo (the input: a byte choosing the controller, then the two texts
// with a NUL between them). Whatever the texts, the limits are read only at or under
// the mount point of a cgroup mount the texts name.
#include "fuzz/FuzzSupport.h"
#include "platform/ControlGroup.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Whether `folder` is `mount` or lies below it, name by name.
bool atOrUnder(const fs::path& folder, const fs::path& mount) {
    auto inFolder = folder.begin();
    for (auto inMount = mount.begin(); inMount != mount.end(); ++inMount, ++inFolder)
        if (inFolder == folder.end() || *inFolder != *inMount) return false;
    for (; inFolder != folder.end(); ++inFolder)
        if (*inFolder == ".." || *inFolder == "." || inFolder->empty()) return false;
    return true;
}

// Whether a line of `mounts` is a cgroup mount at `mount`: its fifth field, and the
// type after the "-" that ends the optional fields (which follow the first six).
bool mountedAt(const std::string& mounts, const fs::path& mount) {
    std::istringstream lines(mounts);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string field; in >> field;) fields.push_back(field);
        if (fields.size() < 7 || fields[4] != mount.string()) continue;
        for (size_t i = 6; i + 1 < fields.size(); ++i)
            if (fields[i] == "-") {
                if (fields[i + 1] == "cgroup" || fields[i + 1] == "cgroup2") return true;
                break;
            }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    if (size == 0) return 0;
    const std::string_view controller = data[0] % 2 ? "cpu" : "memory";
    const std::string_view rest = fuzz::text(data + 1, size - 1);
    const size_t nul = rest.find('\0');
    const std::string_view groups = rest.substr(0, nul);
    const std::string mounts(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));
    const auto group = platform::ownControlGroup(controller, groups, mounts);
    if (!group) return 0;
    fuzz::require(group->mountPoint.is_absolute(), "the mount point is absolute");
    fuzz::require(mountedAt(mounts, group->mountPoint), "the mount point is a cgroup mount of the texts");
    const std::vector<fs::path> folders = platform::foldersUpwards(*group);
    fuzz::require(!folders.empty() && folders.front() == group->folder && folders.back() == group->mountPoint,
                  "the walk goes from the group's folder to the mount point");
    for (const fs::path& folder : folders)
        fuzz::require(atOrUnder(folder, group->mountPoint), "every folder read is at or under the mount point");
    return 0;
}
