/*
 * Turns errors into text: what() serves an Error's message() as a C string, and describe()
 * rethrows a stored exception to choose its text by type.
 */
#include "base/Error.h"

#include "base/Log.h"

#include <cstring>

namespace flintel {

const char* Error::what() const noexcept {
    try {
        // message() returns a temporary, so the member keeps the text alive; a later what() call
        // may invalidate the earlier pointer.
        whatCache_ = message();
    } catch (...) {
        log::caught("base", "making an error's message for what()");
        return "error";
    }
    return whatCache_.c_str();
}

SystemError SystemError::fromErrno(const std::string& what, int err) {
    return SystemError(what + ": " + std::strerror(err), err);
}

std::string describe(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        // Error must be caught before std::exception, its base, or its message would be logged as
        // foreign.
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        // Only our own errors are meant for the user; another one here is a fault.
        log::caught("base", "an error that isn't ours is shown as it is");
        return e.what();
    } catch (...) {
        log::caught("base", "an error that isn't ours is shown as unknown");
        return "An unknown error occurred.";
    }
}

} // namespace flintel
