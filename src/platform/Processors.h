#pragma once
// How many processors this process may keep busy at once: the ones its affinity mask
// lets it run on, fewer when its control group's CPU quota gives it less time than
// that (a container's limit, a service's CPU share). Thread counts and the memory that
// follows them are sized by this, as `xz -T0` sizes its own, so a program pinned to
// three of eight cores doesn't plan for eight.
#include <cstdint>
#include <optional>
#include <string_view>

namespace flintel::platform {

/// The processors a CPU quota of `quota` microseconds per `period` amounts to, rounded
/// up (never below 1). Absent when there is no limit (a negative quota, as cgroup v1
/// writes "-1") or the period is not positive.
std::optional<unsigned> processorsOfQuota(int64_t quota, int64_t period);

/// The same for the contents of a cgroup v2 "cpu.max" file: "<quota> <period>", or
/// "max <period>" for no limit. Absent for no limit and for anything else.
std::optional<unsigned> processorsOfCpuMax(std::string_view cpuMax);

struct ControlGroup;

/// The tightest CPU quota of `group` and the groups above it (the v2 or v1 files as the
/// group's hierarchy names them), in processors; absent when none of them has one.
std::optional<unsigned> groupProcessorQuota(const ControlGroup& group);

/// The processors the calling thread may run on (its affinity mask; the machine's count
/// where that can't be read), capped by the tightest CPU quota of this process's control
/// group and the groups above it. At least 1. Never throws.
unsigned usableProcessors();

/// The same for `group` (none: the affinity mask alone).
unsigned usableProcessors(const std::optional<ControlGroup>& group);

} // namespace flintel::platform
