#pragma once
// A whole file mapped read-only into memory, so that reading a few pages of a
// large file costs only those pages.
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace flintel {

class MappedFile {
public:
    /// Maps the file. Throws SystemError when it can't be opened, examined or mapped.
    explicit MappedFile(const std::filesystem::path& path);
    /// Maps the file open as `fd` (which stays the caller's); `path` names it in errors.
    MappedFile(int fd, const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void map(int fd, const std::filesystem::path& path);

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace flintel
