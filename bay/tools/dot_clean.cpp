// The bay's stand-in for dot_clean: "dot_clean -m <folder>" removes the "._" companion
// files under the folder (this build has no resource forks to merge them into).
// A card volume's "dotCleanFails" and "dotCleanLeaves" switches make it fail or
// leave some behind.
#include "Bay.h"
#include "platform/BayStore.h"
#include "platform/Paths.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

using namespace flintel;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The record of the bay card whose mounted volume is `folder`, if any.
std::optional<json> cardOfVolume(const fs::path& folder) {
    fs::path root = platform::bayRoot();
    std::error_code ec;
    fs::path wanted = fs::weakly_canonical(folder, ec);
    for (fs::directory_iterator it(platform::bay::disksFolder(root), ec), end; !ec && it != end; it.increment(ec)) {
        std::optional<json> record = platform::bay::attachedDisk(root, it->path().filename().string());
        if (!record) continue;
        for (const json& volume : record->value("volumes", json::array())) {
            if (!volume.contains("mountPoint") || !volume["mountPoint"].is_string()) continue;
            std::error_code ignored;
            if (fs::weakly_canonical(volume["mountPoint"].get<std::string>(), ignored) == wanted) return record;
        }
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 2 || args[0] != "-m") {
        std::cerr << "usage: dot_clean -m <folder>\n";
        return 1;
    }
    const fs::path folder = args[1];
    std::error_code ec;
    // Messages name the folder in full, also when the caller started the tool in it ("-m .").
    fs::path shown = fs::weakly_canonical(folder, ec);
    if (ec || shown.empty()) shown = folder;
    ec.clear();
    if (!fs::is_directory(folder, ec)) {
        std::cerr << "dot_clean: " << shown.string() << ": No such file or directory\n";
        return 1;
    }
    size_t leave = 0;
    if (std::optional<json> card = cardOfVolume(folder)) {
        if (platform::bay::faultOn(*card, "dotCleanFails")) {
            std::cerr << "dot_clean: " << shown.string() << ": Operation not permitted\n";
            return 1;
        }
        const json& leaves = platform::bay::fault(*card, "dotCleanLeaves");
        if (leaves.is_number_integer() && leaves.get<int64_t>() > 0) leave = leaves.get<size_t>();
    }

    std::vector<fs::path> companions;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with("._")) continue;
        // Only companion files; a folder named "._x" is not one.
        if (it->is_regular_file(ec) || it->is_symlink(ec)) companions.push_back(it->path());
    }
    std::sort(companions.begin(), companions.end());
    companions.resize(companions.size() - std::min(leave, companions.size()));
    int status = 0;
    for (const fs::path& file : companions) {
        if (!fs::remove(file, ec) && ec) {
            std::cerr << "dot_clean: " << file.string() << ": " << ec.message() << "\n";
            status = 1;
        }
    }
    return status;
}
