/*
 * Asks the mount question of whichever bay bayRoot() names at that moment.
 */
#include "platform/MountApproval.h"

#include "platform/Paths.h"

namespace flintel::platform {

std::optional<std::string> mountRefusal(std::string_view bsdName) { return mountRefusal(bayRoot(), bsdName); }

} // namespace flintel::platform
