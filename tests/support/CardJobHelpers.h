#pragma once
// Helpers for the tests of the card steps and the jobs built on them (format, install,
// flash): a device preset, a log of progress reports, a small card with an old file on
// it, another card swapped into its reader, whether mounts are refused, pauses that don't
// wait, and the FormatError a step threw.
#include "base/Fd.h"
#include "base/FormatProgress.h"
#include "catalog/Catalog.h"
#include "disk/CardChecks.h"
#include "disk/Erase.h"
#include "support/BayFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace flintel::test {

/// A device preset that formats its cards with `filesystem`.
inline DevicePreset deviceWith(DevicePreset::Filesystem filesystem) {
    DevicePreset device;
    device.id = "handheld";
    device.filesystem = filesystem;
    return device;
}

/// Collects the progress reports, which arrive from the tools' reader threads too.
struct ProgressLog {
    std::mutex mutex;
    std::vector<FormatProgress> reports;
    /// Sees every report as it is made, outside the lock.
    std::function<void(const FormatProgress&)> onReport;

    ProgressCallback callback() {
        return [this](const FormatProgress& p) {
            {
                std::lock_guard lock(mutex);
                reports.push_back(p);
            }
            if (onReport) onReport(p);
        };
    }
};

/// Inserts a 64 MB card formatted as `filesystem` ("fat32", "exfat") with one old file,
/// saves.dat, small enough for CardSnapshot to read whole. Returns its disk identifier.
inline std::string insertCardWithOldFile(BayFixture& bay, const TempDir& dir, const std::string& filesystem = "fat32") {
    std::filesystem::create_directories(dir.path() / "old");
    writeFile(dir.path() / "old" / "saves.dat", "old card contents");
    CardOptions options;
    options.size = "64MB";
    options.filesystem = filesystem;
    options.files = dir.path() / "old";
    return bay.insert(options);
}

/// Pulls the card `disk` out of its reader and pushes another one into the same reader: a
/// 64 MB card with its own registry ID and a photo on its volume, as a user swapping cards would.
inline void swapInAnotherCard(BayFixture& bay, const std::string& disk, const TempDir& dir) {
    std::filesystem::create_directories(dir.path() / "photos");
    writeFile(dir.path() / "photos" / "IMG_0001.JPG", "someone else's photo");
    bay.remove(disk);
    CardOptions options;
    options.size = "64MB";
    options.name = "PHOTOS";
    options.files = dir.path() / "photos";
    options.disk = disk;
    bay.insert(options);
}

/// Pulls the card `disk` out and pushes another into the same reader whose volume carries
/// `name`, so it mounts where the first one's did, holding a note of its own and what macOS
/// leaves on a card: a trash folder, a companion file and folder settings.
inline void swapInACardNamed(BayFixture& bay, const std::string& disk, const TempDir& dir, const std::string& name) {
    const std::filesystem::path files = dir.path() / ("card named " + name);
    std::filesystem::create_directories(files / ".Trashes" / "501");
    writeFile(files / ".Trashes" / "501" / "draft.txt", "a draft");
    writeFile(files / "readme.txt", "someone else's notes");
    writeFile(files / "photo.jpg", "someone else's photo");
    writeFile(files / "._photo.jpg", "its companion");
    writeFile(files / ".DS_Store", "their folder settings");
    bay.remove(disk);
    CardOptions options;
    options.size = "64MB";
    options.name = name;
    options.files = files;
    options.disk = disk;
    bay.insert(options);
}

/// Whether a mount refusal for `disk` is in place in the bay.
inline bool mountsBlocked(const BayFixture& bay, const std::string& disk) {
    return std::filesystem::exists(bay.root() / "blocks" / disk);
}

/// Waits for the new volume without real pauses, counting them in `pauses` when given.
inline PartitionWaitSeams noPauses(int* pauses = nullptr) {
    PartitionWaitSeams seams;
    seams.pause = [pauses](std::chrono::milliseconds) {
        if (pauses) ++*pauses;
    };
    return seams;
}

/// Runs `body` and returns the FormatError it threw; any other outcome fails the test.
template <typename F> FormatError formatErrorOf(F&& body) {
    try {
        body();
    } catch (const FormatError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "other error: " << other.what();
        return FormatError::mountNotBlocked();
    }
    ADD_FAILURE() << "no FormatError thrown";
    return FormatError::mountNotBlocked();
}

} // namespace flintel::test
