// Device and firmware selection: derived values, the make picker, the firmware
// choice that follows the device, the default volume name and the saved keys.
#include "ModelFixture.h"

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

using Choice = AppModel::FirmwareChoice;
using Action = AppModel::Action;
using Property = AppModel::Property;
using FS = DevicePreset::Filesystem;

class Selection : public ModelTest {
protected:
    Selection() {
        // Every lookup finds a release, so selection tests see settled lookups.
        services.latestRelease = [](const std::string& repo, const std::string&, std::stop_token) {
            // The file is named after the part before the slash, so alpha/alpha gives
            // alpha-1.0.zip.
            return asset("v1.0", repo.substr(0, repo.find('/')) + "-1.0.zip");
        };
    }
};

// With an empty device list the model still has a selected device, the generic preset, and the
// format chosen for it takes effect as usual.
TEST_F(Selection, NoDevicesFallsBackToTheGenericPreset) {
    Catalog empty;
    empty.version = 1;
    auto& m = make(empty);
    EXPECT_EQ(m.selectedDevice(), AppModel::genericPreset());
    EXPECT_TRUE(m.isGeneric());
    EXPECT_EQ(m.volumeName(), "FLINTEL");
    m.setGenericFilesystem(FS::exfat);
    EXPECT_EQ(m.effectiveFilesystem(), FS::exfat);
}

// The rotation moves the first device to the end, so the fallback lands on an Acme device and
// cannot be mistaken for the generic one. The list of models then follows the make of that
// fallback, not the unknown ID.
TEST_F(Selection, UnknownDeviceIDFallsBackToTheFirstDevice) {
    auto catalog = sampleCatalog();
    std::rotate(catalog.devices.begin(), catalog.devices.begin() + 1, catalog.devices.end()); // Acme first
    auto& m = make(catalog, false);
    m.setDeviceID("gone");
    EXPECT_EQ(m.selectedDevice().id, "acme-one");
    ASSERT_EQ(m.models().size(), 2u);
    EXPECT_EQ(m.models()[1].id, "acme-two");
    settleRelease();
}

// The model is remembered per make: acme-two is left for Bolt and comes back with Acme. Bolt has
// an entry too, although it was reached through the make and not by choosing the device.
TEST_F(Selection, MakeSwitchReturnsToTheModelLastUsed) {
    auto& m = make();
    m.setSelectedMake("Acme");
    EXPECT_EQ(m.deviceID(), "acme-one"); // a make never visited: its first device
    m.setDeviceID("acme-two");
    m.setSelectedMake("Bolt");
    EXPECT_EQ(m.deviceID(), "bolt-mini");
    m.setSelectedMake("Acme");
    EXPECT_EQ(m.deviceID(), "acme-two");
    EXPECT_EQ(m.lastModel().at("Bolt"), "bolt-mini");

    // Attached after the switches above, so the log holds only what the repeated make would cause.
    ChangeLog log;
    log.attach(m);
    m.setSelectedMake("Acme"); // the current make: nothing happens
    EXPECT_TRUE(log.changes.empty());
    settleRelease();
}

// A device's reference can replace the pattern, kind, key and note of the catalog entry it points
// to. A reference whose ID is not in the catalog is skipped without an error, so two references
// here yield one option.
TEST_F(Selection, AvailableFirmwareMergesDeviceOverridesAndSkipsUnknownIDs) {
    auto catalog = sampleCatalog();
    auto ref = firmwareRef("alpha");
    ref.asset = "^alpha-special\\.zip$";
    ref.kind = CatalogFirmware::Kind::image;
    ref.key = "k1";
    ref.note = "Ref note";
    // Set only to differ from the reference's note, so that the check below can tell which of the
    // two was used.
    catalog.firmware[0].note = "Entry note";
    // The unknown reference comes first on purpose: the default choice is then the first option
    // that resolves, not the first one listed.
    catalog.devices.push_back(devicePreset("odd", "Odd", "Odd", "ODD", std::vector{firmwareRef("missing"), ref}));
    catalog.devices.push_back(devicePreset("none", "Odd", "Nothing", "NONE", std::vector{firmwareRef("missing")}));
    auto& m = make(catalog, false);

    m.setDeviceID("odd");
    auto options = m.availableFirmware();
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].assetPattern, "^alpha-special\\.zip$");
    EXPECT_EQ(options[0].kind, CatalogFirmware::Kind::image);
    EXPECT_EQ(options[0].key, "k1");
    EXPECT_EQ(options[0].note, "Ref note"); // never the entry's own note
    EXPECT_FALSE(options[0].beta);
    EXPECT_EQ(m.firmwareChoice(), Choice::latest("alpha"));
    settleRelease();

    m.setDeviceID("none"); // every reference missing: the choice falls to none
    EXPECT_TRUE(m.availableFirmware().empty());
    EXPECT_EQ(m.firmwareChoice(), Choice::none());
    EXPECT_FALSE(m.isGeneric()); // its make is not "Any Device"
}

