// The flash job end to end against the card bay: every image kind written onto a
// simulated card, read back or not, and ejected; then every way it can fail, each with
// its exact text, what reached the card, and nothing left behind (descriptors, child
// processes, the mount refusal).
#include "writing/FlashJob.h"

#include "base/ByteCount.h"
#include "base/Error.h"
#include "disk/CardChecks.h"
#include "disk/CardDiscovery.h"
#include "support/BayFixture.h"
#include "support/CardJobHelpers.h"
#include "support/MountNamespace.h"
#include "writing/FirmwareInspector.h"
#include "writing/ImageWriter.h"
#include "writing/WritingFixtures.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>

using namespace flintel;
using namespace flintel::test;
namespace fs = std::filesystem;

namespace FLINTEL_TEST_FILE {

const std::string kPromptFailed = "macOS didn't allow writing to the card. The password prompt was canceled or failed.";

std::string bytes(int64_t n) { return formatByteCount(n, ByteCountStyle::decimal); }

CardOptions cardOf(const std::string& size, const std::string& disk = {}, bool mounted = true) {
    CardOptions options;
    options.size = size;
    options.disk = disk;
    options.mounted = mounted;
    return options;
}

// Child processes still attached to this process (the archive tool is reaped in the
// background after a stop, so this waits a little for it).
std::string liveChildren() {
    std::string children;
    for (int attempt = 0; attempt < 100; ++attempt) {
        children.clear();
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            try {
                children += readFile(task.path() / "children");
            } catch (const SystemError&) {
                // The thread ended after the listing; it has no children now.
            }
        }
        if (children.find_first_not_of(' ') == std::string::npos) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return children;
}

bool isEjected(const BayFixture& bay, const std::string& disk) {
    const auto record = nlohmann::json::parse(readFile(bay.root() / "disks" / disk / "disk.json"));
    return record.value("ejected", false) && !fs::exists(bay.rawDevicePath(disk));
}

struct FlashRun {
    std::optional<FlashResult> result;
    std::exception_ptr error;
    std::vector<FormatProgress> reports;

    std::string errorText() const { return error ? flintel::describe(error) : "no error"; }
};

FlashRun flash(const Card& card, const FirmwareSource& source, bool verify,
               const std::function<void(const FormatProgress&)>& onReport = {}, std::stop_token token = {}) {
    FlashRun run;
    std::mutex mutex;
    try {
        run.result = flashImage(
            card, source, verify ? ReadBack::follows : ReadBack::skipped, DiskImages::refused,
            [&](const FormatProgress& p) {
                {
                    std::lock_guard lock(mutex);
                    run.reports.push_back(p);
                }
                if (onReport) onReport(p);
            },
            token);
    } catch (...) {
        run.error = std::current_exception();
    }
    return run;
}

// One card in a fresh bay and a folder for image files.
struct CardBench {
    BayFixture bay;
    TempDir files{"flintel-images"};
    std::string disk;
    Card card;

    explicit CardBench(const std::string& size = "64MB") : disk(bay.insert(cardOf(size))), card(readCard(disk)) {}

