#include "writing/FlashJob.h"

#include "base/ByteCount.h"
#include "base/Error.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/Task.h"
#include "disk/CardChecks.h"
#include "disk/CardDiscovery.h"
#include "disk/MountBlocker.h"
#include "platform/MediaIdentity.h"
#include "platform/Paths.h"
#include "writing/FirmwareInspector.h"
#include "writing/ImageStream.h"
#include "writing/ImageWriter.h"
#include "writing/RawDevice.h"

#include <exception>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <mutex>

namespace flintel {
namespace {

void report(const ProgressCallback& progress, double fraction, const char* message) {
    if (progress) progress(FormatProgress{fraction, message});
}

// What the write task hands back to the job that waits for it.
struct WriteOutcome {
    std::mutex mutex;
    int64_t written = 0;
    std::exception_ptr failure;
};

// The threaded xz decoder holds a few whole decoded blocks per thread (tens of MiB each).
// Once they are freed, the allocator keeps them in per-thread pools, so each later flash
// would add its own share; hand the free pages back to the system instead.
void returnDecoderMemory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// True while the medium under `bsdName` is the one recorded as `registryID` and is the
// device `device` was opened on. The device node is only a name, and a reader takes
// whatever card is pushed into it: a pulled card's writes and reads may even go on
// through the descriptor, so only this tells that they reached the confirmed card.
bool isConfirmedMedium(int device, std::optional<uint64_t> registryID, const std::string& bsdName) {
    const std::optional<platform::DeviceFile> medium = platform::mediumDevice(bsdName);
    if (!medium || platform::deviceOfDescriptor(device) != medium) return false;
    if (!registryID) return false;
    const std::optional<uint64_t> current = flintel::registryID(bsdName);
    return current && *current == *registryID;
}

} // namespace

std::string rawDevicePath(const std::string& bsdName) {
    return (platform::deviceRoot() / ("r" + bsdName)).string();
}

int64_t writeToDevice(const std::string& path, std::optional<uint64_t> registryID, const std::string& bsdName,
                      int64_t cardSize, const FirmwareSource& source, Fd image, ReadBack readBack,
                      const ProgressCallback& progress, std::stop_token token) {
    Fd device;
    try {
        device = openDevice(path);
    } catch (...) {
        // A card pulled (or swapped) while the password prompt was open fails the open with
        // "No such file or directory" and the like: that the card changed is the news.
        const std::optional<uint64_t> current = registryID ? flintel::registryID(bsdName) : std::nullopt;
        if (!current || *current != *registryID) throw FormatError::deviceChanged(bsdName);
        throw;
    }

    // The password prompt may have stayed open for a long time: the device opened now
    // must be the very medium the user confirmed before a single byte goes to it.
    if (!isConfirmedMedium(device.get(), registryID, bsdName)) throw FormatError::deviceChanged(bsdName);
    const std::optional<int64_t> capacity = deviceCapacity(device.get());
    if (!capacity || *capacity != cardSize) throw FormatError::deviceChanged(bsdName);

    // The file opened when the job began, unchanged still now that the write starts.
    FirmwareInspector::checkUnchanged(source, image.get());
    // A card pulled (or swapped) mid-write is no card written and verified: the medium
    // is proved again once the image is on it and once it was read back.
    auto proveMedium = [&] {
        if (!isConfirmedMedium(device.get(), registryID, bsdName)) throw FlashError::cardChanged(bsdName);
    };
    int64_t written;
    {
        struct ReturnMemoryAfterwards {
            ~ReturnMemoryAfterwards() { returnDecoderMemory(); }
        } afterwards; // on every way out, once the stream below is gone
        ImageStream stream(source, std::move(image));
        written = writeImage(stream, device.get(), cardSize, source.expandedSize, readBack, progress, token,
                             proveMedium);
    }
    if (readBack == ReadBack::follows) proveMedium();
    device.reset();
    return written;
}

FlashResult flashImage(const Card& card, const FirmwareSource& source, ReadBack readBack, DiskImages diskImages,
                       const ProgressCallback& progress, std::stop_token token) {
    if (source.kind.isFiles()) throw FirmwareError::unsupported(source.url.filename().string());
    // Opened once, here: the bytes written are those of the file checked, whatever is
    // renamed onto its path while the job runs.
    auto image = std::make_shared<Fd>(FirmwareInspector::openUnchanged(source));
    checkCardUnchanged(card, diskImages);
    // An image on the card would go with the unmount, halfway through being read.
    FirmwareInspector::checkNotOnCard(source, card);
    if (source.expandedSize && *source.expandedSize > card.disk.size)
        throw FlashError::tooLarge(*source.expandedSize, card.disk.size);
    checkCancellation(token);

    // Lives until the job ends, so no volume of the new image mounts while its partition
    // table is being written; released on every way out.
    std::shared_ptr<MountBlocker> blocker = MountBlocker::create(card.disk.identifier);
    if (!blocker)
        throw FlashError::io("macOS couldn't be stopped from mounting the card during the write. Nothing was written.");

    report(progress, 0, "Unmounting card");
    unmountDisk(card);
    report(progress, 0, "Waiting for permission");

    auto outcome = std::make_shared<WriteOutcome>();
    Task write = Task::run([outcome, path = rawDevicePath(card.disk.identifier), registryID = card.registryID,
                            bsdName = card.disk.identifier, cardSize = card.disk.size, source, image, readBack,
                            progress](std::stop_token writeToken) {
        try {
            const int64_t written = writeToDevice(path, registryID, bsdName, cardSize, source, std::move(*image),
                                                  readBack, progress, writeToken);
            std::lock_guard lock(outcome->mutex);
            outcome->written = written;
        } catch (...) {
            std::lock_guard lock(outcome->mutex);
            outcome->failure = std::current_exception();
        }
    });
    {
        // Stop reaches the write while the job waits for it; the write owns the device
        // and the stream, so the job always waits for it to let go of them.
        std::stop_callback forwardStop(token, [&write] { write.cancel(); });
        write.wait();
    }

    int64_t written;
    {
        std::lock_guard lock(outcome->mutex);
        if (outcome->failure) std::rethrow_exception(outcome->failure);
        written = outcome->written;
    }

    enum class Eject { done, failed, cardChanged } ejected = Eject::done;
    try {
        eject(card);
    } catch (const FormatError&) {
        // Another card is in the reader now: it is not ours to eject, here or later.
        log::caught("writing", "ejecting ", card.disk.identifier, " after the flash");
        ejected = Eject::cardChanged;
    } catch (const std::exception&) {
        log::caught("writing", "ejecting ", card.disk.identifier, " after the flash");
        ejected = Eject::failed; // the write stands; the user is told to eject it themselves
    }

    FlashResult result;
    result.summary = std::string(readBack == ReadBack::follows ? "Written and verified" : "Written, not verified") + ", " +
                     formatByteCount(written, ByteCountStyle::decimal) +
                     (ejected == Eject::done ? ". Card ejected." : ".");
    if (ejected == Eject::failed) result.warnings.emplace_back("Couldn't eject. Eject it in Finder before unplugging.");
    if (ejected == Eject::cardChanged) result.warnings.emplace_back("The card changed, so it wasn't ejected.");
    result.ejectNext = ejected == Eject::failed;
    return result;
}

} // namespace flintel
