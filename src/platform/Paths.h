#pragma once
// Where this build finds what the home platform provides: the disk tools, the
// volumes and device roots, and the user's well-known folders. On this build the
// disk platform is the card bay, a folder of simulated card readers.
#include <filesystem>
#include <string>

namespace flintel::platform {

enum class Tool { diskutil, dotClean, authopen, bsdtar };

/// The card bay's folder: $FLINTEL_BAY, else ${XDG_STATE_HOME:-~/.local/state}/flintel/bay,
/// always absolute and standardized (see standardizedPath), since every mount point and
/// device node of the bay is built from it and later compared as a standardized path.
std::filesystem::path bayRoot();

/// The path made absolute against the working folder, with "." and ".." taken out and
/// without a trailing separator ("/" stays "/"). Empty when the working folder can't be read.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

/// The folder holding the bay's stand-in programs: $FLINTEL_TOOLS_DIR, else the
/// folder of the running program.
std::filesystem::path toolsFolder();

/// Full path of a tool ("/usr/bin/bsdtar" for the archive tool).
std::string toolPath(Tool tool);

/// Where volumes are mounted ("/Volumes" at home; the bay's Volumes folder here).
std::filesystem::path volumesRoot();

/// Where device nodes live ("/dev" at home; the bay's dev folder here).
std::filesystem::path deviceRoot();

/// The application-support folder ($XDG_DATA_HOME or ~/.local/share).
std::filesystem::path applicationSupportFolder();
/// The caches folder ($XDG_CACHE_HOME or ~/.cache).
std::filesystem::path cachesFolder();
/// The documents folder ($XDG_DOCUMENTS_DIR, else ~/Documents).
std::filesystem::path documentsFolder();

/// The user's home folder ($HOME, else the password database).
std::filesystem::path homeFolder();

} // namespace flintel::platform
