#pragma once
// The roads renameWithoutReplacing() takes, one at a time, for the tests: each must refuse
// a taken name on its own, since which one runs depends on the file system.
#include <string>

namespace flintel::detail {

enum class RenameRoad {
    /// renameat2 with RENAME_NOREPLACE.
    noReplaceFlag,
    /// A link under the new name (which fails when it is taken), then the old name unlinked.
    linkThenUnlink,
    /// A look at the new name, then a plain rename (file systems that allow neither above).
    lookThenRename,
};

/// Renames by `road` alone: 0, EEXIST when `to` is taken, or another error number.
int renameByRoad(RenameRoad road, int fromFolder, const std::string& from, int toFolder, const std::string& to);

} // namespace flintel::detail