    fs::path raw() const { return bay.rawPath(disk); }
};

constexpr int64_t kFailureImageSize = 9 * MiB + 300;

struct FailureContext {
    CardBench& setup;
    FirmwareSource& source;
    std::stop_source& stop;
    Bytes before; // the start of the card before the job
    bool reacted = false; // a case's reaction to a report has run in this job
};

struct FailureCase {
    const char* name;
    std::function<void(FailureContext&)> prepare;                         // before the job
    std::function<void(FailureContext&, const FormatProgress&)> onReport; // during it
    std::function<std::string(const CardBench&)> message;
    bool writes;   // some chunk reached the card
    bool unmounts; // the job got as far as unmounting
    bool verify = true;
    std::string cardSize = "64MB";
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::function<void(FailureContext&)> fault(std::string name, std::string value) {
    return [name, value](FailureContext& c) { c.setup.bay.fault(c.setup.disk, name, value); };
}

std::function<std::string(const CardBench&)> text(std::string t) {
    return [t](const CardBench&) { return t; };
}

// Runs `action` at the first report of each job whose message starts with `prefix`.
// What ran is kept with the job's context, so every run of the case reacts again.
std::function<void(FailureContext&, const FormatProgress&)> onMessage(std::string prefix,
                                                                      std::function<void(FailureContext&)> action) {
    return [prefix, action](FailureContext& c, const FormatProgress& p) {
        if (p.message.starts_with(prefix) && !std::exchange(c.reacted, true)) action(c);
    };
}

void stop(FailureContext& c) { c.stop.request_stop(); }

// Runs one case on a fresh card with a raw image of kFailureImageSize bytes: the job
// must fail with the case's exact text, touch the card only when the case says so, and
// leave no mount refusal, descriptor or child process behind; the card is never ejected.
void runFailureCase(const FailureCase& c) {
    CardBench setup(c.cardSize);
    const Bytes image = imageData(static_cast<size_t>(kFailureImageSize), 3);
    writeBytes(setup.files.path() / "game.img", image);
    FirmwareSource source = FirmwareInspector::inspect(setup.files.path() / "game.img");
    std::stop_source stopSource;
    FailureContext context{setup, source, stopSource, {}};
    if (c.prepare) c.prepare(context);
    context.before = bytesAt(setup.raw(), 0, 12 * MiB);
    const std::set<int> descriptors = openDescriptors();

    const FlashRun run = flash(
        setup.card, source, c.verify,
        [&](const FormatProgress& p) {
            if (c.onReport) c.onReport(context, p);
        },
        stopSource.get_token());

    ASSERT_TRUE(run.error) << "no error";
    EXPECT_EQ(run.errorText(), c.message(setup));
    EXPECT_EQ(bytesAt(setup.raw(), 0, 12 * MiB) != context.before, c.writes);
    const bool unmounted = !run.reports.empty() && run.reports.front().message == "Unmounting card";
    EXPECT_EQ(unmounted, c.unmounts);
    if (!c.unmounts) {
        EXPECT_FALSE(readCard(setup.disk).mountPoints().empty());
    }
    EXPECT_FALSE(isEjected(setup.bay, setup.disk));
    EXPECT_FALSE(mountsBlocked(setup.bay, setup.disk));
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(liveChildren(), "");
}

std::string caseName(const testing::TestParamInfo<FailureCase>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// Makes `name` in `folder` from `image`: the raw image, its gzip member, an xz file of
// 1 MiB blocks with the check its name says, or a stored zip or 7z archive holding it.
fs::path makeImageFile(const fs::path& folder, const std::string& name, const Bytes& image) {
    writeBytes(folder / "game.img", image);
    if (name == "game.img") return folder / name;
    if (name == "game.img.gz") {
        writeBytes(folder / name, gzipMember(image));
    } else if (name.ends_with(".img.xz")) {
        const std::string check = name.substr(0, name.find('.'));
        int status = -1;
        shellOutput("xz -0 -T0 --block-size=1MiB --check=" + check + " -c " + shellQuoted(folder / "game.img") +
                        " > " + shellQuoted(folder / name),
                    &status);
        EXPECT_EQ(status, 0) << name;
    } else {
        // Stored: these cases are about the entry's way through the job, not compression.
        const std::string format = name.ends_with(".zip") ? "zip" : "7zip";
        makeArchive(folder, folder / name, format, {"game.img"}, {"--options", format + ":compression=store"});
    }
    return folder / name;
}

class FlashEveryImageKind : public testing::TestWithParam<std::string> {};

TEST_P(FlashEveryImageKind, TheCardHoldsTheImagePaddedToWholeSectorsAndIsEjected) {
    const int64_t size = 5 * MiB + 300; // two chunks, the last one with a ragged end
    const Bytes image = imageData(static_cast<size_t>(size), 7);
    TempDir files("flintel-images");
    const fs::path file = makeImageFile(files.path(), GetParam(), image);

    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verified" : "not verified");
        CardBench setup;
        const FirmwareSource source = FirmwareInspector::inspect(file);
        const std::set<int> descriptors = openDescriptors();

        const FlashRun run = flash(setup.card, source, verify);
        ASSERT_TRUE(run.result) << run.errorText();
        EXPECT_EQ(*run.result, (FlashResult{std::string(verify ? "Written and verified" : "Written, not verified") +
                                                ", " + bytes(size) + ". Card ejected.",
                                            {}, false}));
        EXPECT_EQ(bytesAt(setup.raw(), 0, static_cast<size_t>(padded(size))),
                  image + Bytes(static_cast<size_t>(padded(size) - size), '\0'));
        EXPECT_TRUE(isEjected(setup.bay, setup.disk));
        EXPECT_FALSE(mountsBlocked(setup.bay, setup.disk));
        EXPECT_EQ(openDescriptors(), descriptors);
        EXPECT_EQ(liveChildren(), "");

        ASSERT_GE(run.reports.size(), 3u);
        EXPECT_EQ(run.reports[0], (FormatProgress{0, "Unmounting card"}));
        EXPECT_EQ(run.reports[1], (FormatProgress{0, "Waiting for permission"}));
        EXPECT_TRUE(run.reports[2].message.starts_with("Writing \u00B7 ")) << run.reports[2].message;
        EXPECT_EQ(run.reports.back(),
                  (FormatProgress{1.0, std::string(verify ? "Verifying" : "Writing") + " \u00B7 " + bytes(size)}));
    }
}

INSTANTIATE_TEST_SUITE_P(FlashJob, FlashEveryImageKind,
                         testing::Values("game.img", "game.img.gz", "none.img.xz", "crc32.img.xz", "crc64.img.xz",
                                         "sha256.img.xz", "game.zip", "game.7z"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(FlashJob, AnEjectFailureLeavesTheWriteStandingWithAWarning) {
    CardBench setup;
    setup.bay.fault(setup.disk, "ejectFails", "true");
    const Bytes image = imageData(5 * MiB);
    writeBytes(setup.files.path() / "game.img", image);
    const FlashRun run = flash(setup.card, FirmwareInspector::inspect(setup.files.path() / "game.img"), true);
    ASSERT_TRUE(run.result) << run.errorText();
    EXPECT_EQ(*run.result, (FlashResult{"Written and verified, " + bytes(5 * MiB) + ".",
                                        {"Couldn't eject. Eject it in Finder before unplugging."}, true}));
    EXPECT_EQ(bytesAt(setup.raw(), 0, image.size()), image);
    EXPECT_FALSE(isEjected(setup.bay, setup.disk));
    EXPECT_FALSE(mountsBlocked(setup.bay, setup.disk));
}

// A card pulled mid-job and another pushed into its reader: the writer's descriptor may
// still reach the card that left (the bay's does), so neither the write nor the read-back
// proves anything about the card in the reader. The job ends as a changed card, leaves the
// new card untouched and in the reader, and reads nothing back once the write found it.
TEST(FlashJob, ACardSwappedDuringTheWriteOrTheReadBackIsAChangedCard) {
    const int64_t size = 9 * MiB;
    struct Case {
        const char* what;
        bool verify;
        std::function<bool(const FormatProgress&)> swapAt;
        bool readBack; // the job went on to read the card back
    };
    const Case cases[] = {
        {"during the write, to be read back", true,
         [](const FormatProgress& p) { return p.message.starts_with("Writing"); }, false},
        {"during the write, not read back", false,
         [](const FormatProgress& p) { return p.message.starts_with("Writing"); }, false},
        {"once it was read back", true,
         [&](const FormatProgress& p) { return p.message == "Verifying \u00B7 " + bytes(size); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardBench setup;
        TempDir other;
        writeBytes(setup.files.path() / "game.img", imageData(size));
        bool swapped = false;
        Bytes otherBefore;
        const FlashRun run = flash(setup.card, FirmwareInspector::inspect(setup.files.path() / "game.img"), c.verify,
                                   [&](const FormatProgress& p) {
                                       if (!c.swapAt(p) || std::exchange(swapped, true)) return;
                                       swapInAnotherCard(setup.bay, setup.disk, other);
                                       otherBefore = bytesAt(setup.raw(), 0, 12 * MiB);
                                   });
        ASSERT_TRUE(swapped);
        EXPECT_EQ(run.errorText(),
                  setup.disk + " changed during the write (card swapped?). Flash again before using the card.");
        EXPECT_TRUE(bytesAt(setup.raw(), 0, 12 * MiB) == otherBefore);
        const bool readBack = std::any_of(run.reports.begin(), run.reports.end(), [](const FormatProgress& p) {
            return p.message.starts_with("Verifying");
        });
        EXPECT_EQ(readBack, c.readBack);
        EXPECT_FALSE(isEjected(setup.bay, setup.disk));
        EXPECT_NE(readCard(setup.disk).registryID, setup.card.registryID);
        EXPECT_FALSE(mountsBlocked(setup.bay, setup.disk));
    }
}

// A card pulled while the job waits for permission to open it: the open fails, and the
// job says the card changed rather than what the open met, whichever way it opens.
TEST(FlashJob, ACardPulledBeforeTheDeviceOpensIsAChangedCard) {
    for (const bool needsAuthorization : {false, true}) {
        SCOPED_TRACE(needsAuthorization ? "opened by the privileged tool" : "opened directly");
        CardBench setup;
        if (needsAuthorization) setup.bay.fault(setup.disk, "needsAuthorization", "true");
        writeBytes(setup.files.path() / "game.img", imageData(MiB));
        bool pulled = false;
        const FlashRun run = flash(setup.card, FirmwareInspector::inspect(setup.files.path() / "game.img"), true,
                                   [&](const FormatProgress& p) {
                                       if (p.message != "Waiting for permission" || std::exchange(pulled, true)) return;
                                       setup.bay.remove(setup.disk);
                                   });
        ASSERT_TRUE(pulled);
        EXPECT_EQ(run.errorText(), setup.disk + " changed since you confirmed (card swapped?). Nothing was erased. "
                                                "Check the card and try again.");
        EXPECT_FALSE(mountsBlocked(setup.bay, setup.disk));
    }
}

// Bytes no compressor shrinks, so that two images of one size pack into files of one size.
Bytes noise(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size, '\0');
    for (char& byte : out) byte = static_cast<char>(rng());
    return out;
}

// Another file of the same size and date renamed onto the image's path once the job has
// checked it: the job writes the bytes of the file it checked, read through the one
// descriptor it opened, for every way an image is read.
TEST(FlashJob, AnImageRenamedOntoItsPathMidJobIsNotWhatGetsWritten) {
    const int64_t size = 5 * MiB + 300;
    for (const std::string name : {"game.img", "crc64.img.xz", "game.zip"}) {
        SCOPED_TRACE(name);
        CardBench setup;
        const Bytes image = noise(static_cast<size_t>(size), 11);
        fs::create_directories(setup.files.path() / "checked");
        fs::create_directories(setup.files.path() / "other");
        const fs::path file = makeImageFile(setup.files.path() / "checked", name, image);
        const fs::path impostor = makeImageFile(setup.files.path() / "other", name, noise(static_cast<size_t>(size), 12));
        ASSERT_EQ(fs::file_size(impostor), fs::file_size(file));
        fs::last_write_time(impostor, fs::last_write_time(file));
        const FirmwareSource source = FirmwareInspector::inspect(file);

        bool renamed = false;
        const FlashRun run = flash(setup.card, source, true, [&](const FormatProgress& p) {
            if (p.message == "Unmounting card" && !std::exchange(renamed, true)) fs::rename(impostor, file);
        });
        ASSERT_TRUE(renamed);
        ASSERT_TRUE(run.result) << run.errorText();
        EXPECT_TRUE(bytesAt(setup.raw(), 0, static_cast<size_t>(size)) == image);
    }
}

class FlashFailsBeforeTheFirstWrite : public testing::TestWithParam<FailureCase> {};
TEST_P(FlashFailsBeforeTheFirstWrite, WithItsTextAndTheCardUntouched) { runFailureCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(FlashJob, FlashFailsBeforeTheFirstWrite, testing::Values(
        FailureCase{"a file set",
         [](FailureContext& c) {
             c.source.kind = FirmwareSource::Kind::files(3);
             c.source.url = c.source.url.parent_path() / "set.zip";
         },
         {}, text("Can't use set.zip. Use .img, .img.gz, .img.xz, .zip or .7z."), false, false},
        FailureCase{"the file changed",
         [](FailureContext& c) { writeBytes(c.source.url, imageData(100)); }, {},
         text("game.img changed after it was checked. Choose it again. Nothing was erased."),
         false, false},
        FailureCase{"an image on the card itself",
         [](FailureContext& c) {
             const fs::path onCard = *c.setup.bay.mountedPath(c.setup.disk + "s1") / "game.img";
             fs::copy_file(c.source.url, onCard);
             c.source = FirmwareInspector::inspect(onCard);
         },
         {}, text("game.img is on the card that would be erased. Copy it somewhere else first. Nothing was erased."),
         false, false},
        FailureCase{"another card in the reader before the job",
         [](FailureContext& c) {
             c.setup.bay.remove(c.setup.disk);
             c.setup.bay.insert(cardOf("64MB", c.setup.disk));
         },
         {},
         [](const CardBench& s) {
             return s.disk + " changed since you confirmed (card swapped?). Nothing was erased. Check the card and try again.";
         },
         false, false},
        FailureCase{"an image larger than the card", [](FailureContext& c) { c.source.expandedSize = 90'000'000; }, {},
         text("The image is 90 MB; the card holds 64 MB."), false, false},
        FailureCase{"stopped before it began", stop, {}, text("Cancelled"), false, false},
        FailureCase{"mounts can't be refused",
         [](FailureContext& c) {
             fs::remove_all(c.setup.bay.root() / "blocks");
             writeBytes(c.setup.bay.root() / "blocks", "not a folder");
         },
         {},
         text("Writing failed: macOS couldn't be stopped from mounting the card during the write. Nothing was written."),
         false, false},
        FailureCase{"the card can't be unmounted",
         [](FailureContext& c) {
             c.setup.bay.fault(c.setup.disk, "unmountDiskFails", "true");
             c.setup.bay.fault(c.setup.disk, "forceUnmountFails", "true");
         },
         {}, text("Another app is using this card. Close its files and try again. Nothing was erased."), false, true},
        FailureCase{"the password prompt canceled",
         [](FailureContext& c) {
             c.setup.bay.fault(c.setup.disk, "needsAuthorization", "true");
             c.setup.bay.fault(c.setup.disk, "authorization", "canceled");
         },
         {}, text(kPromptFailed), false, true},
        FailureCase{"the device busy", fault("openError", "16"), {},
         [](const CardBench& s) {
             return "Writing failed: open " + s.bay.rawDevicePath(s.disk).string() + ": Device or resource busy";
         },
         false, true},
        FailureCase{"the open tool fails after sending",
         [](FailureContext& c) {
             c.setup.bay.fault(c.setup.disk, "needsAuthorization", "true");
             c.setup.bay.fault(c.setup.disk, "authopenFailsAfterSend", "true");
         },
         {}, text(kPromptFailed), false, true},
        FailureCase{"the card swapped while the prompt shows", {},
         onMessage("Waiting for permission",
                   [](FailureContext& c) {
                       c.setup.bay.remove(c.setup.disk);
                       c.setup.bay.insert(cardOf("64MB", c.setup.disk, false));
                       c.before = bytesAt(c.setup.raw(), 0, 12 * MiB);
                   }),
         [](const CardBench& s) {
             return s.disk + " changed since you confirmed (card swapped?). Nothing was erased. Check the card and try again.";
         },
         false, true},
        FailureCase{"the file changed in place while the prompt shows", {},
         onMessage("Waiting for permission",
                   [](FailureContext& c) { writeBytes(c.source.url, imageData(static_cast<size_t>(kFailureImageSize), 4)); }),
         text("game.img changed after it was checked. Choose it again. Nothing was erased."), false, true},
        FailureCase{"stopped while waiting for permission", {}, onMessage("Waiting for permission", stop), text("Cancelled"),
         false, true}),
    caseName);

class FlashFailsDuringTheWrite : public testing::TestWithParam<FailureCase> {};
TEST_P(FlashFailsDuringTheWrite, WithItsText) { runFailureCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(FlashJob, FlashFailsDuringTheWrite, testing::Values(
        FailureCase{"too large during the write (no size known in advance)",
         [](FailureContext& c) {
             writeBytes(c.source.url.parent_path() / "big.img.gz", gzipMember(imageData(12 * MiB)));
             c.source = FirmwareInspector::inspect(c.source.url.parent_path() / "big.img.gz");
         },
         {}, text("The image is larger than the card, which holds 8 MB. The card was partly overwritten; flash an "
                  "image that fits before using it."),
         true, true, true, "8MB"},
        FailureCase{"one byte more than expected", [](FailureContext& c) { c.source.expandedSize = *c.source.expandedSize - 1; }, {},
         text("The image is incomplete (" + bytes(kFailureImageSize) + " of " + bytes(kFailureImageSize - 1) + "). Flash again."), true, true},
        FailureCase{"one byte less than expected", [](FailureContext& c) { c.source.expandedSize = *c.source.expandedSize + 1; }, {},
         text("The image is incomplete (" + bytes(kFailureImageSize) + " of " + bytes(kFailureImageSize + 1) + "). Flash again."), true, true},
        FailureCase{"an empty image",
         [](FailureContext& c) {
             writeBytes(c.source.url.parent_path() / "empty.img", "");
             c.source.url = c.source.url.parent_path() / "empty.img";
             c.source.fileSize = 0;
             c.source.expandedSize = 0;
             c.source.modified = FirmwareInspector::inspect(c.setup.files.path() / "game.img").modified;
             const auto stamp = fs::last_write_time(c.setup.files.path() / "game.img");
             fs::last_write_time(c.source.url, stamp);
         },
         {}, text("The image in empty.img is empty."), false, true},
        FailureCase{"a card that reads back other data at 8 MiB", fault("readBackFault", std::to_string(8 * MiB)), {},
         text("Verify failed at 8.4 MB. The card may be fake or failing."), true, true},
        FailureCase{"stopped after the first chunk", {}, onMessage("Writing", stop),
         text("Stopped partway. Flash again before using the card."), true, true}),
    caseName);

// The bay's device node is only a name: pointed at another card's raw file, the flash
// must notice that what it opened is not the confirmed card before writing anything.
TEST(FlashJob, ADeviceNodeLeadingToAnotherCardIsRefusedBeforeAnyWrite) {
    CardBench setup;
    const std::string other = setup.bay.insert(cardOf("64MB"));
    fs::remove(setup.bay.rawDevicePath(setup.disk));
    fs::create_symlink(setup.bay.rawPath(other), setup.bay.rawDevicePath(setup.disk));
    writeBytes(setup.files.path() / "game.img", imageData(9 * MiB));
    const Bytes cardBefore = bytesAt(setup.raw(), 0, 12 * MiB);
    const Bytes otherBefore = bytesAt(setup.bay.rawPath(other), 0, 12 * MiB);

    const FlashRun run = flash(setup.card, FirmwareInspector::inspect(setup.files.path() / "game.img"), true);
    EXPECT_EQ(run.errorText(),
              setup.disk + " changed since you confirmed (card swapped?). Nothing was erased. Check the card and try again.");
    EXPECT_TRUE(bytesAt(setup.bay.rawPath(other), 0, 12 * MiB) == otherBefore);
    EXPECT_TRUE(bytesAt(setup.raw(), 0, 12 * MiB) == cardBefore);
    EXPECT_FALSE(isEjected(setup.bay, setup.disk));
    EXPECT_FALSE(isEjected(setup.bay, other));
    EXPECT_FALSE(mountsBlocked(setup.bay, setup.disk));
}

// In a namespace of its own, mounts a folder deep in the card's volume a second time and
// flashes the image stored there, as seen through that mount. 0 when the job refused it
// and the card is untouched.
int flashThroughAMountOfAFolderOfTheCard() {
    if (!enterOwnMountNamespace()) return 2;
    CardBench setup;
    const fs::path folder = *setup.bay.mountedPath(setup.disk + "s1") / "sub" / "Images";
    fs::create_directories(folder);
    writeBytes(folder / "game.img", imageData(MiB));
    const fs::path mounted = setup.files.path() / "Images";
    fs::create_directories(mounted);
    EXPECT_TRUE(bindMount(folder, mounted));
    const Bytes before = bytesAt(setup.raw(), 0, 2 * MiB);

    const FlashRun run = flash(setup.card, FirmwareInspector::inspect(mounted / "game.img"), true);
    EXPECT_EQ(run.errorText(), "game.img is on the card that would be erased. Copy it somewhere else first. "
                               "Nothing was erased.");
    EXPECT_TRUE(bytesAt(setup.raw(), 0, 2 * MiB) == before);
    EXPECT_FALSE(mountsBlocked(setup.bay, setup.disk));
    return testing::Test::HasFailure() ? 1 : 0;
}

// The erase would take the image with it, whichever folder of the card it is reached by.
TEST(FlashJob, AnImageReachedThroughAMountOfAFolderOfTheCardIsRefused) {
    if (!canBindMountInOwnNamespace()) GTEST_SKIP() << "no mount namespace of our own here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(flashThroughAMountOfAFolderOfTheCard()), testing::ExitedWithCode(0), "");
}

// Between any two chunks (where a stop, a failure or a kill may end the write) the card
// lists no volume: neither the image's, half written, nor its old one, half overwritten.
// Once the whole image is on it, it lists the image's own volume.
TEST(FlashJob, TheCardListsNoVolumeUntilTheWholeImageIsOnIt) {
    CardBench setup;
    CardOptions flashed = cardOf("14MB", {}, false);
    flashed.name = "FLASHED";
    const std::string source = setup.bay.insert(flashed);
    const fs::path image = setup.files.path() / "flashed.img";
    fs::copy_file(setup.bay.rawPath(source), image);
    const int64_t size = static_cast<int64_t>(fs::file_size(image));
    ASSERT_EQ(readCard(setup.disk).partitions.size(), 1u);

    std::vector<std::vector<std::string>> listed; // the card's volumes at each chunk's report
    std::vector<std::string> atTheEnd;
    auto volumes = [&] {
        std::vector<std::string> names;
        for (const Partition& partition : readCard(setup.disk).partitions) names.push_back(partition.volumeName);
        return names;
    };
    const FlashRun run = flash(setup.card, FirmwareInspector::inspect(image), true, [&](const FormatProgress& p) {
        if (p.message == "Writing \u00B7 " + bytes(size)) atTheEnd = volumes();
        else if (p.message.starts_with("Writing")) listed.push_back(volumes());
    });
    ASSERT_TRUE(run.result) << run.errorText();
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& names : listed) EXPECT_EQ(names, std::vector<std::string>{});
    EXPECT_EQ(atTheEnd, std::vector<std::string>{"FLASHED"});
}

TEST(FlashJob, AStoppedArchiveWriteEndsTheArchiveTool) {
    CardBench setup;
    fs::create_directories(setup.files.path() / "in");
    writeBytes(setup.files.path() / "in" / "game.img", imageData(12 * MiB, 5));
    const FirmwareSource source =
        FirmwareInspector::inspect(makeArchive(setup.files.path() / "in", setup.files.path() / "game.zip", "zip", {"game.img"}));
    std::stop_source stop;
    const FlashRun run = flash(
        setup.card, source, true,
        [&](const FormatProgress& p) {
            if (p.message.starts_with("Writing")) stop.request_stop();
        },
        stop.get_token());
    EXPECT_EQ(run.errorText(), "Stopped partway. Flash again before using the card.");
    EXPECT_EQ(liveChildren(), "");
    EXPECT_FALSE(mountsBlocked(setup.bay, setup.disk));
}

// Another card pushed into the reader once the image was written, unread: the write stands,
// and the card now in the reader is neither ejected nor left to the user to eject as this one.
TEST(FlashJob, ACardSwappedInOnceTheWriteIsDoneIsNotEjected) {
    CardBench setup;
    TempDir other;
    const int64_t size = 5 * MiB;
    writeBytes(setup.files.path() / "game.img", imageData(size));
    bool swapped = false;
    const FlashRun run = flash(setup.card, FirmwareInspector::inspect(setup.files.path() / "game.img"), false,
                               [&](const FormatProgress& p) {
                                   if (p.message != "Writing \u00B7 " + bytes(size) || std::exchange(swapped, true)) return;
                                   swapInAnotherCard(setup.bay, setup.disk, other);
                               });
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(run.result) << run.errorText();
    EXPECT_EQ(*run.result, (FlashResult{"Written, not verified, " + bytes(size) + ".",
                                        {"The card changed, so it wasn't ejected."}, false}));
    EXPECT_FALSE(isEjected(setup.bay, setup.disk));
    EXPECT_FALSE(mountsBlocked(setup.bay, setup.disk));
}

} // namespace FLINTEL_TEST_FILE
