#pragma once
// The whole "Flash…" action once the user confirmed it: the image file and the card
// are checked again, the system is kept from mounting the card, the card is
// unmounted, the decoded image is written to its raw device (and read back when
// asked), and the card is ejected. The raw write runs on a task of its own, so a
// Stop reaches it even while it waits for the password prompt or the device.
#include "base/Fd.h"
#include "base/FormatProgress.h"
#include "disk/Card.h"
#include "writing/FirmwareSource.h"
#include "writing/ImageWriter.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace flintel {

/// What a finished flash reports.
struct FlashResult {
    /// "Written and verified, 2.1 GB. Card ejected." and the like.
    std::string summary;
    /// Lines to show below the result; empty after a clean eject.
    std::vector<std::string> warnings;
    /// True when the card is still attached and the window should offer "Eject".
    bool ejectNext = false;

    friend bool operator==(const FlashResult&, const FlashResult&) = default;
};

/// The raw device node of a card on this machine: the device root, then "r" and the
/// BSD name (such as ".../dev/rdisk4").
std::string rawDevicePath(const std::string& bsdName);

/// Flashes `source` (an inspected image) onto `card` as the user confirmed it. Blocking;
/// run it off the main thread. `diskImages` is passed on to the card check only.
/// Progress: "Unmounting card", "Waiting for permission", "Writing · …", "Verifying · …".
/// Throws FirmwareError (a file set, a changed file, an image on the card), FormatError (a
/// changed, busy or locked card), FlashError (cardChanged for a card pulled or swapped
/// during the write or the read-back), the tools' and the stream's errors, and CancellationError
/// when stopped before anything was written. Nothing the job opened or started outlives it.
FlashResult flashImage(const Card& card, const FirmwareSource& source, ReadBack readBack, DiskImages diskImages,
                       const ProgressCallback& progress, std::stop_token token = {});

/// The raw write itself: opens `path` (asking for a password when needed), proves that
/// the device is still the medium `registryID` of size `cardSize` under `bsdName` (else
/// FormatError::deviceChanged, before any byte is written), checks `image` (the source's
/// file, opened by the job) once more and writes the image streamed from it, reading it
/// back with ReadBack::follows. Proves the medium again once the image is written and once it is
/// read back (else FlashError::cardChanged). Returns the image bytes written. The device
/// and the stream are closed on every path.
int64_t writeToDevice(const std::string& path, std::optional<uint64_t> registryID, const std::string& bsdName,
                      int64_t cardSize, const FirmwareSource& source, Fd image, ReadBack readBack,
                      const ProgressCallback& progress, std::stop_token token = {});

} // namespace flintel
