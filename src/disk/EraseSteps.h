#pragma once
// The card steps every erasing job runs in the same order, whatever it does with the new
// volume afterwards: the checks that may still refuse the job, the erase with mounts kept
// off the card, and the new volume found and mounted hidden from the file browser.
#include "base/FormatProgress.h"
#include "disk/Card.h"
#include "disk/Erase.h"
#include "disk/Filesystem.h"

#include <optional>
#include <stop_token>
#include <string>

namespace flintel {

/// Where the steps up to the end of the erase put their progress within a job's bar.
struct EraseProgressPlan {
    double unmounting = 0;  ///< the fraction of the "Unmounting card" report
    double eraseScale = 1;  ///< the erase's own fractions (0.05 to 0.80) are multiplied by this
};

/// Erases `card` as the user confirmed it into one MBR volume of `filesystem` named `name`:
/// refuses the name (FormatError::invalidName), re-checks the card (checkCardUnchanged with
/// `allowDiskImages`), throws CancellationError when `token` was stopped, keeps the system
/// from mounting the card (FormatError::mountNotBlocked when it can't), reports "Unmounting
/// card", unmounts it, proves once more that the card in the reader is the confirmed one
/// (FormatError::deviceChanged), runs the erase with its progress scaled as `plan` says and
/// lets mounts through again. Throws what those steps throw (CommandError for a failed
/// erase); the card is untouched by any failure before the erase. Mounts are never kept off
/// the card once this returns or throws.
void eraseConfirmedCard(const Card& card, Filesystem filesystem, const std::string& name,
                        bool allowDiskImages, const ProgressCallback& progress, std::stop_token token,
                        EraseProgressPlan plan);

/// Waits for the erased card's new volume named `name` and mounts it hidden from the file
/// browser. Its mount path; absent when it never came back or couldn't be mounted and
/// proved the card's (the erase succeeded all the same). Throws FormatError::deviceChanged
/// when, by then, another medium is in the card's reader.
std::optional<std::string> mountNewVolumeHidden(const Card& card, const std::string& name,
                                                const PartitionWaitSeams& seams = {});

} // namespace flintel
