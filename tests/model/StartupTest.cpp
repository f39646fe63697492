// Model start-up: starting values and the restoring of the saved device and firmware.
#include "ModelFixture.h"

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

using Choice = AppModel::FirmwareChoice;

// Every lookup succeeds and is counted, so a test can tell whether restoring a firmware started a
// lookup, and how many.
class Startup : public ModelTest {
protected:
    Startup() {
        services.latestRelease = [this](const std::string& repo, const std::string&, std::stop_token) {
            lookups++;
            return asset("v2.0", "fw-2.0.zip");
        };
    }
    std::atomic<int> lookups{0};
};

TEST_F(Startup, StartingValues) {
    auto& m = make(sampleCatalog(2026020301), false);
    EXPECT_EQ(m.catalogVersion(), 2026020301);
    EXPECT_EQ(m.devices().size(), 4u);
    EXPECT_EQ(m.catalog().size(), 3u);
    // Four devices give three makes, because the two Acme models share one.
    EXPECT_EQ(m.makes(), (std::vector<std::string>{"Any Device", "Acme", "Bolt"}));
    EXPECT_TRUE(m.cards().empty());
    EXPECT_FALSE(m.hasLoaded());
    EXPECT_EQ(m.phase(), AppModel::Phase::idle());
    EXPECT_EQ(m.firmwareChoice(), Choice::none());
    EXPECT_EQ(m.genericFilesystem(), DevicePreset::Filesystem::fat32);
    EXPECT_TRUE(m.verifyAfterFlash());
    EXPECT_EQ(m.refreshCount(), 0);
    EXPECT_FALSE(m.isCheckingRelease());
    EXPECT_FALSE(m.releaseTask().valid());
}

// The first device is the generic one, and with no store there is nothing to restore, so no
// firmware is chosen and no key is needed.
TEST_F(Startup, NoStoreChoosesTheFirstDeviceAndNothingElse) {
    auto& m = make(sampleCatalog(), false);
    EXPECT_EQ(m.deviceID(), "generic");
    EXPECT_EQ(m.volumeName(), "FLINTEL");
    EXPECT_EQ(m.appliedDefaultName(), "FLINTEL");
    EXPECT_EQ(m.firmwareChoice(), Choice::none());
}

// An absent firmware key means that nothing was ever chosen, so the device's first option is taken
// and saved at once.
TEST_F(Startup, SavedDeviceWithoutSavedFirmwareRestoresItsFirstOption) {
    store->setString("lastDevice", "acme-one");
    auto& m = make();
    EXPECT_EQ(m.deviceID(), "acme-one");
    EXPECT_EQ(m.firmwareChoice(), Choice::latest("alpha"));
    EXPECT_TRUE(m.isCheckingRelease()); // the lookup already runs
    EXPECT_EQ(store->string("lastFirmware"), "alpha");
    EXPECT_EQ(m.volumeName(), "ALPHAOS");
    settleRelease();
    // Restoring sets both the device and the firmware, yet a single lookup must come of it.
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(m.latestRelease()->tag, "v2.0");
}

// The saved firmware is not the first option of this device, so the result cannot come from the
// default.
TEST_F(Startup, SavedFirmwareIsRestoredWhenOffered) {
    store->setString("lastDevice", "acme-one");
    store->setString("lastFirmware", "nova");
    auto& m = make();
    EXPECT_EQ(m.firmwareChoice(), Choice::latest("nova"));
    settleRelease();
}

// The device does not offer the saved firmware. Its first option is used instead and overwrites
// the saved ID.
TEST_F(Startup, SavedFirmwareNoLongerOfferedGivesTheFirstOption) {
    store->setString("lastDevice", "acme-two");
    store->setString("lastFirmware", "alpha");
    auto& m = make();
    EXPECT_EQ(m.firmwareChoice(), Choice::latest("nova"));
    EXPECT_EQ(store->string("lastFirmware"), "nova");
    settleRelease();
}

// The key is present but empty, which records a deliberate choice of no firmware; an absent key
// would have selected the first option.
TEST_F(Startup, EmptySavedFirmwareKeepsFormatOnly) {
    store->setString("lastDevice", "acme-one");
    store->setString("lastFirmware", "");
    // Taken before the model exists, to show that start-up leaves the saved keys as they were.
    auto before = store->values();
    auto& m = make();
    EXPECT_EQ(m.firmwareChoice(), Choice::none());
    EXPECT_FALSE(m.isCheckingRelease());
    EXPECT_EQ(store->values(), before);
    EXPECT_EQ(lookups, 0);
}

TEST_F(Startup, SavedDeviceThatIsGoneRestoresNothing) {
    store->setString("lastDevice", "retired");
    store->setString("lastFirmware", "alpha");
    auto catalog = sampleCatalog();
    // With the generic device in front, having no firmware would prove nothing. Here the fallback
    // device does offer some, and still none is chosen.
    std::rotate(catalog.devices.begin(), catalog.devices.begin() + 1, catalog.devices.end()); // Acme first
    auto& m = make(catalog);
    EXPECT_EQ(m.deviceID(), "acme-one");
    EXPECT_EQ(m.firmwareChoice(), Choice::none()); // though the first device offers firmware
    // The saved pair stays untouched, so falling back to another device does not overwrite what
    // was stored.
    EXPECT_EQ(store->string("lastDevice"), "retired");
    EXPECT_EQ(store->string("lastFirmware"), "alpha");
}

TEST_F(Startup, CatalogWithoutDevicesUsesTheGenericPreset) {
    // The ID is that of the generic preset, so it matches although the catalog lists no devices.
    store->setString("lastDevice", "generic");
    Catalog catalog;
    catalog.version = 1;
    catalog.firmware = sampleCatalog().firmware;
    auto& m = make(catalog);
    EXPECT_EQ(m.deviceID(), "generic");
    EXPECT_EQ(m.volumeName(), "FLINTEL");
    EXPECT_EQ(m.firmwareChoice(), Choice::none()); // the restore ran and found no option
    EXPECT_EQ(store->string("lastFirmware"), std::nullopt);
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
