/*
 * Turns a path or a borrowed descriptor into a private read-only mapping that lasts as long as the
 * object, with both constructors sharing map().
 */
#include "writing/MappedFile.h"

#include "base/Error.h"
#include "base/Fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace flintel {

MappedFile::MappedFile(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw SystemError::fromErrno(path.string(), errno);
    // The mapping outlives the descriptor, so fd may close when this constructor returns.
    map(fd.get(), path);
}

MappedFile::MappedFile(int fd, const std::filesystem::path& path) { map(fd, path); }

void MappedFile::map(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw SystemError::fromErrno(path.string(), errno);
    // Devices and pipes give no dependable length in st_size, which sizes the mapping below.
    if (!S_ISREG(st.st_mode))
        throw SystemError(path.string() + ": not a regular file", EINVAL);
    size_ = static_cast<size_t>(st.st_size);
    // An empty file has nothing to map; data() stays null with size() 0.
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) throw SystemError::fromErrno(path.string(), errno);
    data_ = static_cast<const uint8_t*>(p);
}

MappedFile::~MappedFile() {
    // Null means the file was empty; munmap rejects a length of 0.
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

} // namespace flintel
