// The services the application runs with: every one is wired, except the
// window's hooks, which only the app can fill.
#include "model/AppServices.h"

#include <gtest/gtest.h>

namespace flintel {
namespace FLINTEL_TEST_FILE {

// The conversion to bool tells only whether a function is set; none of these is called, so no card
// or network is touched. The table is kept by hand, so a new service needs a row here to be
// covered.
TEST(StandardServices, FillsEveryServiceButTheWindowsHooks) {
    AppServices s = AppServices::standard();
    const std::pair<const char*, bool> wired[] = {
        {"listCards", bool(s.listCards)},
        {"readCard", bool(s.readCard)},
        {"fetchCatalog", bool(s.fetchCatalog)},
        {"latestRelease", bool(s.latestRelease)},
        {"fetchReleases", bool(s.fetchReleases)},
        {"download", bool(s.download)},
        {"inspect", bool(s.inspect)},
        {"checkChecksum", bool(s.checkChecksum)},
        {"formatSteps", bool(s.formatSteps)},
        {"installFiles", bool(s.installFiles)},
        {"flashImage", bool(s.flashImage)},
        {"cleanCard", bool(s.cleanCard)},
        {"eject", bool(s.eject)},
        {"backUp", bool(s.backUp)},
        {"newBackupFolder", bool(s.newBackupFolder)},
        {"backupsFolder", bool(s.backupsFolder)},
        {"isCardVolume", bool(s.isCardVolume)},
        {"isOnCard", bool(s.isOnCard)},
        {"restore", bool(s.restore)},
        {"makeDiskWatcher", bool(s.makeDiskWatcher)},
        {"now", bool(s.now)},
        {"sleepUntil", bool(s.sleepUntil)},
    };
    for (const auto& [name, set] : wired) EXPECT_TRUE(set) << name;
    EXPECT_FALSE(s.chooseFolder);
    EXPECT_FALSE(s.revealInFileBrowser);
}

TEST(StandardServices, TheSleepEndsAtItsDeadlineOrAtAStop) {
    AppServices s = AppServices::standard();
    auto start = s.now();
    // The empty braces make a stop token without a stop source, which can never be stopped, so
    // only the deadline can end this sleep.
    s.sleepUntil(start + std::chrono::milliseconds(20), {});
    EXPECT_GE(s.now() - start, std::chrono::milliseconds(20));

    std::stop_source stop;
    // The stop is requested before the sleep begins, so the sleep must notice an earlier request
    // and not just one that arrives meanwhile. Five seconds leaves room for a slow machine and is
    // still far from the hour.
    stop.request_stop();
    start = s.now();
    s.sleepUntil(start + std::chrono::hours(1), stop.get_token());
    EXPECT_LT(s.now() - start, std::chrono::seconds(5));
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel
