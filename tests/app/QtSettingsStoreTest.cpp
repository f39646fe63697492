// The saved selection survives a restart in the platform's settings store, and
// an empty text stays distinct from a missing key.
#include "support/AppFixture.h"

#include "app/QtSettingsStore.h"
#include "base/Fd.h"

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

// One test writes through the store and searches the raw file text; the other starts from
// hand-written text and reads it through the store, so an error that cancels out in a round trip
// still shows.
TEST(QtSettingsStore, WritesTheKeysToItsFile) {
    TempDir dir;
    const auto file = dir.path() / "Written.conf";
    {
        QtSettingsStore store(QString::fromStdString(file.string()));
        store.setString("lastDevice", "acme-one");
        store.setString("lastFirmware", "");
        store.setString("gone", "x");
        store.remove("gone");
        store.sync();
    }
    std::string text = readFile(file);
    EXPECT_NE(text.find("lastDevice=acme-one"), std::string::npos) << text;
    // Matches only the key and its equals sign, so it proves the empty entry was written, not that
    // nothing follows it.
    EXPECT_NE(text.find("lastFirmware="), std::string::npos) << text;
    EXPECT_EQ(text.find("gone"), std::string::npos) << text;
}

TEST(QtSettingsStore, ReadsWhatAnEarlierRunLeft) {
    TempDir dir;
    const auto file = dir.path() / "Earlier.conf";
    // Qt's INI format keeps keys that have no group under [General].
    writeFile(file, "[General]\nlastDevice=acme-one\nlastFirmware=\n");
    QtSettingsStore store(QString::fromStdString(file.string()));
    EXPECT_EQ(store.string("lastDevice"), std::optional<std::string>("acme-one"));
    EXPECT_EQ(store.string("lastFirmware"), std::optional<std::string>(""));
    // A missing key gives nullopt, where the empty entry above gives "".
    EXPECT_EQ(store.string("never"), std::nullopt);
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
