#include "base/Error.h"

#include <cstring>

namespace flintel {

const char* Error::what() const noexcept {
    try {
        whatCache_ = message();
    } catch (...) {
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
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

} // namespace flintel
