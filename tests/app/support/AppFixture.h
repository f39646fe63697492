#pragma once
// The window's tests: a model on fake services (cards the test lists, jobs that
// wait at a gate until the test lets them finish), the window's content built
// on it, and helpers to find widgets and wait on Qt's event loop.
#include "app/ContentView.h"
#include "app/QtMainQueue.h"
#include "model/AppModel.h"
#include "support/Gate.h"
#include "support/SampleCatalog.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

/// Shows Qt texts readably in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace flintel::test {

/// Calls `seen` with every event `target` receives while it lives.
class EventCounter : public QObject {
public:
    EventCounter(QObject* target, std::function<void(QEvent*)> seen) : seen_(std::move(seen)) {
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        seen_(event);
        return false;
    }

private:
    std::function<void(QEvent*)> seen_;
};

/// A menu or button title as shown: the mnemonic marks gone ("&&" reads "&").
QString withoutMnemonic(const QString& title);

/// A dark desktop palette, as a desktop in dark mode hands it to the application.
QPalette darkPalette();

/// Sets the application's palette and font for a while, as a desktop switching
/// its theme or its text size would, and puts the former ones back when it ends.
class DesktopLook {
public:
    DesktopLook() : palette_(QApplication::palette()), font_(QApplication::font()) {}
    ~DesktopLook() {
        QApplication::setPalette(palette_);
        QApplication::setFont(font_);
    }
    DesktopLook(const DesktopLook&) = delete;
    DesktopLook& operator=(const DesktopLook&) = delete;
    /// The desktop's palette becomes `palette`.
    void setPalette(const QPalette& palette) const { QApplication::setPalette(palette); }
    /// The desktop's text becomes `scale` times the size it had when this began.
    void scaleText(double scale) const;
    /// The palette it started with.
    const QPalette& original() const { return palette_; }

private:
    QPalette palette_;
    QFont font_;
};

/// The brand drawings at 8 points a cell, the card beside the wordmark, as the
/// window shows them: on the window's ground in the current palette.
QImage brandSheet();

/// A 32 GB SD card "SDCARD" with one FAT32 volume, mounted unless `mounted` is false.
Card sdCard(std::string id = "disk4", uint64_t registryID = 100, bool mounted = true);
/// A release asset of `tag`, 12.5 MB.
ReleaseAsset releaseAsset(std::string tag, std::optional<ReleaseDate> published = std::nullopt);

/// The window tests' main queue: Qt's event loop, counting the blocks posted and
/// not yet run, so a test knows when nothing is on its way to the main thread.
class AppMainQueue : public MainQueue {
public:
    /// Installs itself as the process-wide main queue; the calling thread is Qt's.
    AppMainQueue();
    ~AppMainQueue() override;

    void post(std::function<void()> block) override;
    bool isMainThread() const override { return qt_.isMainThread(); }
    /// Blocks posted that have not run yet.
    int pending() const { return pending_.load(); }

private:
    QtMainQueue qt_;
    std::atomic<int> pending_{0};
};

class AppTest : public ::testing::Test {
protected:
    AppTest();
    ~AppTest() override;
    // The work a test started ends before the fixture's fakes go: TearDown runs
    // on every way out of a test, before any destructor.
    void TearDown() override;

    /// Lets every gated job go and runs Qt's event loop until no task runs in the
    /// process and nothing is posted to the main queue: a block that ran may start
    /// more work, which is waited for in turn. False when 30 s passed first. After
    /// it, "nothing happened" is known: whatever the test's last step set going has
    /// run its course.
    bool settle();

    /// Makes the model from `catalog` and the window's content on it, shown.
    void make(const Catalog& catalog = sampleCatalog());
    /// Lists `cards` and waits until the model applied them.
    void list(std::vector<Card> cards);
    /// Processes events until `predicate` holds (at most 5 s).
    static bool waitFor(const std::function<bool()>& predicate);
    /// Picks the row of `picker` whose text is `text`, as a user would.
    static void pick(QComboBox* picker, const QString& text);
    /// Every row text of `picker` ("—" for a separator).
    static QStringList rows(const QComboBox* picker);

    /// The widget named `name` inside the content.
    template <typename T>
    T* find(const QString& name) const {
        T* widget = view->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    /// Whether the widget named `name` is shown on screen.
    bool shown(const QString& name) const;
    /// The label of the setup section's row holding `field`, empty when the row is hidden.
    QString rowLabel(QWidget* field) const;
    /// The text of the label named `name`.
    QString text(const QString& name) const { return find<QLabel>(name)->text(); }

    AppServices services;
    std::shared_ptr<MemorySettingsStore> store = std::make_shared<MemorySettingsStore>();
    std::shared_ptr<AppModel> model;
    std::unique_ptr<ContentView> view;

    // What the fakes answer and record; guarded by `mutex`.
    std::mutex mutex;
    std::vector<Card> listed;
    std::vector<std::filesystem::path> inspected;
    Gate jobGate;
    std::vector<std::string> jobsRun;
};

} // namespace flintel::test
