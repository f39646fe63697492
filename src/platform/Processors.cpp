#include "platform/Processors.h"

#include "base/Fd.h"
#include "base/Text.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace flintel::platform {

namespace fs = std::filesystem;

namespace {

// A small file the kernel writes; "" when it can't be read.
std::string kernelFile(const fs::path& path) {
    try {
        return readFile(path);
    } catch (const std::exception&) {
        return {}; // no such controller or group here: no limit to read
    }
}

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

// The folder of this process's own group in the mounted control-group hierarchy that
// holds the CPU controller, cgroup v2's or v1's; the mount point stops the walk upwards.
struct CpuGroup {
    fs::path folder;
    fs::path mountPoint;
    bool v2 = false;
};

std::optional<CpuGroup> cpuGroup() {
    // /proc/self/cgroup: "<id>:<controllers>:<path>"; v2's line is "0::<path>".
    std::optional<std::string> v1Path, v2Path;
    std::istringstream groups(kernelFile("/proc/self/cgroup"));
    for (std::string line; std::getline(groups, line);) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) v2Path = line.substr(second + 1);
        else if (listHolds(controllers, "cpu")) v1Path = line.substr(second + 1);
    }
    // /proc/self/mountinfo: "<id> <parent> <major:minor> <root> <mount point> <options>
    // [optional fields] - <type> <source> <super options>".
    std::istringstream mounts(kernelFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        const std::vector<std::string> fields = fieldsOf(line);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || fields.end() - dash < 4) continue;
        const std::string& type = dash[1];
        const bool v2 = type == "cgroup2" && v2Path && !v1Path;
        const bool v1 = type == "cgroup" && v1Path && listHolds(dash[3], "cpu");
        if (!v2 && !v1) continue;
        // The group's path is given from the hierarchy's root; the mount shows the
        // hierarchy from its own root down.
        const fs::path inside = fs::path(v2 ? *v2Path : *v1Path).lexically_relative(fields[3]);
        if (inside.empty() || *inside.begin() == "..") continue;
        const fs::path mountPoint = fs::path(fields[4]).lexically_normal();
        return CpuGroup{inside == "." ? mountPoint : (mountPoint / inside).lexically_normal(), mountPoint, v2};
    }
    return std::nullopt;
}

// The tightest quota of `group` and the groups above it, up to the mount point.
std::optional<unsigned> quotaProcessors(const CpuGroup& group) {
    std::optional<unsigned> tightest;
    for (fs::path folder = group.folder;; folder = folder.parent_path()) {
        std::optional<unsigned> here;
        if (group.v2) {
            here = processorsOfCpuMax(kernelFile(folder / "cpu.max"));
        } else {
            const std::optional<int64_t> quota = wholeNumber(kernelFile(folder / "cpu.cfs_quota_us"));
            const std::optional<int64_t> period = wholeNumber(kernelFile(folder / "cpu.cfs_period_us"));
            if (quota && period) here = processorsOfQuota(*quota, *period);
        }
        if (here) tightest = std::min(tightest.value_or(*here), *here);
        if (folder == group.mountPoint || !folder.has_relative_path() || folder == folder.parent_path()) break;
    }
    return tightest;
}

unsigned affinityProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(std::thread::hardware_concurrency(), 1u); // a machine of more than 1024 processors
}

} // namespace

std::optional<unsigned> processorsOfQuota(int64_t quota, int64_t period) {
    if (quota < 0 || period <= 0) return std::nullopt;
    const int64_t processors = std::max<int64_t>(quota / period + (quota % period != 0), 1);
    return static_cast<unsigned>(std::min<int64_t>(processors, UINT32_MAX));
}

std::optional<unsigned> processorsOfCpuMax(std::string_view cpuMax) {
    const size_t space = cpuMax.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::optional<int64_t> quota = wholeNumber(cpuMax.substr(0, space));
    const std::optional<int64_t> period = wholeNumber(cpuMax.substr(space + 1));
    if (!quota || !period) return std::nullopt; // "max": no limit
    return processorsOfQuota(*quota, *period);
}

unsigned usableProcessors() {
    const unsigned processors = affinityProcessors();
    const std::optional<CpuGroup> group = cpuGroup();
    const std::optional<unsigned> quota = group ? quotaProcessors(*group) : std::nullopt;
    return quota ? std::min(processors, *quota) : processors;
}

} // namespace flintel::platform
