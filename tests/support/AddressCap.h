#pragma once
// Caps this process's address space a little above what it maps now, so a test can
// show that some work stays within a memory budget: past the cap, allocation fails
// with std::bad_alloc instead of the machine running short. Meant for a forked child
// (a death test's), since the cap can't be lifted again.
#include <cstddef>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace flintel::test {

/// Lets the process map at most `extra` bytes beyond what it maps now. False when
/// the current mapping can't be read or the limit can't be set.
inline bool capAddressSpace(size_t extra) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    if (pages <= 0) return false;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + extra;
    const rlimit space{limit, limit};
    return ::setrlimit(RLIMIT_AS, &space) == 0;
}

} // namespace flintel::test
