#pragma once
// Removing what macOS leaves on the card volumes it mounts (index, event, trash and
// version folders at the root; "._" companion files, .DS_Store and .apdisk at any
// depth) and keeping Spotlight off a freshly erased card. Every action is guarded by
// a strict test that the path really is a mounted card volume. Cleaning never fails
// as a whole: each problem becomes a warning line and the work goes on.
#include "base/Fd.h"
#include "disk/Card.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace flintel {

/// The volume system folders, removed from the volume root only, in this order.
inline constexpr std::array<std::string_view, 5> systemFolders = {
    ".Spotlight-V100", ".fseventsd", ".Trashes", ".TemporaryItems", ".DocumentRevisions-V100"};

/// Junk file names removed at any depth (compared exactly, case included).
inline constexpr std::array<std::string_view, 2> macJunkNames = {".DS_Store", ".apdisk"};

/// Items whose name begins with this are macOS companion files, removed at any depth.
inline constexpr std::string_view kCompanionPrefix = "._";

/// The empty file at a volume's root that keeps Spotlight from indexing it.
inline constexpr std::string_view kSpotlightMarker = ".metadata_never_index";

/// True for a companion ("._…") name or one of macJunkNames.
bool isMacJunkName(std::string_view name);
/// True for one of systemFolders.
bool isSystemFolderName(std::string_view name);

/// What one cleaning removed and the problems it met, in the order they arose.
struct CleaningResult {
    int64_t removed = 0;
    std::vector<std::string> warnings;

    bool operator==(const CleaningResult&) const = default;
};

/// True only for a mounted volume directly under the volumes root: the path, with "."
/// and ".." taken out, is the root plus exactly one name, and so is the path with its
/// symbolic links resolved. The root's own name is compared exactly, case included.
bool isCardVolume(const std::string& path);

/// Writes the empty Spotlight marker at the root of the card volume at `path`
/// (replacing one that exists). Returns the warning lines: none on success,
/// "Skipped <path>: not a mounted card volume." or "Couldn't write .metadata_never_index.".
std::vector<std::string> disableSpotlight(const std::string& path);
/// The same at the root of the volume folder open as `volume`, one already proved.
std::vector<std::string> disableSpotlight(int volume);

/// Removes the system folders at the root of the volume folder open as `volume` and every
/// companion and junk item at any depth (a matching folder goes whole, unwalked), through
/// that descriptor only, never following a link. `shownPath` names the volume in the
/// warnings. Does not test the volume itself: callers have proved it.
CleaningResult removeMacFiles(int volume, const std::string& shownPath);
/// The same for the volume folder at `volume`, opened here.
CleaningResult removeMacFiles(const std::filesystem::path& volume);

/// Cleans the volume folder open as `volume` (mounted at `path`, which names it in the
/// messages): runs dot_clean -m with that folder as its working directory (its share is
/// the drop in the number of "._" items), then removeMacFiles(). `proveMedium`, when
/// given, runs after the tool and after the sweep and may throw to end the cleaning (its
/// error passes on). Tool problems and failed removals are warnings. Blocking.
CleaningResult cleanVolume(int volume, const std::string& path, const std::function<void()>& proveMedium = {});

/// Cleans the card volume at `path` through a descriptor of its folder (cleanVolume()).
/// Never throws; a path that isn't a card volume is left untouched with a count of 0 and
/// the skip warning. Blocking; run it off the main thread.
CleaningResult cleanCard(const std::string& path);

/// Opens the folder of the volume mounted at `path` and proves it is `card`'s volume named
/// `name` (isCardVolume(), checkBelongs(), and the folder opened is the one at `path` when
/// proved). Every later write to or deletion from the volume goes through the descriptor,
/// so a card swapped in under the same path is never touched. Throws
/// FormatError::deviceChanged, or the query's errors. Blocking.
Fd openCheckedVolume(const std::string& path, const Card& card, const std::string& name);

/// Cleans `card`'s volume named `name` mounted at `path`: openCheckedVolume(), then
/// cleanVolume() proving the medium again after the tool and after the sweep. A path that
/// isn't a card volume gives the skip warning. Throws FormatError::deviceChanged when the
/// volume isn't the card's (nothing was removed), FormatError::changedWhileCleaning when
/// the card changed once the cleaning had begun (what was removed then is not counted),
/// and the query's errors. Blocking.
CleaningResult cleanCardVolume(const Card& card, const std::string& path, const std::string& name);

} // namespace flintel
