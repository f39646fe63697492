// The release lookup: the latest release of the chosen firmware, digests from the
// catalog, the pre-release pick, and lookups replaced by newer ones.
#include "ModelFixture.h"

#include "model/PreReleasePick.h"

#include <mutex>

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

using Choice = AppModel::FirmwareChoice;
using Release = FirmwareDownloader::Release;

// Builds a candidate that passes by default: the pre-release flag is set, the draft flag is
// absent, which the pick accepts, and each file carries its own digest. That digest, sha256:bb,
// differs from the sha256:aa of the latest release in the fixture, so a test that sees bb knows it
// came from the picked asset.
Release preRelease(std::string tag, std::optional<ReleaseDate> published, std::vector<std::string> files,
                   std::optional<bool> draft = std::nullopt, std::optional<bool> prerelease = true) {
    Release r;
    r.tag_name = std::move(tag);
    r.prerelease = prerelease;
    r.draft = draft;
    r.published_at = published;
    for (auto& file : files) {
        Release::Asset a;
        a.name = file;
        a.size = 5;
        a.browser_download_url = "https://example.invalid/" + file;
        a.digest = "sha256:bb";
        r.assets.push_back(a);
    }
    return r;
}

// ---- The pick itself ----------------------------------------------------------

class PreReleasePick : public ::testing::Test {
protected:
    CatalogFirmware entry = firmwareEntry("alpha", "Alpha OS", "alpha/alpha-fw");
    // Anchored at both ends, so alpha-2.1.zip matches and other.zip does not. The rows with no
    // match and with two matches depend on that.
    std::string pattern = "^alpha-.*\\.zip$";
    // The yardstick for every candidate: one must be dated after day 10 and, where its tag holds a
    // version, must not be older than 2.0.
    ReleaseAsset latest = asset("v2.0", "alpha-2.0.zip", "sha256:aa", day(10));
};

// Both candidates pass the rules, and the one from day 12 wins although it is listed second, so
// the date decides and not the position in the list.
TEST_F(PreReleasePick, TakesTheLatestDatedPreReleaseNewerThanTheLatestRelease) {
    std::vector<Release> list = {
        preRelease("v2.1-rc1", day(11), {"alpha-2.1rc1.zip"}),
        preRelease("v2.1-rc2", day(12), {"alpha-2.1rc2.zip"}),
        preRelease("v2.0", day(10), {"alpha-2.0.zip"}, std::nullopt, false), // the stable one
    };
    auto beta = pickPreRelease(list, latest, entry, pattern);
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->tag, "v2.1-rc2");
    EXPECT_TRUE(beta->isBeta);
    EXPECT_EQ(beta->digest, "sha256:bb");
}

// Each row breaks one rule, so a failing row points at the rule that was lost. The date must be
// strictly later: day 10 against day 10 is already refused. An absent pre-release flag counts as
// not a pre-release, while two matching files are refused because nothing says which one to offer.
TEST_F(PreReleasePick, RulesThatDropTheBeta) {
    struct Case {
        const char* name;
        std::vector<Release> list;
    };
    const Case cases[] = {
        {"published before the latest release", {preRelease("v2.1-rc1", day(9), {"alpha-2.1.zip"})}},
        {"published with the latest release", {preRelease("v2.1-rc1", day(10), {"alpha-2.1.zip"})}},
        {"a draft", {preRelease("v2.1-rc1", day(11), {"alpha-2.1.zip"}, true)}},
        {"no publication date", {preRelease("v2.1-rc1", std::nullopt, {"alpha-2.1.zip"})}},
        {"not a pre-release", {preRelease("v2.1", day(11), {"alpha-2.1.zip"}, false, false)}},
        {"prerelease absent", {preRelease("v2.1", day(11), {"alpha-2.1.zip"}, false, std::nullopt)}},
        {"older version, newer date", {preRelease("v1.9-rc1", day(11), {"alpha-1.9.zip"})}},
        {"no matching file", {preRelease("v2.1-rc1", day(11), {"other.zip"})}},
        {"two matching files", {preRelease("v2.1-rc1", day(11), {"alpha-a.zip", "alpha-b.zip"})}},
        {"no candidates", {}},
    };
    // All rows share this one assertion, so the row's name is streamed to tell which one failed.
    for (const auto& c : cases) EXPECT_FALSE(pickPreRelease(c.list, latest, entry, pattern)) << c.name;

    // Without a date on the latest release nothing can be shown to be newer, so a candidate that
    // would otherwise pass is dropped as well.
    ReleaseAsset undated = latest;
    undated.published.reset();
    EXPECT_FALSE(pickPreRelease({preRelease("v2.1-rc1", day(11), {"alpha-2.1.zip"})}, undated, entry, pattern));
    // The group is never closed, so this is not a valid regular expression. The pick has to answer
    // with nothing; an exception escaping from it would fail the test.
    EXPECT_FALSE(pickPreRelease({preRelease("v2.1-rc1", day(11), {"alpha-2.1.zip"})}, latest, entry, "(bad"));
}

