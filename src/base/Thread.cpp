#include "base/Thread.h"
#include "base/Thread_p.h"

#include "base/Error.h"

#include <cerrno>
#include <system_error>

namespace flintel {

namespace {
// Starts left until the refused one; 0 when none is to be refused.
thread_local int startsUntilRefusal = 0;
} // namespace

std::thread startThread(std::function<void()> body) {
    try {
        if (startsUntilRefusal > 0 && --startsUntilRefusal == 0)
            throw std::system_error(EAGAIN, std::generic_category());
        return std::thread(std::move(body));
    } catch (const std::system_error& e) {
        throw SystemError::fromErrno("Couldn't start a thread", e.code().value());
    }
}

void refuseThreadStartForTesting(int nth) { startsUntilRefusal = nth > 0 ? nth : 0; }

} // namespace flintel
