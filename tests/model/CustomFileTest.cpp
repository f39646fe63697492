// A firmware file of the user's own: the choice it makes, its inspection and
// checksum check in the background, and the cancellations that make an
// inspection leave no trace.
#include "JobFixture.h"

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

using Choice = AppModel::FirmwareChoice;
using Outcome = FirmwareChecksum::Outcome;

// Hands firmware files to a model whose release lookup, inspection and checksum check are faked.
// The file's name decides its fate: slow.img waits at a gate, .txt is refused, .zip becomes a
// files source and other names an image source. useFirmwareFile() starts an inspection in the
// background, and settleInspection() waits until its result has reached the model. The tests of
// replaced or cancelled inspections hold one at the gate, give the model something else to do,
// then open the gate and check that the late result changes nothing.
class CustomFile : public ModelTest {
protected:
    CustomFile() {
        services.latestRelease = [](const std::string&, const std::string&, std::stop_token) {
            return asset("v1.0", "alpha-1.0.zip");
        };
        services.inspect = [this](const std::filesystem::path& file) {
            // Holds the inspection in flight until the test opens the gate, which makes the order
            // of events certain without timed sleeps.
            if (file.filename() == "slow.img") slow.pass();
            if (file.extension() == ".txt") throw FirmwareError::unsupported(file.filename().string());
            return file.extension() == ".zip" ? filesSource(file.string()) : imageSource(file.string());
        };
        services.checkChecksum = [this](const FirmwareSource&, const std::string& url, std::stop_token) {
            std::lock_guard lock(mutex);
            // Recorded before the possible throw, so a check that fails to read the file still
            // shows which list it was given.
            checkedURLs.push_back(url);
            if (readError) throw SystemError(*readError, EIO);
            return outcome;
        };
    }
    void TearDown() override {
        // Comes first because a test that stopped at a failed assertion may have left an
        // inspection at the gate, where it would never finish.
        slow.open();
        ModelTest::TearDown();
    }

    /// A catalog whose download-page firmware names a checksum list per device key.
    Catalog pagedCatalog(std::optional<std::string> key) {
        auto catalog = sampleCatalog();
        // The {key} part is filled from the device's firmware entry, so the key mini-v2 leads to
        // the list mini-v2.txt.
        catalog.firmware[2].checksums = "https://raw.example.invalid/sums/{key}.txt";
        // Both indexes depend on the order of sampleCatalog(): firmware 2 has to be the paged one
        // and device 3 bolt-mini, or the tests would select entries without these changes.
        catalog.devices[3].firmware->front().key = key;
        return catalog;
    }

    // Waits for the flag, then for the task itself, and drains last so that anything the task
    // posted on its way out is applied too. It follows the model's current task only; an
    // inspection that has been replaced needs a handle of its own.
    void settleInspection() {
        ASSERT_TRUE(queue().runUntil([&] { return !model->isInspectingFirmware(); }));
        model->inspectTask().waitFor(5000);
        queue().drain();
    }

    // Returns a copy made under the lock, so the caller can compare it while a check may still be
    // adding to the list.
    std::vector<std::string> urls() {
        std::lock_guard lock(mutex);
        return checkedURLs;
    }

    Gate slow;
    std::mutex mutex;
    std::vector<std::string> checkedURLs;
    Outcome outcome = Outcome::matches;
    std::optional<std::string> readError; ///< thrown by the check when set
};

TEST_F(CustomFile, AFileDroppedOverAReleaseFirmwareBecomesTheCustomChoice) {
    auto& m = make(sampleCatalog(), false);
    m.setDeviceID("acme-one");
    settleRelease();
    ASSERT_TRUE(m.latestRelease());

    m.useFirmwareFile("/downloads/own.img");
    // Checked before the queue runs: the choice changes at once, while the file itself appears
    // only after its inspection.
    EXPECT_EQ(m.firmwareChoice(), Choice::custom());
    EXPECT_TRUE(m.isInspectingFirmware());
    EXPECT_FALSE(m.latestRelease()); // the release check cleared it
    settleInspection();
    EXPECT_EQ(m.customFirmware(), imageSource("/downloads/own.img"));
    EXPECT_FALSE(m.checksumNote());
    EXPECT_FALSE(m.firmwareError());
    // The fake would have answered with a match and left a note, so an empty list shows that the
    // check was never called.
    EXPECT_TRUE(urls().empty());
    EXPECT_EQ(m.action(), AppModel::Action::flash);
}