// A later entry replaces the current best only when its date is strictly greater. With both on day
// 11 the first stays, even though rc2 is the higher version.
TEST_F(PreReleasePick, EqualDatesKeepTheFirstListed) {
    std::vector<Release> list = {
        preRelease("v3.0-rc1", day(11), {"alpha-3a.zip"}),
        preRelease("v3.0-rc2", day(11), {"alpha-3b.zip"}),
    };
    EXPECT_EQ(pickPreRelease(list, latest, entry, pattern)->tag, "v3.0-rc1");
}

// This tag has no number to compare with 2.0, so the version rule is passed over and day 11
// against day 10 settles it.
TEST_F(PreReleasePick, TagWithoutVersionNumberGoesByDate) {
    auto beta = pickPreRelease({preRelease("nightly", day(11), {"alpha-n.zip"})}, latest, entry, pattern);
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->tag, "nightly");
}

TEST_F(PreReleasePick, DigestComesFromTheCatalogOrTheBetaIsDropped) {
    auto release = preRelease("v2.1-rc1", day(11), {"alpha-2.1.zip"});
    // With the asset's own digest gone, the catalog entry is the only other source, and at this
    // point it has none for the file, so the beta is dropped.
    release.assets[0].digest.reset();
    EXPECT_FALSE(pickPreRelease({release}, latest, entry, pattern));
    // The catalog digests are keyed by file name. The same release is then offered with the
    // catalog's value, which shows that the missing digest was the sole reason for the refusal
    // above.
    entry.digests = std::map<std::string, std::string>{{"alpha-2.1.zip", "sha256:cc"}};
    EXPECT_EQ(pickPreRelease({release}, latest, entry, pattern)->digest, "sha256:cc");
}

// ---- The lookup in the model --------------------------------------------------

std::string releasesBody(const std::string& tag, const std::string& published, const std::string& file) {
    // A one-element list in the JSON shape of GitHub's releases API. The arguments are pasted in
    // unescaped, so a quote or backslash in one of them would break the JSON.
    return R"([{"tag_name":")" + tag + R"(","prerelease":true,"draft":false,"published_at":")" + published +
           R"(","assets":[{"name":")" + file +
           R"(","size":5,"browser_download_url":"https://example.invalid/x","digest":"sha256:bb"}]}])";
}

// The two stubbed services count their calls and then forward to latestFor and listFor, which are
// read at call time. A test changes the answers by assigning those members, and should do so only
// while no lookup is running, since the assignment itself is not guarded.
class ReleaseLookup : public ModelTest {
protected:
    ReleaseLookup() {
        services.latestRelease = [this](const std::string& repo, const std::string& pattern, std::stop_token) {
            latestCalls++;
            {
                // Two lookups may run at once: one started, then a newer one.
                std::lock_guard hold(patternLock);
                lastPattern = pattern;
            }
            // Called after the lock is released: a test may block in here on a gate, and a second
            // lookup must still be able to record its pattern meanwhile.
            return latestFor(repo);
        };
        services.fetchReleases = [this](const std::string& repo, const std::string& suffix, std::stop_token) {
            listCalls++;
            // Checked on every list request, so no single test has to repeat it.
            EXPECT_EQ(suffix, "?per_page=10");
            return listFor(repo);
        };
    }

