#pragma once
// The restore's folder chooser: folders only, starting in the backups folder,
// over the main window. One is open at a time.
#include "model/AppServices.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace flintel::FolderChooser {

/// Opens the chooser `request` describes and returns at once; `done` gets the
/// chosen folder, or nothing when the chooser was cancelled or closed.
void open(const AppServices::FolderRequest& request, std::function<void(std::optional<std::filesystem::path>)> done);
/// Closes the open chooser, if any, as its Cancel would.
void close();

} // namespace flintel::FolderChooser