// A typed name is stored as it is; picking FAT32 is what changes it to upper case, and picking
// exFAT leaves it alone.
TEST_F(Selection, GenericFormatPickerUpperCasesOnlyForFAT32) {
    auto& m = make();
    m.setVolumeName("my card");
    m.setGenericFilesystem(FS::exfat);
    EXPECT_EQ(m.volumeName(), "my card");
    m.setGenericFilesystem(FS::fat32);
    EXPECT_EQ(m.volumeName(), "MY CARD");
    // The upper case of ß is the two letters SS, so the name grows from six letters to seven. A
    // conversion letter by letter would miss this.
    m.setVolumeName("straße");
    m.setGenericFilesystem(FS::fat32); // equal write: the effect still runs
    EXPECT_EQ(m.volumeName(), "STRASSE");
}

TEST_F(Selection, SameFirmwareAgainSavesButStartsNoLookup) {
    auto& m = make();
    m.setDeviceID("acme-one");
    settleRelease();
    ASSERT_TRUE(m.latestRelease());
    // Removed so that the key can only be back if the repeated choice saved it again.
    store->remove("lastFirmware");
    m.setFirmwareChoice(Choice::latest("alpha"));
    EXPECT_FALSE(m.isCheckingRelease());
    EXPECT_TRUE(m.latestRelease()); // not reset
    EXPECT_EQ(store->string("lastFirmware"), "alpha");

    // A different firmware drops the old release and starts checking within the call, so the
    // release of one firmware is not shown for another.
    m.setFirmwareChoice(Choice::latest("nova"));
    EXPECT_TRUE(m.isCheckingRelease());
    EXPECT_FALSE(m.latestRelease());
    settleRelease();
}

// The counterpart of the test above: repeating a firmware choice starts no lookup, but repeating a
// device does, and the known release is cleared at once.
TEST_F(Selection, DeviceChangeAlwaysEndsWithAFreshReleaseCheck) {
    auto& m = make();
    m.setDeviceID("acme-two");
    settleRelease();
    ASSERT_TRUE(m.latestRelease());
    // The same device again keeps the choice, yet its release is looked up anew.
    m.setDeviceID("acme-two");
    EXPECT_EQ(m.firmwareChoice(), Choice::latest("nova"));
    EXPECT_TRUE(m.isCheckingRelease());
    EXPECT_FALSE(m.latestRelease());
    settleRelease();
}

// Three states have to stay apart in one key: a firmware is saved by its ID, no firmware as an
// empty value, and a custom file by removing the key. Start-up reads an absent key differently
// from an empty one, so the last two must not be merged.
TEST_F(Selection, SavedKeysForLatestNoneAndCustom) {
    auto& m = make();
    m.setDeviceID("acme-one");
    EXPECT_EQ(store->values(), (std::map<std::string, std::string>{{"lastDevice", "acme-one"},
                                                                   {"lastFirmware", "alpha"}}));
    m.setFirmwareChoice(Choice::none());
    EXPECT_EQ(store->string("lastFirmware"), "");
    m.setFirmwareChoice(Choice::custom());
    EXPECT_FALSE(store->string("lastFirmware"));
    EXPECT_EQ(store->string("lastDevice"), "acme-one");
    settleRelease();
}

TEST_F(Selection, NoStoreSavesNothing) {
    // The fixture's store still exists but is not handed to the model, so any entry in it would be
    // a stray write.
    auto& m = make(sampleCatalog(), false);
    m.setDeviceID("acme-one");
    EXPECT_TRUE(store->values().empty());
    settleRelease();
}

