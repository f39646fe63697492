#pragma once
// The test read of an archive before anything is erased: the archive tool decodes every
// entry, and each must give exactly the bytes its listing line says.
#include <filesystem>

namespace flintel::FirmwareInspector {

/// Blocking. Returns when the archive tool decodes every entry and each gives exactly
/// the bytes its listing line says; otherwise throws FirmwareError::damaged with the
/// archive's name.
void testArchive(const std::filesystem::path& url);

} // namespace flintel::FirmwareInspector
