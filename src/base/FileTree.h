#pragma once
// Removing a folder with everything below it through descriptors only, never following
// a link: what a job removes is reached from a folder it opened, so a link planted in the
// tree, or a folder renamed away meanwhile, never leads the removal anywhere else.
#include <string>
#include <vector>

namespace flintel {

/// The names in the open folder `folder` other than "." and "..", read from a descriptor
/// of the listing's own; nothing when it can't be read.
std::vector<std::string> namesIn(int folder);

/// Removes every entry of the open folder `folder`, with everything below each one; a link
/// is removed as itself. Each folder's names are read whole before any is removed, since
/// some file systems skip entries when a listing is changed under it. Returns 0 or the
/// first error number; what could be removed is removed either way.
int removeContents(int folder);

/// Removes the entry `name` of the open folder `parent` with everything below it, as
/// removeContents() does. Returns 0 or the first error number.
int removeTreeAt(int parent, const std::string& name);

} // namespace flintel