    std::function<ReleaseAsset(const std::string&)> latestFor = [](const std::string&) {
        return asset("v2.0", "alpha-2.0.zip", "sha256:aa", day(10));
    };
    // The list fails unless a test replaces this. The return type is spelled out because a body
    // that only throws would be deduced as void, which does not convert to a function returning a
    // string.
    std::function<std::string(const std::string&)> listFor = [](const std::string&) -> std::string {
        throw std::runtime_error("offline");
    };
    // Atomic because the lookups that raise the counters may overlap with each other and with the
    // test reading them.
    std::atomic<int> latestCalls{0};
    std::atomic<int> listCalls{0};
    std::mutex patternLock;
    std::string lastPattern;
    // Returns a copy made under the lock, so a test never reads the string while a lookup is
    // writing it.
    std::string pattern() {
        std::lock_guard hold(patternLock);
        return lastPattern;
    }
};

TEST_F(ReleaseLookup, DownloadPageFirmwareMakesNoRequest) {
    auto& m = make();
    m.setDeviceID("bolt-mini");
    EXPECT_EQ(m.firmwareChoice(), Choice::latest("paged"));
    EXPECT_FALSE(m.isCheckingRelease());
    // Work already queued gets its chance to run before the counter is read; otherwise a late
    // request could go unnoticed.
    queue().drain();
    EXPECT_EQ(latestCalls, 0);
}

// Each field is given a value first, so that finding it empty afterwards proves the change of
// choice cleared it and not that it was never set.
TEST_F(ReleaseLookup, ChoosingNoneClearsTheReleaseStateAndTheFile) {
    auto& m = make();
    m.setDeviceID("acme-one");
    settleRelease();
    ASSERT_TRUE(m.latestRelease());
    m.setReleaseError("old");
    m.setUsesBeta(true);
    FirmwareSource file;
    file.url = "/tmp/x.zip";
    m.setCustomFirmware(file);
    m.setChecksumNote("note");
    m.setIsInspectingFirmware(true);

    m.setFirmwareChoice(Choice::none());
    EXPECT_FALSE(m.latestRelease());
    EXPECT_FALSE(m.releaseError());
    EXPECT_FALSE(m.usesBeta());
    EXPECT_FALSE(m.customFirmware());
    EXPECT_FALSE(m.checksumNote());
    EXPECT_FALSE(m.isInspectingFirmware());
    EXPECT_FALSE(m.isCheckingRelease());
    // The name was never typed by hand, so with no firmware chosen it returns to the default of
    // the device.
    EXPECT_EQ(m.volumeName(), "POCKET");
}

TEST_F(ReleaseLookup, MissingDigestIsTakenFromTheCatalogOrRefused) {
    latestFor = [](const std::string&) { return asset("v2.0", "alpha-2.0.zip", std::nullopt, day(10)); };
    auto catalog = sampleCatalog();
    catalog.firmware[0].digests = std::map<std::string, std::string>{{"alpha-2.0.zip", "sha256:dd"}};
    auto& m = make(catalog);
    m.setDeviceID("acme-one");
    settleRelease();
    ASSERT_TRUE(m.latestRelease());
    EXPECT_EQ(m.latestRelease()->digest, "sha256:dd");
    // The service receives the asset pattern together with the repository, so the choice of file
    // is made inside the lookup.
    EXPECT_EQ(pattern(), "^alpha-.*\\.zip$");

    // An empty map differs from the case above only in not listing the file. The release was
    // found, yet without a checksum it is withheld and the reason becomes the release error.
    catalog.firmware[0].digests = std::map<std::string, std::string>{};
    auto& other = make(catalog);
    other.setDeviceID("acme-one");
    settleRelease();
    EXPECT_FALSE(other.latestRelease());
    EXPECT_EQ(other.releaseError(), "alpha-2.0.zip has no published checksum, so it isn't offered.");
}