// A file for a download-page firmware keeps that firmware as the choice instead of turning it into
// a custom one. Each outcome sets either a note or an error, not both: a match or an impossible
// check keeps the file with a note, while a mismatch or a read error drops the file.
TEST_F(CustomFile, ADownloadPageFileIsCheckedAgainstItsPublishedList) {
    struct Case {
        Outcome outcome;
        std::optional<std::string> note;
        std::optional<std::string> error;
        std::optional<std::string> readError = std::nullopt;
    };
    const std::string unreadable = "Couldn't read /downloads/paged-2.zip: Input/output error";
    const Case cases[] = {
        {Outcome::matches, "Matches Paged FW's published checksum.", std::nullopt},
        {Outcome::unchecked, "Couldn't check this file against Paged FW's checksum.", std::nullopt},
        {Outcome::mismatch, std::nullopt, "This isn't the Paged FW image for Mini, or it's damaged. Download it again."},
        // A file the check couldn't read is refused with what went wrong.
        {Outcome::matches, std::nullopt, unreadable, unreadable},
    };
    for (const auto& c : cases) {
        // The fake reads these members when the check runs, so they must be in place before the
        // file is handed over.
        outcome = c.outcome;
        readError = c.readError;
        checkedURLs.clear();
        auto& m = make(pagedCatalog("mini-v2"), false);
        m.setDeviceID("bolt-mini");
        m.useFirmwareFile("/downloads/paged-2.zip");
        EXPECT_EQ(m.firmwareChoice(), Choice::latest("paged"));
        settleInspection();
        EXPECT_EQ(urls(), std::vector<std::string>{"https://raw.example.invalid/sums/mini-v2.txt"});
        EXPECT_EQ(m.checksumNote(), c.note);
        EXPECT_EQ(m.firmwareError(), c.error);
        // The file is kept exactly when there is no error; an unchecked file is therefore still
        // usable.
        EXPECT_EQ(m.customFirmware().has_value(), !c.error);
        EXPECT_EQ(m.firmwareChoice(), Choice::latest("paged"));
    }
}

// An address without {key} is used as it stands and needs no key. With {key}, each occurrence is
// replaced, so a1 gives a1/a1.txt; if the key is missing there is no address at all, rather than
// one with the placeholder left in it.
TEST_F(CustomFile, ChecksumListAddress) {
    auto option = [](std::optional<std::string> checksums, std::optional<std::string> key) {
        AppModel::FirmwareOption o;
        o.firmware.checksums = std::move(checksums);
        o.key = std::move(key);
        return o;
    };
    EXPECT_EQ(AppModel::checksumListURL(option(std::nullopt, "k")), std::nullopt);
    EXPECT_EQ(AppModel::checksumListURL(option("https://h.invalid/sums.txt", std::nullopt)),
              "https://h.invalid/sums.txt");
    EXPECT_EQ(AppModel::checksumListURL(option("https://h.invalid/{key}/{key}.txt", "a1")),
              "https://h.invalid/a1/a1.txt");
    EXPECT_EQ(AppModel::checksumListURL(option("https://h.invalid/{key}.txt", std::nullopt)), std::nullopt);
    // A key with a space in it is refused, not escaped into the address.
    EXPECT_EQ(AppModel::checksumListURL(option("https://h.invalid/{key}.txt", "two words")), std::nullopt);
}

// The list's address needs a key this device doesn't have, so there is nothing to check against
// and the file is accepted as it is.
TEST_F(CustomFile, WithoutAKeyNoCheckRuns) {
    auto& m = make(pagedCatalog(std::nullopt), false);
    m.setDeviceID("bolt-mini");
    m.useFirmwareFile("/downloads/paged-2.zip");
    settleInspection();
    EXPECT_TRUE(urls().empty());
    EXPECT_EQ(m.customFirmware(), filesSource("/downloads/paged-2.zip"));
    // Not the same as an unchecked outcome, which does leave a note: here no check was attempted.
    EXPECT_FALSE(m.checksumNote());
}

