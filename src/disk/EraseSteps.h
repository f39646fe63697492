#pragma once
// The card steps every erasing job runs in the same order, whatever it does with the new
// volume afterwards: the checks that may still refuse the job, the erase with mounts kept
// off the card, and the new volume found and mounted hidden from the file browser.
#include "base/Fd.h"
#include "base/FormatProgress.h"
#include "disk/Card.h"
#include "disk/Erase.h"
#include "disk/CardCleaning.h"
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
/// `diskImages`), throws CancellationError when `token` was stopped, keeps the system
/// from mounting the card (FormatError::mountNotBlocked when it can't), reports "Unmounting
/// card", unmounts it, proves once more that the card in the reader is the confirmed one
/// (FormatError::deviceChanged), runs the erase with its progress scaled as `plan` says and
/// lets mounts through again. Throws what those steps throw (CommandError for a failed
/// erase); the card is untouched by any failure before the erase. Mounts are never kept off
/// the card once this returns or throws.
void eraseConfirmedCard(const Card& card, Filesystem filesystem, const std::string& name,
                        DiskImages diskImages, const ProgressCallback& progress, std::stop_token token,
                        EraseProgressPlan plan);

/// Waits for the erased card's new volume named `name` and mounts it hidden from the file
/// browser. Its mount path; absent when it never came back or couldn't be mounted and
/// proved the card's (the erase succeeded all the same). Throws
/// FormatError::changedAfterErase when, by then, another medium is in the card's reader.
std::optional<std::string> mountNewVolumeHidden(const Card& card, const std::string& name,
                                                const PartitionWaitSeams& seams = {});

/// Proves, once the card was erased, that the medium in its reader is still the card's.
/// Throws FormatError::changedAfterErase otherwise.
void checkSameMediumAfterErase(const Card& card);

/// Opens and proves the erased card's volume named `name` at `path` (openCheckedVolume()).
/// Absent when it can't be proved while the card's own medium is still in the reader (the
/// volume went away, say); throws FormatError::changedAfterErase when another one is.
std::optional<Fd> openErasedVolume(const Card& card, const std::string& name, const std::string& path);

/// Cleans the erased card's volume named `name` at `path` through a proved descriptor
/// (cleanCardVolume()). A volume that can't be proved while the card is still in the reader
/// gives the skip warning; throws FormatError::changedAfterErase when another medium is in
/// the reader before, during or after the cleaning.
CleaningResult cleanErasedVolume(const Card& card, const std::string& name, const std::string& path);

} // namespace flintel
