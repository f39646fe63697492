// The version row shows the release lookup of the chosen firmware: a spinner,
// the release with its page, a choice of stable and beta, or a retry.
#include "support/AppFixture.h"

#include "app/Controls.h"
#include "base/Fd.h"

#include <QPushButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

class VersionRowTest : public AppTest {
protected:
    VersionRowTest() {
        services.latestRelease = [this](const std::string& repo, const std::string&, std::stop_token) -> ReleaseAsset {
            lookups++;
            lookupGate.pass();
            throw DownloadError::noRelease(repo);
        };
    }
    /// Chooses the Acme model whose first firmware is published on GitHub.
    void chooseAlpha() {
        make();
        list({sdCard()});
        pick(find<QComboBox>("makePicker"), "Acme");
    }

    Gate lookupGate;
    std::atomic<int> lookups{0};
};

// Noon, so that the day is the same in every time zone.
ReleaseDate noon(int month, int day) {
    return ReleaseDate(std::chrono::sys_days(std::chrono::year(2026) / month / day)) + std::chrono::hours(12);
}

TEST_F(VersionRowTest, ShowsTheLookupThenItsOutcome) {
    chooseAlpha();
    // The lookup runs: only the spinner.
    ASSERT_TRUE(waitFor([&] { return lookups == 1; }));
    EXPECT_TRUE(shown("releaseSpinner"));
    for (const char* other : {"releasePicker", "releaseLink", "releaseText", "releaseErrorRow"}) EXPECT_FALSE(shown(other)) << other;

    // It failed: "Couldn’t check" with the failure as help text, and "Retry".
    lookupGate.open();
    ASSERT_TRUE(waitFor([&] { return !model->isCheckingRelease(); }));
    EXPECT_FALSE(shown("releaseSpinner"));
    EXPECT_TRUE(shown("releaseErrorRow"));
    EXPECT_EQ(find<QWidget>("releaseErrorRow")->toolTip(), "Couldn't find a release for alpha/alpha.");

    // "Retry" works while a job runs.
    model->setPhase(AppModel::Phase::working("Backing up SDCARD", {0, "Starting"}));
    auto* retry = find<QPushButton>("retryButton");
    EXPECT_TRUE(retry->isEnabled());
    retry->click();
    ASSERT_TRUE(waitFor([&] { return lookups == 2 && !model->isCheckingRelease(); }));

    // A release without a date: its version and size, linked to its page.
    model->setLatestRelease(releaseAsset("v2.1"));
    auto* link = find<LinkLabel>("releaseLink");
    EXPECT_TRUE(shown("releaseLink"));
    EXPECT_EQ(link->text(), "v2.1 (latest) · 12.5 MB ↗");
    EXPECT_EQ(link->url().toString(), "https://github.com/alpha/alpha/releases/tag/v2.1");
    EXPECT_EQ(link->toolTip(), "Open this release on GitHub");

    // A release labelled a beta on this device, with a date.
    ReleaseAsset beta = releaseAsset("v2.1", noon(3, 14));
    beta.isBeta = true;
    model->setLatestRelease(beta);
    EXPECT_EQ(link->text(), "v2.1 (beta) · Mar 14, 2026 · 12.5 MB ↗");

    // Neither a release nor an error: nothing.
    model->setLatestRelease(std::nullopt);
    model->setReleaseError(std::nullopt);
    for (const char* part : {"releaseSpinner", "releasePicker", "releaseLink", "releaseText", "releaseErrorRow"}) {
        EXPECT_FALSE(shown(part)) << part;
    }
}

TEST_F(VersionRowTest, PicksBetweenStableAndBeta) {
    chooseAlpha();
    lookupGate.open();
    ASSERT_TRUE(waitFor([&] { return !model->isCheckingRelease(); }));
    model->setLatestRelease(releaseAsset("v2.1", noon(3, 14)));
    model->setBetaRelease(releaseAsset("v2.2-rc1", noon(4, 2)));

    auto* picker = find<QComboBox>("releasePicker");
    auto* link = find<LinkLabel>("releasePickerLink");
    EXPECT_EQ(rows(picker), (QStringList{"v2.1 (stable) · Mar 14, 2026 · 12.5 MB", "v2.2-rc1 (beta) · Apr 2, 2026 · 12.5 MB"}));
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_EQ(link->text(), "↗");
    EXPECT_EQ(link->url().toString(), "https://github.com/alpha/alpha/releases/tag/v2.1");

    pick(picker, "v2.2-rc1 (beta) · Apr 2, 2026 · 12.5 MB");
    EXPECT_TRUE(model->usesBeta());
    EXPECT_EQ(link->url().toString(), "https://github.com/alpha/alpha/releases/tag/v2.2-rc1");

    // During a job the choice is fixed but the page still opens.
    model->setPhase(AppModel::Phase::working("Backing up SDCARD", {0, "Starting"}));
    EXPECT_FALSE(picker->isEnabled());
    EXPECT_TRUE(link->isEnabled());
}

TEST_F(VersionRowTest, UnreachableServerReadsAsAShortSentence) {
    // A loopback port nothing listens on: the connection is refused at once.
    int port = 0;
    {
        Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
    }
    const std::string api = "http://127.0.0.1:" + std::to_string(port);
    ::setenv("FLINTEL_GITHUB_API", api.c_str(), 1);
    services.latestRelease = AppServices::standard().latestRelease;
    make();
    list({sdCard()});
    pick(find<QComboBox>("makePicker"), "Acme");
    ASSERT_TRUE(waitFor([&] { return model->releaseError().has_value(); }));
    ::unsetenv("FLINTEL_GITHUB_API");

    // Not the transfer library's own words ("Failed to connect to 127.0.0.1 port …").
    EXPECT_EQ(find<QWidget>("releaseErrorRow")->toolTip(), "Couldn't connect to the server.");
    EXPECT_EQ(text("firmwareHintLine"), "Couldn't connect to the server.");
}

TEST_F(VersionRowTest, ReleaseWithoutAPageIsPlainText) {
    Catalog catalog = sampleCatalog();
    catalog.firmware[0].repo = "not a repository";
    make(catalog);
    list({sdCard()});
    pick(find<QComboBox>("makePicker"), "Acme");
    lookupGate.open();
    ASSERT_TRUE(waitFor([&] { return !model->isCheckingRelease(); }));
    model->setLatestRelease(releaseAsset("v2.1"));
    EXPECT_FALSE(shown("releaseLink"));
    EXPECT_TRUE(shown("releaseText"));
    EXPECT_EQ(text("releaseText"), "v2.1 (latest) · 12.5 MB");
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
