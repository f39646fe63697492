#pragma once
// The install's private copy of an archive: what is checked and extracted from there
// can't be replaced by anyone meanwhile.
#include "writing/FirmwareSource.h"

#include <filesystem>

namespace flintel::FirmwareInspector {

/// Copies the file of `source` into `folder` (which only this user may open) under its
/// own name and returns the copy's path. Blocking. The copy is read through one
/// descriptor whose size and modification date must equal the recorded ones both before
/// and after it, so the bytes copied are those of the file `source` describes; otherwise
/// throws FirmwareError::changed. Throws SystemError when the copy can't be written.
std::filesystem::path copyUnchanged(const FirmwareSource& source, const std::filesystem::path& folder);

} // namespace flintel::FirmwareInspector