// The flag sits on the device's reference to the firmware, not on the catalog entry. There it only
// labels the latest release as beta; the list of releases is requested when the entry itself
// carries the flag, as in the next test.
TEST_F(ReleaseLookup, DeviceBetaFlagLabelsTheLatestReleaseWithoutFetchingTheList) {
    auto catalog = sampleCatalog();
    auto ref = firmwareRef("alpha");
    ref.beta = true;
    (*catalog.devices[1].firmware)[0] = ref;
    auto& m = make(catalog);
    m.setDeviceID("acme-one");
    settleRelease();
    ASSERT_TRUE(m.latestRelease());
    EXPECT_TRUE(m.latestRelease()->isBeta);
    EXPECT_EQ(listCalls, 0);
    EXPECT_FALSE(m.betaRelease());
}

TEST_F(ReleaseLookup, CatalogBetaOffersANewerPreRelease) {
    // January 12 lies after the date of the default latest release, and 2.1 is above 2.0, so this
    // candidate passes the pick.
    listFor = [](const std::string&) { return releasesBody("v2.1-rc1", "2026-01-12T08:00:00Z", "alpha-2.1.zip"); };
    auto catalog = sampleCatalog();
    catalog.firmware[0].beta = true;
    auto& m = make(catalog);
    m.setDeviceID("acme-one");
    settleRelease();
    // The beta may arrive after the latest release has settled, since the two are published
    // separately, so the queue is run until it shows up.
    ASSERT_TRUE(queue().runUntil([&] { return m.betaRelease().has_value(); }));
    EXPECT_EQ(m.betaRelease()->tag, "v2.1-rc1");
    EXPECT_TRUE(m.betaRelease()->isBeta);
    EXPECT_FALSE(m.latestRelease()->isBeta);
    EXPECT_EQ(listCalls, 1);
}

TEST_F(ReleaseLookup, FailedOrUnreadableListLeavesNoTrace) {
    auto catalog = sampleCatalog();
    catalog.firmware[0].beta = true;
    // Each lambda has a type of its own, so they are wrapped to give the list one element type.
    // The first throws an int, which a handler for std::exception would not catch; the second
    // returns text that is not valid JSON.
    for (auto body : {std::function<std::string(const std::string&)>(
                          [](const std::string&) -> std::string { throw 42; }),
                      std::function<std::string(const std::string&)>([](const std::string&) { return "[{]"; }),
                      std::function<std::string(const std::string&)>([](const std::string&) { return ""; })}) {
        listFor = body;
        auto& m = make(catalog);
        m.setDeviceID("acme-one");
        settleRelease();
        EXPECT_TRUE(m.latestRelease());
        EXPECT_FALSE(m.releaseError());
        EXPECT_FALSE(m.betaRelease());
    }
}

TEST_F(ReleaseLookup, HungListDoesNotHoldBackTheLatestRelease) {
    Gate gate;
    // The stub holds references to the gate and to this flag, both local to the test, so the test
    // must not return before the flag is set.
    std::atomic<bool> listReturned{false};
    listFor = [&](const std::string&) {
        gate.pass();
        listReturned = true;
        return std::string("[]");
    };
    auto catalog = sampleCatalog();
    catalog.firmware[0].beta = true;
    auto& m = make(catalog);
    m.setDeviceID("acme-one");
    // Checking ends as soon as the latest release is known, although the task goes on waiting for
    // the list.
    ASSERT_TRUE(queue().runUntil([&] { return !m.isCheckingRelease(); }));
    EXPECT_TRUE(m.latestRelease());
    EXPECT_FALSE(m.releaseTask().finished()); // still waiting for the list
    m.setFirmwareChoice(Choice::none());      // cancelling frees the lookup at once
    EXPECT_TRUE(m.releaseTask().waitFor(5000));
    // The task has finished, but the stubbed call is still blocked inside the gate. Opening it
    // lets that call return before the locals it refers to are destroyed.
    gate.open();
    while (!listReturned) std::this_thread::sleep_for(1ms);
}

