#pragma once
// Starting a thread where the system may have none to give: a container's or a user's
// limit on processes makes std::thread throw, and an error of ours lets every starter
// tell that to the user like any other failure of its job.
#include <functional>
#include <thread>

namespace flintel {

/// Runs `body` on a new thread and returns it, joinable. Throws SystemError
/// ("Couldn't start a thread: " + the system's reason) when the system refuses one;
/// `body` is then destroyed without having run. Any thread may call it.
std::thread startThread(std::function<void()> body);

} // namespace flintel
