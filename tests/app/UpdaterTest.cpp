// The updater: the relaunch held while a job works, and an update found by the
// scheduled check offered by the window itself.
#include "support/AppFixture.h"

#include "app/AppUpdater.h"
#include "app/WindowOverlays.h"
#include "support/PlainHttpHost.h"

#include <httplib.h>

#include <mutex>
#include <thread>

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

// Drives AppUpdater from both sides: its delegate, which can keep a relaunch callback while the
// model is in a job, and its feed check, answered by a loopback HTTP server on a second thread.
// The model's phase changes decide when a kept callback runs. The feed tests bind the port first,
// because the updater takes the finished address and starts checking on its own. From then on
// canCheck() tells when a check has ended, and a prompt callback records what is offered.
class UpdaterTest : public AppTest {};

TEST_F(UpdaterTest, RelaunchWaitsUntilTheResultIsCleared) {
    make();
    list({sdCard()});
    AppUpdater updater(std::nullopt);
    int relaunched = 0;

    // No model yet, or no job: the relaunch goes ahead at once.
    EXPECT_FALSE(updater.delegate().holdRelaunchCallback([&] { relaunched++; }));
    updater.setModel(model);
    EXPECT_FALSE(updater.delegate().holdRelaunchCallback([&] { relaunched++; }));
    // A false return leaves the relaunch to the caller: neither callback handed over above was
    // run.
    EXPECT_EQ(relaunched, 0);

    // During a flash it waits through progress and the result...
    model->setPhase(AppModel::Phase::working("Flashing SDCARD", {0, "Starting"}));
    EXPECT_TRUE(updater.delegate().holdRelaunchCallback([&] { relaunched++; }));
    model->applyProgress(0.5, "Writing");
    // Settling before the count is read gives a relaunch set off too early the time to show.
    ASSERT_TRUE(settle());
    model->setPhase(AppModel::Phase::succeeded("Image flashed", "Written, 2 MB.", "disk4", false));
    ASSERT_TRUE(settle());
    EXPECT_EQ(relaunched, 0);

    // ...and relaunches once the user cleared it, exactly once.
    model->setPhase(AppModel::Phase::idle());
    ASSERT_TRUE(waitFor([&] { return relaunched == 1; }));
    // A second job without a new hold: had the first callback been kept after its run, going idle
    // again would raise the count to 2.
    model->setPhase(AppModel::Phase::working("Cleaning SDCARD", {0.3, "Removing macOS files"}));
    model->setPhase(AppModel::Phase::idle());
    ASSERT_TRUE(settle());
    EXPECT_EQ(relaunched, 1);
}

TEST_F(UpdaterTest, GoneUpdaterNeverRelaunches) {
    make();
    int relaunched = 0;
    auto updater = std::make_unique<AppUpdater>(std::nullopt);
    AppUpdater::Delegate& delegate = updater->delegate();
    updater->setModel(model);
    model->setPhase(AppModel::Phase::working("Flashing SDCARD", {0, "Starting"}));
    EXPECT_TRUE(delegate.holdRelaunchCallback([&] { relaunched++; }));
    // The updater goes while it still holds the callback. The model outlives it, so the change to
    // idle below must not reach anything that would run the callback.
    updater.reset();
    model->setPhase(AppModel::Phase::idle());
    ASSERT_TRUE(settle());
    EXPECT_EQ(relaunched, 0);
}

