#pragma once
// Where the application's own resources lie. At home they sit inside the
// application bundle; on this build they sit beside the running program (the
// build tree) or in the installed tree's share/flintel folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace flintel {

class Bundle {
public:
    /// A bundle whose resources are looked up in `folders`, in order.
    explicit Bundle(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}

    /// The running program's bundle: its own folder, then "../share/flintel" beside it.
    static Bundle main();

    /// The first regular file "<name>.<ext>" in the bundle's folders, if any.
    std::optional<std::filesystem::path> resource(const std::string& name, const std::string& ext) const;

    const std::vector<std::filesystem::path>& folders() const { return folders_; }

private:
    std::vector<std::filesystem::path> folders_;
};

} // namespace flintel
