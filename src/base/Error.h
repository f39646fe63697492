#pragma once
// The root of every error the system raises. Each layer has its own type; the
// message is the exact text the user sees.
#include <exception>
#include <string>

namespace flintel {

class Error : public std::exception {
public:
    ~Error() override = default;
    /// The user-facing message of this error.
    virtual std::string message() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string whatCache_;
};

/// Raised when a task noticed that it was asked to stop.
class CancellationError : public Error {
public:
    std::string message() const override { return "Cancelled"; }
};

/// An error whose message is a description fixed when it is raised.
class DescribedError : public Error {
public:
    explicit DescribedError(std::string description) : description_(std::move(description)) {}
    std::string message() const override { return description_; }

private:
    std::string description_;
};

/// A platform failure (errno, curl, file system) with a readable description.
class SystemError : public Error {
public:
    explicit SystemError(std::string description, int code = 0)
        : description_(std::move(description)), code_(code) {}
    std::string message() const override { return description_; }
    int code() const { return code_; }

    /// Builds one from errno: "<what>: <strerror(errno)>".
    static SystemError fromErrno(const std::string& what, int err);

private:
    std::string description_;
    int code_;
};

/// Any exception's readable text: an Error's message, else what(), else a fixed line.
std::string describe(const std::exception_ptr& error);

} // namespace flintel