// The three rows cover the three ways to a message: a download error has its own text, another
// std::exception gives its what(), and a value of any other type gets a fixed sentence. In each
// case checking ends and no release is kept.
TEST_F(ReleaseLookup, AnyThrownValueBecomesTheReleaseError) {
    struct Case {
        std::function<ReleaseAsset(const std::string&)> latest;
        std::string message;
    };
    const Case cases[] = {
        {[](const std::string&) -> ReleaseAsset { throw DownloadError::http(403); },
         "GitHub returned HTTP 403. Try again in a minute."},
        {[](const std::string&) -> ReleaseAsset { throw std::runtime_error("timed out"); }, "timed out"},
        {[](const std::string&) -> ReleaseAsset { throw 7; }, "An unknown error occurred."},
    };
    for (const auto& c : cases) {
        latestFor = c.latest;
        auto& m = make();
        m.setDeviceID("acme-one");
        settleRelease();
        EXPECT_EQ(m.releaseError(), c.message);
        EXPECT_FALSE(m.latestRelease());
        EXPECT_FALSE(m.isCheckingRelease());
    }
}

// The old lookup is held inside the service while a newer one completes, and is then released with
// a result of its own. The two answers differ, v9.9 and v1.0, so a stale write would show in the
// tag.
TEST_F(ReleaseLookup, SupersededLookupNeverWrites) {
    Gate gate;
    latestFor = [&](const std::string& repo) {
        if (repo == "alpha/alpha") {
            gate.pass(); // the old lookup hangs and ignores its cancellation
            return asset("v9.9", "alpha-9.9.zip", "sha256:aa", day(1));
        }
        return asset("v1.0", "nova-1.0.img", "sha256:aa", day(1));
    };
    auto& m = make();
    m.setDeviceID("acme-one");
    // The old lookup must already be inside the service before it is replaced; cancelled earlier,
    // it might never produce the late result this test is about.
    ASSERT_TRUE(gate.waitForArrival());
    // The model's own task is replaced by the next lookup, so this handle is kept to wait for the
    // first one later.
    Task old = m.releaseTask();

    m.setFirmwareChoice(Choice::latest("nova"));
    settleRelease();
    ASSERT_TRUE(m.latestRelease());
    EXPECT_EQ(m.latestRelease()->tag, "v1.0");

    // Attached only after the new lookup has settled, so anything recorded from here on would come
    // from the old one.
    ChangeLog log;
    log.attach(m);
    gate.open();
    ASSERT_TRUE(old.waitFor(5000));
    // The order matters: first the old task ends, then whatever it may have queued runs, and only
    // then is the log read.
    queue().drain();
    EXPECT_TRUE(log.changes.empty());
    EXPECT_EQ(m.latestRelease()->tag, "v1.0");
    EXPECT_FALSE(m.isCheckingRelease());
}

TEST_F(ReleaseLookup, RetryAfterAFailureFindsTheRelease) {
    // Atomic because the lookup reads it while the test changes it.
    std::atomic<bool> fail{true};
    latestFor = [&](const std::string&) -> ReleaseAsset {
        if (fail) throw DownloadError::noRelease("alpha/alpha");
        return asset("v2.0", "alpha-2.0.zip");
    };
    auto& m = make();
    m.setDeviceID("acme-one");
    settleRelease();
    EXPECT_EQ(m.releaseError(), "Couldn't find a release for alpha/alpha.");
    fail = false;
    // The old error disappears and checking starts within this call, before the queue runs again,
    // so a retry never shows the previous failure beside the running check.
    m.checkRelease();
    EXPECT_FALSE(m.releaseError());
    EXPECT_TRUE(m.isCheckingRelease());
    settleRelease();
    EXPECT_TRUE(m.latestRelease());
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
