/*
 * Takes the smaller of two bounds: the processors in the affinity mask and the CPU quota of the
 * control groups. Quotas are gathered from the group upwards, and the v1 and v2 formats both end
 * in processorsOfQuota(), which turns time into a processor count. An absent value means no limit,
 * so text that can't be parsed leaves the other bound standing.
 */
#include "platform/Processors.h"

#include "base/Text.h"
#include "platform/ControlGroup.h"

#include <algorithm>
#include <filesystem>
#include <sched.h>
#include <string>
#include <thread>

namespace flintel::platform {

namespace fs = std::filesystem;

namespace {

unsigned affinityProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
    return std::max(std::thread::hardware_concurrency(), 1u); // a machine of more than 1024 processors
}

} // namespace

std::optional<unsigned> groupProcessorQuota(const ControlGroup& group) {
    std::optional<unsigned> tightest;
    for (const fs::path& folder : foldersUpwards(group)) {
        std::optional<unsigned> here;
        if (group.v2) {
            here = processorsOfCpuMax(kernelFile(folder / "cpu.max"));
        } else {
            const std::optional<int64_t> quota = wholeNumber(kernelFile(folder / "cpu.cfs_quota_us"));
            const std::optional<int64_t> period = wholeNumber(kernelFile(folder / "cpu.cfs_period_us"));
            if (quota && period) here = processorsOfQuota(*quota, *period);
        }
        // The first limit found stands in for the absent one; limits of 4, none and 2 leave 2.
        if (here) tightest = std::min(tightest.value_or(*here), *here);
    }
    return tightest;
}

std::optional<unsigned> processorsOfQuota(int64_t quota, int64_t period) {
    if (quota < 0 || period <= 0) return std::nullopt;
    // Rounds up without adding to the quota, which could overflow: 250000 over 100000 gives 2 + 1
    // = 3, and a quota of 0 is raised to 1.
    const int64_t processors = std::max<int64_t>(quota / period + (quota % period != 0), 1);
    // Capped before narrowing, or 4294967296 would wrap to 0.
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

unsigned usableProcessors() { return usableProcessors(ownControlGroup("cpu")); }

unsigned usableProcessors(const std::optional<ControlGroup>& group) {
    const unsigned processors = affinityProcessors();
    const std::optional<unsigned> quota = group ? groupProcessorQuota(*group) : std::nullopt;
    return quota ? std::min(processors, *quota) : processors;
}

} // namespace flintel::platform
