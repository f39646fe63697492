#pragma once
// How much memory this process may take: the machine's, less when its control group
// is limited (a container's memory limit, a service's). Memory budgets are sized by
// this, so a process limited to 512 MiB on a 64 GiB machine doesn't plan for 64 GiB
// and get killed for it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace flintel::platform {

struct ControlGroup;

/// The limit held by the contents of a cgroup v2 "memory.max" or v1
/// "memory.limit_in_bytes" file: a whole number of bytes in decimal digits (leading
/// zeros allowed, no sign) that fits in int64_t, then nothing but white space; or "max"
/// for none. Absent for no limit and for anything else.
std::optional<uint64_t> memoryLimitOf(std::string_view text);

/// The tightest memory limit of `group` and the groups above it (the v2 or v1 file as
/// the group's hierarchy names it); absent when none of them has one. Never throws.
std::optional<uint64_t> groupMemoryLimit(const ControlGroup& group);

/// The machine's physical memory, or this process's control group's limit where that
/// is tighter; 0 when neither can be read. Never throws.
uint64_t usableMemory();

/// The same for `group` (none: the machine's memory alone).
uint64_t usableMemory(const std::optional<ControlGroup>& group);

} // namespace flintel::platform
