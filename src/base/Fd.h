#pragma once
// Small owners of POSIX resources: a file descriptor and a temporary folder.
#include <filesystem>
#include <string>

namespace flintel {

/// Owns one file descriptor; closes it on destruction. Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

/// A fresh folder under the system's temporary folder, removed with its contents on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "flintel");
    ~TempDir();
    TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Reads a whole file; throws SystemError when it can't.
std::string readFile(const std::filesystem::path& path);
/// Writes a whole file (created or truncated); throws SystemError when it can't.
void writeFile(const std::filesystem::path& path, std::string_view contents);

} // namespace flintel
