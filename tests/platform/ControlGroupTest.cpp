// Finding this process's control group from the texts of /proc/self/cgroup and
// /proc/self/mountinfo, in the shapes machines and containers give them.
#include "platform/ControlGroup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace flintel::platform {
namespace FLINTEL_TEST_FILE {

// Mounts every machine has, which hold no control group.
constexpr const char* kSystemMounts =
    "22 27 0:20 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
    "23 27 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:13 - proc proc rw\n";

// cgroup v2 alone, as systemd mounts it.
constexpr const char* kV2Mount =
    "26 22 0:23 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";

// The v1 hierarchies beside a v2 one, one of them for two controllers at once.
constexpr const char* kV1Mounts =
    "25 22 0:22 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:8 - tmpfs tmpfs ro,mode=755\n"
    "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"
    "29 25 0:26 / /sys/fs/cgroup/cpuset rw,nosuid,nodev,noexec,relatime shared:12 - cgroup cgroup rw,cpuset\n"
    "30 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:13 - cgroup cgroup rw,cpu,cpuacct\n"
    "33 25 0:30 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:16 - cgroup cgroup rw,memory\n";
// Each line reads id, controllers, path, and the v2 line has id 0 with no controller. The paths
// differ on purpose: memory sits in the session's scope, cpu in /user.slice and cpuset at the
// root, so a lookup that takes the wrong line gives a different folder. Asking for "cpu" has to
// match one whole name in "cpu,cpuacct" and pass over "cpuset", which comes first.
constexpr const char* kV1Groups =
    "12:memory:/user.slice/user-1000.slice/session-3.scope\n"
    "5:cpuset:/\n"
    "4:cpu,cpuacct:/user.slice\n"
    "1:name=systemd:/user.slice/user-1000.slice/session-3.scope\n"
    "0::/user.slice/user-1000.slice/session-3.scope\n";

// A ControlGroup with its paths as text. Comparing std::filesystem::path values goes element by
// element and would let a doubled slash pass, while strings must match exactly.
struct Found {
    // The mount point plus whatever part of the group's path lies below the mount's root: root
    // /system.slice/docker-4f1c2e.scope and group /system.slice/docker-4f1c2e.scope/app give
    // /sys/fs/cgroup/app.
    std::string folder;
    std::string mountPoint;
    bool v2 = false;
};

// An absent group stays absent, so "no group" is a result the cases can expect like any other.
std::optional<Found> found(const std::optional<ControlGroup>& group) {
    if (!group) return std::nullopt;
    return Found{group->folder.string(), group->mountPoint.string(), group->v2};
}

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this function, so the
// caller's loop still runs the remaining cases.
void expectFound(const std::optional<Found>& actual, const std::optional<Found>& expected, const std::string& what) {
    ASSERT_EQ(actual.has_value(), expected.has_value())
        << what << ": " << (actual ? actual->folder : std::string("no group"));
    // Presence is already known to be equal, so an empty expected value means actual is empty too
    // and must not be dereferenced below.
    if (!expected) return;
    EXPECT_EQ(actual->folder, expected->folder) << what;
    EXPECT_EQ(actual->mountPoint, expected->mountPoint) << what;
    EXPECT_EQ(actual->v2, expected->v2) << what;
}

TEST(ControlGroup, TheGroupIsFoundInTheHierarchyMountedForItsController) {
    const std::string v2 = std::string(kSystemMounts) + kV2Mount;
    // Holds a cgroup2 mount as well, at /sys/fs/cgroup/unified, so the v1 cases also show that a
    // controller with its own hierarchy is not looked up in the v2 one.
    const std::string v1 = std::string(kSystemMounts) + kV1Mounts;
    const struct {
        const char* what;
        // Decides the outcome only where the group text has a line for it; a lone "0::" line
        // serves memory and cpu alike.
        const char* controller;
        std::string groups;
        // In each line the fourth field is the mount's root within the hierarchy and the fifth is
        // the mount point; the file system type follows the lone "-".
        std::string mounts;
        // Empty where no group may be reported. That includes a v1 line for memory whose hierarchy
        // isn't mounted: the mounted v2 hierarchy is no substitute, even with a "0::" line
        // present.
        std::optional<Found> group;
    } cases[] = {
        {"v2 alone", "memory", "0::/user.slice/user-1000.slice/session-3.scope\n", v2,
         Found{"/sys/fs/cgroup/user.slice/user-1000.slice/session-3.scope", "/sys/fs/cgroup", true}},
        {"v2 alone, cpu", "cpu", "0::/system.slice/flintel.service\n", v2,
         Found{"/sys/fs/cgroup/system.slice/flintel.service", "/sys/fs/cgroup", true}},
        {"v2's root group", "memory", "0::/\n", v2, Found{"/sys/fs/cgroup", "/sys/fs/cgroup", true}},
        {"v1 memory beside v2", "memory", kV1Groups, v1,
         Found{"/sys/fs/cgroup/memory/user.slice/user-1000.slice/session-3.scope", "/sys/fs/cgroup/memory", false}},
        {"v1 with combined controllers", "cpu", kV1Groups, v1,
         Found{"/sys/fs/cgroup/cpu,cpuacct/user.slice", "/sys/fs/cgroup/cpu,cpuacct", false}},
        {"a v1 container: the mount's root is the container's group", "memory",
         "11:memory:/docker/4f1c2e\n0::/\n",
         std::string(kSystemMounts) +
             "640 636 0:30 /docker/4f1c2e /sys/fs/cgroup/memory ro,nosuid,nodev,noexec,relatime master:16 - "
             "cgroup cgroup rw,memory\n",
         Found{"/sys/fs/cgroup/memory", "/sys/fs/cgroup/memory", false}},
        {"a v2 container, its process in a group below the mount's root", "cpu",
         "0::/system.slice/docker-4f1c2e.scope/app\n",
         std::string(kSystemMounts) +
             "640 636 0:23 /system.slice/docker-4f1c2e.scope /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - "
             "cgroup2 cgroup2 rw,nsdelegate\n",
         Found{"/sys/fs/cgroup/app", "/sys/fs/cgroup", true}},
        {"a group outside the mount", "memory", "0::/system.slice/other.service\n",
         std::string(kSystemMounts) +
             "640 636 0:23 /system.slice/docker-4f1c2e.scope /sys/fs/cgroup ro,relatime - cgroup2 cgroup2 rw\n",
         std::nullopt},
        {"a group above the mount's root", "memory", "0::/system.slice\n",
         std::string(kSystemMounts) +
             "640 636 0:23 /system.slice/docker-4f1c2e.scope /sys/fs/cgroup ro,relatime - cgroup2 cgroup2 rw\n",
         std::nullopt},
        {"nothing mounted", "memory", "0::/user.slice\n", kSystemMounts, std::nullopt},
        {"no texts", "memory", "", "", std::nullopt},
        {"v1 for the controller, its hierarchy not mounted", "memory", "4:memory:/user.slice\n0::/user.slice\n", v2,
         std::nullopt},
        // Shapes the kernel never writes: the limits would be read elsewhere than
        // under the hierarchy.
        {"a relative mount point", "memory", "0::/\n", "26 22 0:23 / . rw - cgroup2 cgroup2 rw\n", std::nullopt},
        {"a mount point ending in /", "memory", "0::/user.slice\n",
         "26 22 0:23 / /sys/fs/cgroup/ rw - cgroup2 cgroup2 rw\n", std::nullopt},
        {"a mount point with ..", "memory", "0::/\n", "26 22 0:23 / /sys/fs/cgroup/.. rw - cgroup2 cgroup2 rw\n",
         std::nullopt},
        {"a separator before the mount point", "memory", "0::/\n", "26 - cgroup2 cgroup2 /sys/fs/cgroup\n",
         std::nullopt},
        {"a group path leaving the hierarchy", "memory", "0::/../../etc\n", v2, std::nullopt},
    };
    // Both texts are passed in, so the result doesn't depend on the control groups of the machine
    // running the test.
    for (const auto& c : cases) expectFound(found(ownControlGroup(c.controller, c.groups, c.mounts)), c.group, c.what);
}

TEST(ControlGroup, TheWalkUpwardsEndsAtTheMountPoint) {
    // The mount point lies two levels below /sys/fs, so a walk that missed its end would add
    // /sys/fs/cgroup and show up in the comparison.
    const ControlGroup group{"/sys/fs/cgroup/memory/user.slice/session-3.scope", "/sys/fs/cgroup/memory", false};
    // Order counts: the group's own folder first, then each parent, with the mount point included
    // as the last.
    EXPECT_EQ(foldersUpwards(group),
              (std::vector<std::filesystem::path>{"/sys/fs/cgroup/memory/user.slice/session-3.scope",
                                                  "/sys/fs/cgroup/memory/user.slice", "/sys/fs/cgroup/memory"}));
    // A group that is the mount point itself gives that one folder, neither an empty list nor the
    // folder twice.
    EXPECT_EQ(foldersUpwards({"/sys/fs/cgroup", "/sys/fs/cgroup", true}),
              std::vector<std::filesystem::path>{"/sys/fs/cgroup"});
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::platform