// A catalog firmware belongs to what a device offers, but a file picked by hand does not, so both
// the custom choice and its file stay. The raw image kind gives the flash action, and the name
// shown is the last part of the path.
TEST_F(Selection, CustomChoiceSurvivesADeviceChange) {
    auto& m = make();
    m.setDeviceID("acme-one");
    m.setFirmwareChoice(Choice::custom());
    FirmwareSource file;
    file.url = "/tmp/mine.img";
    file.kind = FirmwareSource::Kind::image(ImageEncoding::raw());
    file.fileSize = 10;
    m.setCustomFirmware(file);
    m.setDeviceID("acme-two");
    EXPECT_EQ(m.firmwareChoice(), Choice::custom());
    EXPECT_EQ(m.customFirmware(), file);
    EXPECT_EQ(m.action(), Action::flash);
    EXPECT_EQ(m.firmwareName(), "mine.img");
}

// The default name is replaced as long as nobody has typed another. Alpha OS becomes ALPHAOS
// because the sanitizing drops the space and raises the case.
TEST_F(Selection, DefaultNameFollowsUntilTheUserTypesOne) {
    auto& m = make();
    EXPECT_EQ(m.volumeName(), "FLINTEL");
    m.setDeviceID("acme-one"); // Alpha OS chosen: its sanitized name
    EXPECT_EQ(m.volumeName(), "ALPHAOS");
    m.setFirmwareChoice(Choice::latest("nova"));
    EXPECT_EQ(m.volumeName(), "NOVA");
    m.setFirmwareChoice(Choice::none()); // back to the device's own default
    EXPECT_EQ(m.volumeName(), "POCKET");

    // From here the typed name stays, while the applied default is still kept up to date behind
    // it.
    m.setVolumeName("MINE");
    m.setFirmwareChoice(Choice::latest("alpha"));
    EXPECT_EQ(m.volumeName(), "MINE");
    EXPECT_EQ(m.appliedDefaultName(), "ALPHAOS");

    // A cleared name counts as not typed, so the next default fills it in again.
    m.setVolumeName("");
    m.setFirmwareChoice(Choice::latest("nova"));
    EXPECT_EQ(m.volumeName(), "NOVA");
    settleRelease();
}

TEST_F(Selection, FirmwareNameThatSanitizesToNothingEmptiesTheName) {
    auto catalog = sampleCatalog();
    // Nothing of this name survives the sanitizing. The volume name is then left empty and
    // reported as a problem; it does not fall back to the default of the device.
    catalog.firmware[1].name = "Ñø ✓";
    auto& m = make(catalog);
    m.setDeviceID("acme-two");
    EXPECT_EQ(m.volumeName(), "");
    EXPECT_EQ(m.nameProblem(), VolumeName::Problem::empty);
    settleRelease();
}

// A chosen file decides by its kind: an image is flashed, files are installed. Without a file the
// kind of the chosen option decides, and with no firmware, or a custom choice that has no file
// yet, only formatting remains.
TEST_F(Selection, ActionFollowsChoiceFileAndKind) {
    auto catalog = sampleCatalog();
    auto& m = make(catalog);
    FirmwareSource files;
    files.url = "/tmp/set.zip";
    files.kind = FirmwareSource::Kind::files(3);
    files.fileSize = 10;

    EXPECT_EQ(m.action(), Action::format); // none
    m.setFirmwareChoice(Choice::custom());
    EXPECT_EQ(m.action(), Action::format); // custom without a file
    m.setCustomFirmware(files);
    EXPECT_EQ(m.action(), Action::installFiles);

    m.setDeviceID("acme-one");
    // Chosen explicitly because the custom choice made earlier would survive the device change.
    m.setFirmwareChoice(Choice::latest("nova"));
    EXPECT_EQ(m.action(), Action::flash);
    // This firmware is in the catalog, but the selected device has no option for it and so no kind
    // to go by; the action then falls to installing files.
    m.setFirmwareChoice(Choice::latest("paged")); // not offered by this device
    EXPECT_EQ(m.action(), Action::installFiles);

    m.setDeviceID("bolt-mini"); // a download-page firmware, kind files
    EXPECT_EQ(m.action(), Action::installFiles);
    FirmwareSource image = files;
    image.kind = FirmwareSource::Kind::image(ImageEncoding::xz());
    m.setCustomFirmware(image);
    EXPECT_EQ(m.action(), Action::flash); // the chosen file decides
    settleRelease();
}

