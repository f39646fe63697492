#include "catalog/Bundle.h"

#include <system_error>

namespace flintel {

namespace fs = std::filesystem;

Bundle Bundle::main() {
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error || program.empty()) return Bundle({});
    fs::path folder = program.parent_path();
    // The build tree puts resources beside the programs; an installed tree keeps
    // them in share/flintel next to bin.
    return Bundle({folder, folder.parent_path() / "share" / "flintel"});
}

std::optional<fs::path> Bundle::resource(const std::string& name, const std::string& ext) const {
    for (const auto& folder : folders_) {
        fs::path candidate = folder / (name + "." + ext);
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) return candidate;
    }
    return std::nullopt;
}

} // namespace flintel
