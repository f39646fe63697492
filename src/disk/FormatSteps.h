#pragma once
// Formatting a card without firmware: the card steps from the name check to a cleaned,
// visible new volume, and the text that describes the card afterwards. Once the erase has
// succeeded the steps fail only for another card found in the reader: a volume that
// doesn't come back, can't be shown to the file browser or can't be cleaned is described
// in the text instead.
#include "base/FormatProgress.h"
#include "disk/Card.h"
#include "disk/Erase.h"
#include "disk/Filesystem.h"

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace flintel {

/// The label of a card format in every result: "exFAT" for exfat, "FAT32" otherwise.
std::string formatLabel(Filesystem filesystem);

/// What a freshly erased card is: "<name>, FAT32." or "<name>, exFAT.".
std::string cardSummary(const std::string& name, Filesystem filesystem);

/// The line that ends the description of a card whose new volume never mounted.
inline constexpr std::string_view kFormattedNotMounted = "The card was formatted but didn't mount, so it wasn't cleaned.";

/// Erases `card` (as the user confirmed it) into one MBR volume of `filesystem`
/// named `name`, mounts it hidden, turns Spotlight off on it, mounts it for the file
/// browser and removes the macOS files. Blocking; run it off the main thread.
///
/// Progress: 0.02 "Unmounting card", the erase's own lines (0.05 to 0.80, unscaled),
/// 0.85 "Turning off Spotlight indexing", 0.93 "Removing macOS files", 1.0 "Done".
///
/// Returns the description of the new card: cardSummary(), then " Copy your files, then
/// eject." when it is mounted and cleaned, or kFormattedNotMounted when the volume never
/// came back; warning lines follow after a blank line. Throws FormatError (a bad name,
/// a changed, ineligible, locked or busy card, mounts that can't be kept off; after the
/// erase, changedAfterErase for another medium in the reader, at any step), the tools'
/// errors (CommandError for a failed erase) and CancellationError when `token` was stopped
/// before the card was touched. Mounts are never kept off the card once this returns.
/// `seams` let tests shorten the waits for the new volume.
std::string formatSteps(const Card& card, Filesystem filesystem, const std::string& name, DiskImages diskImages,
                        const ProgressCallback& progress, std::stop_token token = {},
                        const PartitionWaitSeams& seams = {});

} // namespace flintel