// The two notes are joined by one space, device first. If only one exists it stands alone without
// the space, and if neither does the result is absent, not an empty text.
TEST_F(Selection, NoteJoinsDeviceAndOptionNotes) {
    auto catalog = sampleCatalog();
    catalog.devices[1].note = "Device note.";
    auto ref = firmwareRef("nova");
    ref.note = "Option note.";
    (*catalog.devices[1].firmware)[1] = ref;
    auto& m = make(catalog);
    m.setDeviceID("acme-one");
    EXPECT_EQ(m.note(), "Device note.");
    m.setFirmwareChoice(Choice::latest("nova"));
    EXPECT_EQ(m.note(), "Device note. Option note.");
    m.setDeviceID("acme-two");
    EXPECT_EQ(m.note(), std::nullopt);
    settleRelease();
}

// The text depends on where the file comes from: firmware from a download page shows the chosen
// file in brackets, or says there is none, while firmware that is looked up shows the release tag.
TEST_F(Selection, FirmwareNameTexts) {
    auto& m = make();
    EXPECT_EQ(m.firmwareName(), std::nullopt);
    m.setDeviceID("bolt-mini");
    EXPECT_EQ(m.firmwareName(), "Paged FW (no file)");
    FirmwareSource file;
    file.url = "/downloads/paged-2.zip";
    file.kind = FirmwareSource::Kind::files(1);
    file.fileSize = 1;
    m.setCustomFirmware(file);
    EXPECT_EQ(m.firmwareName(), "Paged FW (paged-2.zip)");

    m.setDeviceID("acme-one");
    EXPECT_EQ(m.firmwareName(), "Alpha OS "); // no release yet: ends in the space
    settleRelease();
    EXPECT_EQ(m.firmwareName(), "Alpha OS v1.0");
    auto beta = asset("v1.1-rc1", "alpha-1.1.zip");
    beta.isBeta = true;
    // The beta is set directly, so no list request is needed. Once it is in use, its tag replaces
    // v1.0 and the word beta follows.
    m.setBetaRelease(beta);
    m.setUsesBeta(true);
    EXPECT_EQ(m.firmwareName(), "Alpha OS v1.1-rc1 beta");
}

TEST_F(Selection, DetectedFirmwareComesFromTheSelectedCardsLabels) {
    auto catalog = sampleCatalog();
    // Detection answers with a catalog entry, so the entry has to be there for the label BATOCERA
    // to lead to it.
    catalog.firmware.push_back(firmwareEntry("knulli", "Knulli", "k/k"));
    auto& m = make(catalog);
    Card plain = card("disk4", 1, "CARD");
    Card labelled = card("disk5", 2, "BATOCERA");
    m.setCards({plain, labelled});
    m.setSelectedCardID("disk4");
    EXPECT_EQ(m.detectedFirmware(), std::nullopt);
    m.setSelectedCardID("disk5");
    ASSERT_TRUE(m.detectedFirmware());
    EXPECT_EQ(m.detectedFirmware()->first.id, "knulli");
    EXPECT_EQ(m.detectedFirmware()->second, std::nullopt);
    // No card has this ID. A selection that matches nothing gives no firmware, and the previous
    // card's answer is not kept.
    m.setSelectedCardID("disk9");
    EXPECT_EQ(m.detectedFirmware(), std::nullopt);
}

// The format set by the firmware comes before that of the device. The name check follows the
// format in effect: lower-case letters are accepted for exFAT, and the same name becomes invalid
// once dropping the firmware brings back FAT32.
TEST_F(Selection, EffectiveFilesystemPrefersTheFirmwaresFormat) {
    auto catalog = sampleCatalog();
    catalog.firmware[1].filesystem = FS::exfat;
    auto& m = make(catalog);
    m.setDeviceID("acme-two");
    EXPECT_EQ(m.effectiveFilesystem(), FS::exfat);
    m.setVolumeName("lower");
    EXPECT_EQ(m.nameProblem(), std::nullopt);
    m.setFirmwareChoice(Choice::none());
    EXPECT_EQ(m.effectiveFilesystem(), FS::fat32);
    EXPECT_EQ(m.nameProblem(), VolumeName::Problem::invalidCharacters);
    settleRelease();
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
