#pragma once
// "This threw exactly that": runs a piece of a test and hands back the error it threw.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <typeinfo>
#include <utility>

namespace flintel::test {

/// The readable name of a type, for failure messages.
inline std::string typeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : type.name();
}

/// Runs `body` and returns the `E` it threw, to compare or inspect:
///     EXPECT_EQ(thrownBy<DownloadError>([&] { pick(release); }), DownloadError::http(404));
/// When `body` returns normally or throws something else, the test fails at the
/// caller's line and the answer is empty.
template <typename E, typename F>
std::optional<E> thrownBy(F&& body, std::source_location where = std::source_location::current()) {
    try {
        std::forward<F>(body)();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "expected " << typeName(typeid(E)) << ", got " << typeName(typeid(other)) << ": " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "expected " << typeName(typeid(E)) << ", nothing was thrown";
    return std::nullopt;
}

} // namespace flintel::test
