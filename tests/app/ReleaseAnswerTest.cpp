// A release answer from a real loopback server, as the window meets it: however
// bad and long the answer, the window keeps answering and shows a short text.
#include "support/AppFixture.h"

#include "releases/FirmwareDownloader.h"
#include "releases/LoopbackServer.h"

#include <QPushButton>
#include <QTest>

#include <cstdlib>

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

class ReleaseAnswerTest : public AppTest {
protected:
    ReleaseAnswerTest() {
        ::setenv("FLINTEL_GITHUB_API", api.base().c_str(), 1);
        services.latestRelease = AppServices::standard().latestRelease;
    }
    ~ReleaseAnswerTest() override { ::unsetenv("FLINTEL_GITHUB_API"); }

    LoopbackServer api;
};

// An answer of the largest size read that is bad JSON with one long token: a size
// of millions of digits, or a long text ending in a raw control character.
TEST_F(ReleaseAnswerTest, ABadAnswerIsShortInTheWindowAndTheWindowAnswers) {
    const size_t room = FirmwareDownloader::kMaxReleaseDocument - 100;
    const std::string start = R"({"tag_name": "v1", "assets": [{"name": "fw.img", "size": )";
    const std::string answers[] = {
        start + std::string(room - start.size(), '7') + "}]}",
        R"({"tag_name": ")" + std::string(room, 'v') + "\x01\"",
    };
    std::atomic<size_t> served{0};
    api.server.Get("/repos/alpha/alpha/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(answers[served++ % 2], "application/json");
    });
    make();
    list({sdCard()});
    pick(find<QComboBox>("makePicker"), "Acme");

    auto* retry = find<QPushButton>("retryButton");
    for (size_t answer = 1; answer <= 2; ++answer) {
        // Reading and parsing 8 MiB takes a while in a sanitized build.
        ASSERT_TRUE(QTest::qWaitFor([&] { return served == answer && model->releaseError().has_value(); }, 60000))
            << answer;
        const std::string error = *model->releaseError();
        EXPECT_LE(error.size(), 400u) << error.substr(0, 200);
        EXPECT_TRUE(error.starts_with("The release data isn't valid JSON: ")) << error.substr(0, 200);
        // The hint line may break its text anywhere (with zero-width spaces).
        EXPECT_EQ(find<QWidget>("releaseErrorRow")->toolTip().toStdString(), error);
        EXPECT_EQ(text("firmwareHintLine").remove(QChar(0x200B)).toStdString(), error);
        // The window lays itself out and takes a key press: "Retry", pressed with
        // the space bar, asks again.
        view->adjustSize();
        EXPECT_FALSE(view->grab().isNull());
        if (answer == 2) break;
        retry->setFocus();
        QTest::keyClick(retry, Qt::Key_Space);
    }
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
