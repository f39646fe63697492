#pragma once
// Seams of the HTTP client used only by tests.
#include <string>

namespace flintel::platform {

/// From now on the option spelled `name` ("CURLOPT_REDIR_PROTOCOLS_STR") is
/// refused as a libcurl that doesn't know it refuses it; "" ends that.
void refuseHttpOptionForTesting(std::string name);

} // namespace flintel::platform
