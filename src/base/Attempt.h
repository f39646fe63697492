#pragma once
// Handing a piece of work's result, or the exception that ended it, to another thread.
//
// An exception crosses threads as a std::exception_ptr, whose count of references is
// kept inside the C++ runtime, out of ThreadSanitizer's sight. When the thread that
// let go of the last reference is not the one that read the exception last, the free
// looks like a race with that read, and a suppression broad enough to silence it would
// also silence real races in our own error types. So an exception crosses as the only
// reference to it, moved and never copied: the thread that takes it is then the only
// one that reads it and lets it go.
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace flintel {

/// What a piece of work gave: its value (std::monostate for none), or what it threw.
template <typename T>
using Attempt = std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>;

/// Runs `work` and returns what it gave. A throw is returned only once its handler has
/// ended here, so the pointer is then the exception's only reference.
template <typename Work>
auto attempt(Work&& work) -> Attempt<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<Result>) {
            work();
            return std::monostate{};
        } else {
            return work();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    return failure;
}

/// The value an attempt gave, or its exception thrown on the calling thread.
template <typename Value>
Value take(std::variant<Value, std::exception_ptr>&& outcome) {
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
        std::exception_ptr last = std::move(*failure);
        std::rethrow_exception(std::move(last));
    }
    return std::move(std::get<Value>(outcome));
}

} // namespace flintel
