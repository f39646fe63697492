/*
 * Deletes a tree depth first: removeTreeAt() tries a name as a file, and when that is refused
 * opens it as a folder, empties it through removeContents() and removes it. The two call each
 * other, keeping one descriptor open per level. A failure doesn't stop the work on the other
 * entries.
 */
#include "base/FileTree.h"

#include "base/Fd.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace flintel {

std::vector<std::string> namesIn(int folder) {
    std::vector<std::string> names;
    Fd own(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!own) return names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own.get()), ::closedir);
    if (!dir) return names;
    // closedir() now closes this descriptor, so own must let go. It shares its read position with
    // folder, hence the rewind.
    own.release();
    ::rewinddir(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

int removeContents(int folder) {
    int first = 0;
    for (const std::string& name : namesIn(folder)) {
        const int err = removeTreeAt(folder, name);
        if (err != 0 && first == 0) first = err;
    }
    return first;
}

int removeTreeAt(int parent, const std::string& name) {
    if (::unlinkat(parent, name.c_str(), 0) == 0) return 0;
    // Linux says EISDIR for a folder, other systems EPERM.
    if (errno != EISDIR && errno != EPERM) return errno;
    Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return errno;
    int first = removeContents(folder.get());
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && first == 0) first = errno;
    return first;
}

} // namespace flintel
