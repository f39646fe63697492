#include "writing/PrivateCopy.h"

#include "base/Fd.h"
#include "writing/FirmwareInspector.h"

#include <fcntl.h>
#include <vector>

namespace flintel::FirmwareInspector {

std::filesystem::path copyUnchanged(const FirmwareSource& source, const std::filesystem::path& folder) {
    const std::string name = source.url.filename().string();
    // One descriptor for the whole copy: a file renamed onto the path meanwhile is not
    // read, and one written in place changes the date checked at the end.
    Fd in = openUnchanged(source);
    const std::filesystem::path copy = folder / name;
    Fd out(retryOnEintr([&] { return ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
    if (!out) throw callFailed("Couldn't create", copy, errno);
    std::vector<char> buffer(1 << 20);
    while (const size_t n = readSome(in.get(), buffer.data(), buffer.size(), "Couldn't read", source.url))
        writeAll(out.get(), buffer.data(), n, "Couldn't write", copy);
    if (const int err = out.close()) throw callFailed("Couldn't write", copy, err);
    checkUnchanged(source, in.get());
    return copy;
}

} // namespace flintel::FirmwareInspector