TEST_F(CustomFile, OnlyTheNewestFileReachesTheModel) {
    auto& m = make(sampleCatalog(), false);
    m.useFirmwareFile("/downloads/slow.img");
    // Makes sure the first inspection is really inside the fake; otherwise it might be replaced
    // before it had begun, and no late result would be tested.
    ASSERT_TRUE(slow.waitForArrival());
    // Taken before the second file, which gives the model a new task and leaves no other way to
    // wait for this one.
    Task first = m.inspectTask();
    m.useFirmwareFile("/downloads/quick.zip");
    settleInspection();
    EXPECT_EQ(m.customFirmware(), filesSource("/downloads/quick.zip"));

    slow.open();
    // The inspecting flag is already false by now, so only the first task's own handle can tell
    // when the late result has come.
    ASSERT_TRUE(queue().runUntil([&] { return first.finished(); }));
    queue().drain();
    EXPECT_EQ(m.customFirmware(), filesSource("/downloads/quick.zip"));
    EXPECT_FALSE(m.isInspectingFirmware());
}

TEST_F(CustomFile, RemoveDuringAnInspection) {
    auto& m = make(sampleCatalog(), false);
    m.setDeviceID("acme-one");
    settleRelease();
    m.useFirmwareFile("/downloads/slow.img");
    ASSERT_TRUE(slow.waitForArrival());
    Task inspection = m.inspectTask();
    m.removeCustomFirmware();
    // The flag drops with the removal itself, while the inspection is still held at the gate.
    EXPECT_FALSE(m.isInspectingFirmware());
    // The device offers firmware: the choice stays custom, without a file.
    EXPECT_EQ(m.firmwareChoice(), Choice::custom());

    slow.open();
    ASSERT_TRUE(queue().runUntil([&] { return inspection.finished(); }));
    queue().drain();
    EXPECT_FALSE(m.customFirmware());
    EXPECT_FALSE(m.isInspectingFirmware());
}

TEST_F(CustomFile, AReleaseCheckCancelsTheInspection) {
    auto& m = make(sampleCatalog(), false);
    m.setDeviceID("acme-one");
    settleRelease();
    m.useFirmwareFile("/downloads/slow.img");
    ASSERT_TRUE(slow.waitForArrival());
    Task inspection = m.inspectTask();
    // Choosing a release firmware starts a release check, and that must drop the inspection still
    // at the gate.
    m.setFirmwareChoice(Choice::latest("nova"));
    slow.open();
    ASSERT_TRUE(queue().runUntil([&] { return inspection.finished(); }));
    // Run after the inspection has ended, so both its late result and the release have had their
    // chance to change the model.
    settleRelease();
    EXPECT_FALSE(m.customFirmware());
    EXPECT_FALSE(m.isInspectingFirmware());
    EXPECT_EQ(m.firmwareChoice(), Choice::latest("nova"));
}

TEST_F(CustomFile, AnUnsupportedFile) {
    // The generic device offers no firmware: the choice falls back to a format.
    auto& m = make(sampleCatalog(), false);
    m.useFirmwareFile("/downloads/notes.txt");
    settleInspection();
    EXPECT_EQ(m.firmwareChoice(), Choice::none());
    EXPECT_EQ(m.firmwareError(), FirmwareError::unsupported("notes.txt").message());
    EXPECT_FALSE(m.customFirmware());

    // A device with firmware keeps the custom choice and shows the error.
    m.setDeviceID("acme-one");
    // The release check has to be over before the file is handed over, since starting one cancels
    // an inspection.
    settleRelease();
    m.useFirmwareFile("/downloads/notes.txt");
    settleInspection();
    EXPECT_EQ(m.firmwareChoice(), Choice::custom());
    EXPECT_EQ(m.firmwareError(), FirmwareError::unsupported("notes.txt").message());

    // Removing it on the generic device returns to a format too.
    m.setDeviceID("generic");
    // Set by hand so that the none() below can only come from removeCustomFirmware().
    m.setFirmwareChoice(Choice::custom());
    m.removeCustomFirmware();
    EXPECT_EQ(m.firmwareChoice(), Choice::none());
    EXPECT_FALSE(m.firmwareError());
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
