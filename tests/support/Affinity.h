#pragma once
// Runs a piece of a test on a thread of its own whose affinity mask lets it use only
// some of the processors this process may use, as `taskset` would pin a program.
#include <gtest/gtest.h>

#include <algorithm>
#include <sched.h>
#include <thread>

namespace flintel::test {

/// The processors the calling thread may run on.
inline unsigned affinityCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

/// Calls `body` on a new thread pinned to the first `count` processors of this thread's
/// mask (all of them when it has fewer), and waits for it. Fails the test when the
/// mask can't be read or set.
template <typename Body>
void onProcessors(unsigned count, Body&& body) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < static_cast<int>(count); ++cpu)
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    bool set = false;
    std::thread([&] {
        set = ::sched_setaffinity(0, sizeof pinned, &pinned) == 0;
        if (set) body();
    }).join();
    EXPECT_TRUE(set) << "couldn't narrow the thread's affinity";
}

} // namespace flintel::test
