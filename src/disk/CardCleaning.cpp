#include "disk/CardCleaning.h"

#include "base/Error.h"
#include "disk/ProcessRunner.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace flintel {

namespace fs = std::filesystem;

namespace {

// True when `path` is `root` followed by exactly one more name, compared component by
// component and exactly (case included).
bool isRootPlusOne(const fs::path& path, const fs::path& root) {
    if (path.empty() || root.empty()) return false;
    fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return false;
    return std::ranges::equal(path.parent_path(), root);
}

std::string describeError(const std::error_code& ec) { return ec.message(); }

// Visits every item under `volume` at any depth, hidden ones included, without following
// links. `visit` returns false for an item whose contents must not be walked. Folders
// that can't be read are skipped. Returns false when `volume` itself can't be read.
template <typename Visit>
bool walk(const fs::path& volume, Visit visit) {
    std::error_code ec;
    std::vector<fs::directory_iterator> stack;
    stack.emplace_back(volume, ec);
    if (ec) return false;
    while (!stack.empty()) {
        fs::directory_iterator& it = stack.back();
        if (it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        fs::directory_entry entry = *it;
        it.increment(ec);
        if (ec) {
            // The rest of this folder can't be read; go on with its parent.
            stack.pop_back();
            ec.clear();
        }
        bool descend = visit(entry);
        std::error_code typeError;
        if (descend && entry.symlink_status(typeError).type() == fs::file_type::directory) {
            fs::directory_iterator child(entry.path(), typeError);
            if (!typeError) stack.push_back(std::move(child));
        }
    }
    return true;
}

bool hasCompanionPrefix(std::string_view name) { return name.starts_with(kCompanionPrefix); }

// How many items at any depth carry the companion prefix; 0 for an unreadable volume.
int64_t countCompanions(const fs::path& volume) {
    int64_t count = 0;
    walk(volume, [&](const fs::directory_entry& entry) {
        if (hasCompanionPrefix(entry.path().filename().string())) ++count;
        return true;
    });
    return count;
}

std::string skipWarning(const std::string& path) { return "Skipped " + path + ": not a mounted card volume."; }

} // namespace

bool isMacJunkName(std::string_view name) {
    return hasCompanionPrefix(name) || std::ranges::find(macJunkNames, name) != macJunkNames.end();
}

bool isSystemFolderName(std::string_view name) {
    return std::ranges::find(systemFolders, name) != systemFolders.end();
}

bool isCardVolume(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    fs::path root = platform::standardizedPath(platform::volumesRoot());
    fs::path location = platform::standardizedPath(path);
    if (!isRootPlusOne(location, root)) return false;

    // The same test once links are resolved, against the root resolved the same way:
    // a link under the root that leads elsewhere (to "/", say) is no card volume.
    std::error_code ec;
    fs::path resolvedRoot = fs::weakly_canonical(root, ec);
    if (ec) return false;
    // A mounted volume is a folder that is there: a missing one (a card pulled, a link
    // that leads nowhere) or a file is no volume, whatever its name.
    fs::path resolved = fs::canonical(location, ec);
    if (ec || !fs::is_directory(resolved, ec)) return false;
    return isRootPlusOne(platform::standardizedPath(resolved), platform::standardizedPath(resolvedRoot));
}

std::vector<std::string> disableSpotlight(const std::string& path) {
    if (!isCardVolume(path)) return {skipWarning(path)};
    // Written beside the marker and renamed over it: an existing marker (or a link of that
    // name planted on the card) is replaced, never written through.
    fs::path volume = platform::standardizedPath(path);
    fs::path marker = volume / kSpotlightMarker;
    fs::path temporary = volume / (std::string(kSpotlightMarker) + "." + std::to_string(::getpid()) + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) ok = (::close(fd) == 0);
    if (ok) ok = (::rename(temporary.c_str(), marker.c_str()) == 0);
    if (!ok) {
        if (fd >= 0) ::unlink(temporary.c_str());
        return {"Couldn't write .metadata_never_index."};
    }
    return {};
}

CleaningResult removeMacFiles(const fs::path& volume) {
    CleaningResult result;

    for (std::string_view name : systemFolders) {
        fs::path item = volume / name;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(item, ec))) continue;
        fs::remove_all(item, ec);
        if (!ec) {
            ++result.removed;
        } else if (name != ".Spotlight-V100") {
            result.warnings.push_back("Couldn't remove " + std::string(name) + ": " + describeError(ec));
        }
    }

    std::vector<fs::path> doomed;
    bool readable = walk(volume, [&](const fs::directory_entry& entry) {
        if (!isMacJunkName(entry.path().filename().string())) return true;
        doomed.push_back(entry.path());
        return false; // a junk folder goes whole; its contents are not walked
    });
    if (!readable) {
        result.warnings.push_back("Couldn't read " + volume.string() + ".");
        return result;
    }

    for (const fs::path& item : doomed) {
        std::error_code ec;
        fs::remove_all(item, ec);
        if (!ec) {
            ++result.removed;
        } else {
            result.warnings.push_back("Couldn't remove " + item.filename().string() + ": " + describeError(ec));
        }
    }
    return result;
}

CleaningResult cleanCard(const std::string& path) {
    if (!isCardVolume(path)) return {0, {skipWarning(path)}};
    fs::path volume = platform::standardizedPath(path);

    std::vector<std::string> warnings;
    int64_t before = countCompanions(volume);
    // The command keeps the path as given (its text is what a failure shows); a relative
    // path goes in its absolute form so it can never read as an option.
    std::string tool = platform::toolPath(platform::Tool::dotClean);
    std::vector<std::string> arguments = {"-m", path};
    std::vector<std::string> launched = {"-m", fs::path(path).is_absolute() ? path : volume.string()};
    try {
        CommandResult outcome = run(tool, launched);
        if (outcome.status != 0) throw CommandError(commandText(tool, arguments), outcome);
    } catch (...) {
        warnings.push_back("dot_clean: " + describe(std::current_exception()));
    }
    int64_t after = countCompanions(volume);

    CleaningResult swept = removeMacFiles(volume);
    CleaningResult result;
    result.removed = std::max<int64_t>(0, before - after) + swept.removed;
    result.warnings = std::move(warnings);
    result.warnings.insert(result.warnings.end(), swept.warnings.begin(), swept.warnings.end());
    return result;
}

} // namespace flintel
