#include "platform/MediaIdentity.h"

#include "platform/BayStore.h"
#include "platform/Paths.h"

namespace flintel::platform {

std::optional<uint64_t> registryID(const std::string& bsdName) { return bay::readRegistryID(bayRoot(), bsdName); }

} // namespace flintel::platform