TEST_F(UpdaterTest, ScheduledCheckOffersTheUpdateInTheWindow) {
    httplib::Server feed;
    // Atomic because the handler counts on the server's thread while the test reads here.
    std::atomic<int> requests{0};
    feed.Get("/feed.json", [&](const httplib::Request&, httplib::Response& response) {
        requests++;
        response.set_content(R"({"version": "9.2.0", "url": "https://quarvo.com/flintel/"})", "application/json");
    });
    int port = feed.bind_to_any_port("127.0.0.1");
    std::thread server([&] { feed.listen_after_bind(); });

    make();
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/feed.json";
    // The feed setting names the loopback host, which lets the check use plain http.
    PlainHttpHost feedHost("FLINTEL_UPDATE_FEED", address.c_str());
    AppUpdater updater(address);
    ContentView window(model, &updater);
    window.show();
    // The check runs at start: no manual check until it has ended.
    EXPECT_FALSE(updater.canCheck());
    ASSERT_TRUE(waitFor([&] { return updater.canCheck(); }));
    EXPECT_EQ(updater.availableVersion(), std::optional<QString>("9.2.0"));
    // Only the check at start has asked the feed; showing the window adds no request.
    EXPECT_EQ(requests, 1);

    auto* button = window.findChild<UpdateButton*>("updateButton");
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), "Update Available");
    EXPECT_EQ(button->toolTip(), "Flintel 9.2.0 is available.");
    EXPECT_EQ(button->geometry().top(), 6);
    // QRect::right() is left + width - 1, hence the extra 1: a button at 300 and 90 wide has right
    // 389, and in a window of 400 the gap is 400 - 389 - 1 = 10.
    EXPECT_EQ(window.width() - button->geometry().right() - 1, 10);

    // The button shows the update in the framework's window; when the
    // framework is done with it, the button goes.
    bool prompted = false;
    updater.controller().setPrompt([&](QWidget*, const UpdateItem& item, const QString&) {
        prompted = item.displayVersion == "9.2.0";
        return false;
    });
    button->click();
    // click() runs its slots before it returns, so the prompt's answer needs no wait.
    EXPECT_TRUE(prompted);
    EXPECT_EQ(updater.availableVersion(), std::nullopt);
    EXPECT_FALSE(button->isVisible());
    // The prompt used the item already fetched, without asking the feed again.
    EXPECT_EQ(requests, 1);

    // listen_after_bind() returns only once the server is stopped, so joining first would wait
    // forever.
    feed.stop();
    server.join();
}

TEST_F(UpdaterTest, OnlyAnHttpsPageOfTheFeedIsOffered) {
    // The update is offered in every case, since the loop waits for a prompt each time; only the
    // link it carries depends on the url.
    struct Case {
        const char* url;
        QString link;
    };
    const Case cases[] = {
        {"https://quarvo.com/flintel/", "https://quarvo.com/flintel/"},
        {"http://quarvo.com/flintel/", ""},
        {"HTTP://quarvo.com/flintel/", ""},
        {"ftp://quarvo.com/flintel.dmg", ""},
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"https:///no-host", ""},
    };
    httplib::Server feed;
    // Guards the served text, written by the test and read on the server's thread.
    std::mutex lock;
    std::string served;
    feed.Get("/feed.json", [&](const httplib::Request&, httplib::Response& response) {
        std::lock_guard held(lock);
        response.set_content(served, "application/json");
    });
    int port = feed.bind_to_any_port("127.0.0.1");
    std::thread server([&] { feed.listen_after_bind(); });

    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/feed.json";
    PlainHttpHost feedHost("FLINTEL_UPDATE_FEED", address.c_str());
    AppUpdater updater(address);
    std::optional<QString> offered;
    updater.controller().setPrompt([&](QWidget*, const UpdateItem& item, const QString&) {
        offered = item.link;
        return false;
    });
    updater.controller().setNotice([](QWidget*, const QString&, const QString&) {});
    // The check at start has to end first, so that its outcome is not taken for that of the first
    // case.
    ASSERT_TRUE(waitFor([&] { return updater.canCheck(); }));
    for (const Case& c : cases) {
        {
            // The inner block frees the lock before the check, as the handler needs it to answer.
            std::lock_guard held(lock);
            served = std::string(R"({"version": "9.2.0", "url": ")") + c.url + "\"}";
        }
        // Without the reset, the link left by the previous case would end the wait at once.
        offered.reset();
        updater.checkForUpdates();
        ASSERT_TRUE(waitFor([&] { return offered.has_value(); })) << c.url;
        EXPECT_EQ(*offered, c.link) << c.url;
    }

    feed.stop();
    server.join();
}

TEST_F(UpdaterTest, WithoutAFeedNothingIsChecked) {
    AppUpdater updater(std::nullopt);
    ASSERT_TRUE(settle());
    // Here false does not mean that a check is running: it stays false after settling and after a
    // manual call.
    EXPECT_FALSE(updater.canCheck());
    updater.checkForUpdates();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(updater.canCheck());
    EXPECT_EQ(updater.availableVersion(), std::nullopt);
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
