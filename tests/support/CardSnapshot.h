#pragma once
// Everything a job could change on a simulated card, captured so a test can prove a
// refused job left the card byte for byte as it was: the raw device's bytes, the files
// of its volume and where that volume is mounted.
#include "base/Fd.h"
#include "base/Sha256.h"
#include "support/BayFixture.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace flintel::test {

struct CardSnapshot {
    std::string rawDigest;
    /// Relative path -> contents ("<dir>" for folders, "-> target" for links).
    std::map<std::string, std::string> files;
    std::optional<std::filesystem::path> mountPoint;

    bool operator==(const CardSnapshot&) const = default;

    /// Reads the card `disk` whose volume is `partition`. Keep cards small: the raw file is read whole.
    static CardSnapshot of(const BayFixture& bay, const std::string& disk, const std::string& partition) {
        CardSnapshot snapshot;
        Sha256 hash;
        std::ifstream raw(bay.rawPath(disk), std::ios::binary);
        std::vector<char> buffer(1 << 20);
        while (raw) {
            raw.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            hash.update(buffer.data(), static_cast<size_t>(raw.gcount()));
        }
        snapshot.rawDigest = hexString(hash.finish());
        snapshot.files = filesUnder(bay.volumePath(partition));
        snapshot.mountPoint = bay.mountedPath(partition);
        return snapshot;
    }

    /// The files under `folder` (none when it is absent), by relative path.
    static std::map<std::string, std::string> filesUnder(const std::optional<std::filesystem::path>& folder) {
        namespace fs = std::filesystem;
        std::map<std::string, std::string> files;
        if (!folder || !fs::exists(*folder)) return files;
        for (auto it = fs::recursive_directory_iterator(*folder); it != fs::recursive_directory_iterator(); ++it) {
            const std::string relative = fs::relative(it->path(), *folder).string();
            if (it->is_symlink())
                files[relative] = "-> " + fs::read_symlink(it->path()).string();
            else if (it->is_directory())
                files[relative] = "<dir>";
            else
                files[relative] = readFile(it->path());
        }
        return files;
    }

    friend std::ostream& operator<<(std::ostream& out, const CardSnapshot& s) {
        out << "raw " << s.rawDigest << ", mounted at " << (s.mountPoint ? s.mountPoint->string() : "-") << ", files:";
        for (const auto& [path, contents] : s.files) out << " " << path << "(" << contents.size() << ")";
        return out;
    }
};

} // namespace flintel::test
