// The application shell: the Card menu's rules, quitting and closing while a
// job works, and the Help link.
#include "support/AppFixture.h"

#include "app/ActionBar.h"
#include "app/BrandViews.h"
#include "app/CardMenu.h"
#include "app/Controls.h"
#include "app/FlintelApp.h"
#include "app/FolderChooser.h"
#include "app/Links.h"

#include <QDialog>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QWindow>

#include <set>

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

class ShellTest : public AppTest {
protected:
    ShellTest() {
        scene = std::make_unique<FlintelApp>(
            [this] { return model = AppModel::create(sampleCatalog(), store, services); },
            [] { return new AppUpdater(std::nullopt); });
    }
    ~ShellTest() override {
        jobGate.open();
        scene.reset();
    }
    /// Shows the window and waits for the first listing of `cards`.
    void showWith(std::vector<Card> cards) {
        {
            std::lock_guard lock(mutex);
            listed = std::move(cards);
        }
        scene->show();
        ASSERT_TRUE(waitFor([&] { return model && model->hasLoaded(); }));
    }
    std::map<QString, bool> menuStates() const {
        std::map<QString, bool> states;
        for (QAction* action : scene->cardMenu()->actions()) {
            if (!action->isSeparator()) states[withoutMnemonic(action->text())] = action->isEnabled();
        }
        return states;
    }

    /// Calls `answer` with the alert once one is up, from the event loop that
    /// runs it; nothing while the timer returned lives and no alert shows.
    static std::unique_ptr<QTimer> whenAsked(std::function<void(QMessageBox*)> answer) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(10);
        QTimer* self = timer.get();
        QObject::connect(self, &QTimer::timeout, [self, answer = std::move(answer)] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            self->stop();
            answer(box);
        });
        timer->start();
        return timer;
    }
    /// Runs `steps` in the application's event loop; true when they made the
    /// application quit.
    static bool quits(const std::function<void()>& steps) {
        constexpr int kStayed = 7;
        // A quit may still be on its way when the steps end (the last window
        // closed posts it): the loop is left a while later unless it quit.
        QTimer stay;
        stay.setSingleShot(true);
        QObject::connect(&stay, &QTimer::timeout, [] { QCoreApplication::exit(kStayed); });
        QTimer::singleShot(0, [&] {
            steps();
            stay.start(200);
        });
        return QApplication::exec() != kStayed;
    }

    std::unique_ptr<FlintelApp> scene;
};

TEST_F(ShellTest, CardMenuFollowsTheSelectedCard) {
    showWith({});
    EXPECT_EQ(scene->window()->windowTitle(), "Flintel");
    EXPECT_EQ(scene->window()->objectName(), "main");
    // No card: only Refresh.
    EXPECT_EQ(menuStates(), (std::map<QString, bool>{{"Refresh", true},
                                                     {"Format…", false},
                                                     {"Clean", false},
                                                     {"Back Up Saves", false},
                                                     {"Back Up Everything", false},
                                                     {"Restore Backup…", false},
                                                     {"Eject", false}}));
    EXPECT_EQ(scene->cardMenu()->startAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backspace));
    EXPECT_EQ(scene->cardMenu()->backUpEverythingAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_B));

    // A mounted write-protected card can be backed up, not cleaned or restored onto.
    Card locked = sdCard();
    locked.disk.isWritable = false;
    list({locked});
    EXPECT_EQ(menuStates(), (std::map<QString, bool>{{"Refresh", true},
                                                     {"Format…", false},
                                                     {"Clean", false},
                                                     {"Back Up Saves", true},
                                                     {"Back Up Everything", true},
                                                     {"Restore Backup…", false},
                                                     {"Eject", true}}));

    // The primary entry names the job of the current choice.
    list({sdCard()});
    model->useFirmwareFile("/tmp/cards/retro.img");
    ASSERT_TRUE(waitFor([&] { return model->customFirmware().has_value(); }));
    EXPECT_EQ(withoutMnemonic(scene->cardMenu()->startAction()->text()), "Flash…");
    EXPECT_TRUE(scene->cardMenu()->startAction()->isEnabled());
    EXPECT_TRUE(scene->cardMenu()->cleanAction()->isEnabled());

    // While a job works, none but Refresh.
    model->setPhase(AppModel::Phase::working("Cleaning SDCARD", {0.3, "Removing macOS files"}));
    auto states = menuStates();
    states.erase("Refresh");
    for (const auto& [title, enabled] : states) EXPECT_FALSE(enabled) << title.toStdString();
    EXPECT_TRUE(scene->cardMenu()->refreshAction()->isEnabled());
}

TEST_F(ShellTest, RestoreChooserClosesWhenItsCardLeaves) {
    services.chooseFolder = FolderChooser::open;
    services.closeFolderChooser = FolderChooser::close;
    showWith({sdCard("disk4", 100)});
    QAction* restore = nullptr;
    for (QAction* action : scene->cardMenu()->actions()) {
        if (withoutMnemonic(action->text()) == QStringLiteral("Restore Backup…")) restore = action;
    }
    ASSERT_NE(restore, nullptr);
    auto openChooser = [&] {
        restore->trigger();
        QPointer<QFileDialog> chooser;
        EXPECT_TRUE(waitFor([&] { return (chooser = scene->window()->findChild<QFileDialog*>()) && chooser->isVisible(); }));
        return chooser;
    };

    // Listed again unchanged, the card keeps its chooser.
    QPointer<QFileDialog> chooser = openChooser();
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->windowTitle(), QStringLiteral("Choose a backup to copy onto SDCARD."));
    list({sdCard("disk4", 100), sdCard("disk5", 101)});
    settle();
    ASSERT_TRUE(chooser && chooser->isVisible());
    chooser->reject();

    // Pulled, or swapped for another card under the same name, it takes its
    // chooser with it, and nothing starts.
    for (const std::vector<Card>& after : {std::vector<Card>{sdCard("disk5", 101)}, {sdCard("disk4", 102), sdCard("disk5", 101)}}) {
        list({sdCard("disk4", 100), sdCard("disk5", 101)});
        model->setSelectedCardID("disk4");
        chooser = openChooser();
        ASSERT_TRUE(chooser);
        list(after);
        EXPECT_TRUE(waitFor([&] { return !chooser || !chooser->isVisible(); })) << after.size() << " cards after";
        settle();
        EXPECT_EQ(model->phase().kind(), AppModel::Phase::Case::idle);
        std::lock_guard lock(mutex);
        EXPECT_TRUE(jobsRun.empty());
    }
}

TEST_F(ShellTest, AboutOpensOnOKAndMarksAFocusedLink) {
    showWith({});
    QList<QUrl> opened;
    Links::setOpener([&](const QUrl& url) { opened << url; });
    scene->showAboutPanel();
    QPointer<QDialog> panel = scene->window()->findChild<QDialog*>(QStringLiteral("aboutPanel"));
    ASSERT_TRUE(panel);
    ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
    panel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
    auto* ok = panel->findChild<QPushButton*>(QStringLiteral("aboutOK"));
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(waitFor([&] { return QApplication::focusWidget() == ok; }));

    // A focused link shows its mark, even before any key moved the focus.
    auto* link = panel->findChild<LinkLabel*>(QStringLiteral("aboutFirmwareLink"));
    ASSERT_NE(link, nullptr);
    ok->setFocus(Qt::OtherFocusReason);
    const QImage plain = link->grab().toImage();
    link->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(waitFor([&] { return link->hasFocus(); }));
    EXPECT_NE(link->grab().toImage(), plain);

    // Return on OK closes the panel and opens nothing.
    ok->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(ok, Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return !panel || !panel->isVisible(); }));
    EXPECT_TRUE(opened.isEmpty());
    Links::setOpener([](const QUrl&) {});
}

TEST_F(ShellTest, QuittingAndClosingDuringAJob) {
    showWith({sdCard()});
    QStringList asked;
    bool answer = false;
    scene->delegate().setQuitAlert([&](const QString& title) {
        asked << title;
        return answer;
    });
    MainWindow* window = scene->window();
    // The guard never hides and re-shows the window: that would flicker it, take
    // its focus and, on some desktops, move it.
    int hidden = 0, shownAgain = 0;
    EventCounter watch(window, [&](QEvent* event) {
        if (event->type() == QEvent::Hide) ++hidden;
        if (event->type() == QEvent::Show) ++shownAgain;
    });

    // Idle: quits without asking; the window may close.
    EXPECT_TRUE(scene->delegate().applicationShouldTerminate());
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_TRUE(window->closingAllowed());

    // Working: asks with the job's title; "Keep Going" keeps the application.
    const int idleHeight = window->height();
    model->setPhase(AppModel::Phase::working("Flashing SDCARD", {0, "Starting"}));
    // The window grows by the status section.
    EXPECT_TRUE(waitFor([&] { return window->height() > idleHeight; }));
    EXPECT_FALSE(scene->delegate().applicationShouldTerminate());
    answer = true;
    EXPECT_TRUE(scene->delegate().applicationShouldTerminate());
    EXPECT_EQ(asked, (QStringList{"Flashing SDCARD", "Flashing SDCARD"}));

    // Closing asks the same, progress or not; "Keep Going" keeps the window.
    ASSERT_TRUE(waitFor([&] { return !window->closingAllowed(); }));
    model->applyProgress(0.5, "Writing");
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->closingAllowed());
    answer = false;
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(asked.size(), 3);

    // A result lets it close again, and quitting no longer asks.
    model->setPhase(AppModel::Phase::failed("Flash failed", "The card is locked."));
    ASSERT_TRUE(waitFor([&] { return window->closingAllowed(); }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(hidden, 0);
    EXPECT_EQ(shownAgain, 0);
    asked.clear();
    EXPECT_TRUE(scene->delegate().applicationShouldTerminate());
    EXPECT_TRUE(asked.isEmpty());
}

TEST_F(ShellTest, QuitAlertOffersKeepGoingThenQuit) {
    // Answered from the keyboard as it sends keys: to the focused button. Only
    // Alt and a marked letter, or Space on a button, answers; Return is Keep
    // Going wherever the focus is; a bare letter does nothing.
    struct Case {
        const char* what;
        const char* focus;
        std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;
        bool staysUp;
        bool quit;
    };
    const std::vector<Case> cases{
        {"Alt+K", "Keep Going", {{Qt::Key_K, Qt::AltModifier}}, false, false},
        {"Alt+Q", "Keep Going", {{Qt::Key_Q, Qt::AltModifier}}, false, true},
        {"bare letters", "Keep Going", {{Qt::Key_Q, Qt::NoModifier}, {Qt::Key_K, Qt::NoModifier}, {Qt::Key_Q, Qt::ShiftModifier}}, true, false},
        {"bare letters on Quit", "Quit", {{Qt::Key_Q, Qt::NoModifier}, {Qt::Key_Q, Qt::ShiftModifier}}, true, false},
        {"Return on Quit", "Quit", {{Qt::Key_Return, Qt::NoModifier}}, false, false},
        {"Space on Quit", "Quit", {{Qt::Key_Space, Qt::NoModifier}}, false, true},
    };
    for (const Case& c : cases) {
        QString text, informative;
        QStringList buttons;
        bool upAfterKeys = false;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            text = box->text();
            informative = box->informativeText();
            for (QAbstractButton* b : box->buttons()) buttons << withoutMnemonic(b->text());
            box->activateWindow();
            (void)QTest::qWaitFor([&] { return QApplication::activeWindow() == box && box->focusWidget(); });
            for (QAbstractButton* b : box->buttons()) {
                if (withoutMnemonic(b->text()) == QLatin1String(c.focus)) b->setFocus(Qt::TabFocusReason);
            }
            for (const auto& [key, modifiers] : c.keys) {
                QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, key, modifiers);
            }
            // A pressed mark answers a moment later, as if clicked. Unanswered,
            // the question goes (as Keep Going) rather than wait forever.
            QPointer<QMessageBox> still(box);
            QTest::qWait(300);
            upAfterKeys = still && still->isVisible();
            if (upAfterKeys) still->reject();
        });
        bool quit = AppDelegate::askToQuit(QStringLiteral("Installing on SDCARD"));
        EXPECT_EQ(quit, c.quit) << c.what;
        EXPECT_EQ(upAfterKeys, c.staysUp) << c.what;
        // The title in bold, as the confirmation's.
        EXPECT_EQ(text, "<b>Installing on SDCARD isn’t finished</b>");
        EXPECT_EQ(informative, "Quitting now stops it partway.");
        EXPECT_EQ(buttons, (QStringList{"Keep Going", "Quit"})) << c.what;
    }
}

TEST_F(ShellTest, QuitAlertWaitsForItsAnswer) {
    // Quitting from the menu (Ctrl+Q) or closing the window from the window
    // manager, during a job: the same question, up until it is answered, whether
    // or not the job ends meanwhile.
    struct Case {
        const char* what;
        bool close;
        bool jobEnds;
        QString answer;
    };
    const std::vector<Case> cases{
        {"quit, keep going", false, false, "Keep Going"},
        {"quit, keep going after the end", false, true, "Keep Going"},
        {"quit", false, false, "Quit"},
        {"quit after the end", false, true, "Quit"},
        {"close, keep going", true, false, "Keep Going"},
        {"close, keep going after the end", true, true, "Keep Going"},
        {"close, quit", true, false, "Quit"},
        {"close, quit after the end", true, true, "Quit"},
    };
    for (const Case& c : cases) {
        scene = std::make_unique<FlintelApp>(
            [this] { return model = AppModel::create(sampleCatalog(), store, services); },
            [] { return new AppUpdater(std::nullopt); });
        showWith({sdCard()});
        MainWindow* window = scene->window();
        model->setPhase(AppModel::Phase::working("Flashing SDCARD", {0.2, "Writing"}));
        ASSERT_TRUE(waitFor([&] { return !window->closingAllowed(); })) << c.what;

        QString asked;
        bool upAfterTheEnd = false;
        auto answering = whenAsked([&](QMessageBox* box) {
            asked = box->text();
            if (c.jobEnds) {
                model->setPhase(AppModel::Phase::failed("Flash failed", "The card is locked."));
                // The window took in the job's end: the close guard let go
                // and nothing is left on its way to the main thread.
                EXPECT_TRUE(waitFor([&] { return window->closingAllowed(); })) << c.what;
                EXPECT_TRUE(settle()) << c.what;
                upAfterTheEnd = QApplication::activeModalWidget() == box && box->isVisible();
                // It no longer says the job is under way.
                EXPECT_EQ(box->text(), QStringLiteral("<b>Flashing SDCARD is finished</b>")) << c.what;
                EXPECT_EQ(box->informativeText(), QStringLiteral("Flash failed. Quitting now stops nothing.")) << c.what;
                QStringList buttons;
                for (QAbstractButton* button : box->buttons()) buttons << withoutMnemonic(button->text());
                EXPECT_EQ(buttons, (QStringList{"Don’t Quit", "Quit"})) << c.what;
            }
            if (c.answer == "Keep Going") {
                QTest::keyClick(box, Qt::Key_Escape);
            } else {
                for (QAbstractButton* button : box->buttons()) {
                    if (withoutMnemonic(button->text()) == c.answer) QTest::mouseClick(button, Qt::LeftButton);
                }
            }
        });
        const bool quit = quits([&] {
            if (c.close) {
                window->windowHandle()->close();
            } else {
                scene->quitAction()->trigger();
            }
        });

        EXPECT_EQ(asked, QStringLiteral("<b>Flashing SDCARD isn’t finished</b>")) << c.what;
        EXPECT_EQ(upAfterTheEnd, c.jobEnds) << c.what;
        EXPECT_EQ(quit, c.answer == "Quit") << c.what;
        if (c.answer == "Keep Going") {
            EXPECT_TRUE(window->isVisible()) << c.what;
            // The result of a job that ended meanwhile is on the window.
            auto* result = window->findChild<QLabel*>(QStringLiteral("resultTitle"));
            EXPECT_EQ(result && result->isVisible(), c.jobEnds) << c.what;
        }
        scene.reset();
    }
}

TEST_F(ShellTest, ClosingOrQuittingWhileIdleAsksNothing) {
    for (bool close : {false, true}) {
        scene = std::make_unique<FlintelApp>(
            [this] { return model = AppModel::create(sampleCatalog(), store, services); },
            [] { return new AppUpdater(std::nullopt); });
        showWith({sdCard()});
        bool asked = false;
        auto answering = whenAsked([&](QMessageBox* box) {
            asked = true;
            QTest::keyClick(box, Qt::Key_Escape);
        });
        EXPECT_TRUE(quits([&] {
            if (close) {
                scene->window()->windowHandle()->close();
            } else {
                scene->quitAction()->trigger();
            }
        })) << close;
        EXPECT_FALSE(asked) << close;
        scene.reset();
    }
}

TEST_F(ShellTest, TextFieldKeepsItsEditingKeys) {
    showWith({sdCard()});
    MainWindow* window = scene->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto* field = window->findChild<QLineEdit*>(QStringLiteral("volumeNameField"));
    ASSERT_NE(field, nullptr);
    field->setFocus();
    ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }));

    // Every menu command the window offers, counted when it runs.
    std::map<QString, int> ran;
    for (QAction* action : window->findChildren<QAction*>()) {
        if (!action->shortcut().isEmpty()) {
            QObject::connect(action, &QAction::triggered, window, [&ran, action] { ++ran[withoutMnemonic(action->text())]; });
        }
    }
    auto taken = [&](const QKeySequence& key) {
        for (QAction* action : window->findChildren<QAction*>()) {
            if (action->shortcuts().contains(key)) return true;
        }
        return false;
    };

    // Each editing key of this platform's line editing goes to the field, also
    // when a window shortcut has the same key (Ctrl+K is both Clean and "delete
    // to the end of the line" on X11).
    int checked = 0;
    for (QKeySequence::StandardKey standard : TextField::editingKeys()) {
        for (const QKeySequence& key : QKeySequence::keyBindings(standard)) {
            const QKeyCombination combination = key[0];
            const QString what = key.toString();
            // A window shortcut of our own where no menu command has the key.
            std::unique_ptr<QShortcut> probe;
            int probed = 0;
            if (!taken(key)) {
                probe = std::make_unique<QShortcut>(key, window);
                QObject::connect(probe.get(), &QShortcut::activated, [&probed] { ++probed; });
            }
            int reached = 0;
            EventCounter watch(field, [&](QEvent* event) {
                if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->keyCombination() == combination) ++reached;
            });
            field->setText(QStringLiteral("GAMES_CARD"));
            field->setCursorPosition(5);
            QTest::keyClick(field, combination.key(), combination.keyboardModifiers());
            QCoreApplication::processEvents();
            EXPECT_EQ(reached, 1) << what.toStdString();
            EXPECT_EQ(probed, 0) << what.toStdString();
            EXPECT_EQ(ran, (std::map<QString, int>{})) << what.toStdString();
            ran.clear();
            ++checked;
        }
    }
    EXPECT_GT(checked, 20);
    EXPECT_FALSE(model->phase().isWorking());

    // Keys the field has no use for still reach the window's commands (this
    // one starts no worker that could outlive the test).
    QTest::keyClick(field, Qt::Key_Backspace, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(ran, (std::map<QString, int>{{"Format…", 1}}));
    EXPECT_TRUE(model->pendingJob());
    model->setPendingJob(std::nullopt);
}

TEST_F(ShellTest, MenusOpenTheProductPageAndWaitForTheUpdater) {
    showWith({});
    QList<QUrl> opened;
    Links::setOpener([&](const QUrl& url) { opened << url; });
    QAction* help = nullptr;
    for (QAction* menu : scene->window()->menuBar()->actions()) {
        if (withoutMnemonic(menu->text()) == "Help") help = menu->menu()->actions().value(0);
    }
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(withoutMnemonic(help->text()), "Flintel on quarvo.com");
    help->trigger();
    Links::setOpener([](const QUrl&) {});
    EXPECT_EQ(opened, (QList<QUrl>{QUrl("https://quarvo.com/flintel")}));
    // No update feed: a check can never start.
    EXPECT_FALSE(scene->checkForUpdatesAction()->isEnabled());
}

TEST_F(ShellTest, WindowNeverOutgrowsTheScreen) {
    DesktopLook look;
    showWith({sdCard()});
    MainWindow* window = scene->window();
    const QRect screen = window->screen()->availableGeometry();
    auto settled = [] {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        }
    };
    auto inWindow = [&](const char* name) {
        auto* widget = window->findChild<QWidget*>(QString::fromLatin1(name));
        return widget && window->rect().contains(QRect(widget->mapTo(window, QPoint()), widget->size()));
    };
    // Twice the text and a long result: far more rows than the screen holds.
    look.scaleText(2.0);
    std::string detail;
    for (int i = 0; i < 30; ++i) detail += "The card answered slowly at block " + std::to_string(i) + ". ";
    model->setPhase(AppModel::Phase::failed("Flash failed", detail));
    settled();
    EXPECT_LE(window->frameGeometry().height(), screen.height());
    // No wider than the screen either: the rows wrap and shorten instead, and
    // every control lies whole in the window, across the form's width too.
    EXPECT_LE(window->frameGeometry().width(), screen.width());
    auto* form = window->findChild<QScrollArea*>(QStringLiteral("formScroller"));
    ASSERT_NE(form, nullptr);
    for (const char* name : {"primaryButton", "ejectButton", "cleanButton"}) EXPECT_TRUE(inWindow(name)) << name;
    // The form scrolls up and down only: each of its controls lies across its width.
    for (const char* name : {"chooseButton", "cardPicker", "makePicker", "volumeNameField", "resultButton"}) {
        auto* widget = window->findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_TRUE(widget && widget->isVisible()) << name;
        const int left = widget->mapTo(form->viewport(), QPoint()).x();
        EXPECT_TRUE(left >= 0 && left + widget->width() <= form->viewport()->width()) << name;
    }
    // The action bar stays in view; the form scrolls down to the result's button.
    EXPECT_TRUE(form->verticalScrollBar()->isVisible());
    auto* result = window->findChild<QWidget*>(QStringLiteral("resultButton"));
    form->ensureWidgetVisible(result);
    settled();
    QRect shown(result->mapTo(form->viewport(), QPoint()), result->size());
    EXPECT_TRUE(form->viewport()->rect().contains(shown));

    // Rows that fit show whole again, with no scroll bar, and the window is as
    // tall as they are.
    model->setPhase(AppModel::Phase::idle());
    look.scaleText(1.0);
    settled();
    EXPECT_FALSE(form->verticalScrollBar()->isVisible());
    EXPECT_LT(window->height(), screen.height());
    EXPECT_TRUE(inWindow("primaryButton"));
}

TEST_F(ShellTest, QuitKeepsCtrlQAndEveryMenuHasMnemonics) {
    showWith({});
    MainWindow* window = scene->window();
    // Whatever the desktop's own Quit keys (none, under some themes).
    EXPECT_TRUE(scene->quitAction()->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Q)));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    EXPECT_TRUE(quits([&] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); }));

    // Alt and a letter opens each menu and picks each entry: one letter each,
    // none taken twice in the same menu; the titles read as before.
    QStringList titles;
    std::set<QKeySequence> menuKeys;
    for (QAction* menu : window->menuBar()->actions()) {
        titles << withoutMnemonic(menu->text());
        QKeySequence key = QKeySequence::mnemonic(menu->text());
        EXPECT_FALSE(key.isEmpty()) << menu->text().toStdString();
        EXPECT_TRUE(menuKeys.insert(key).second) << menu->text().toStdString();
        std::set<QKeySequence> itemKeys;
        for (QAction* item : menu->menu()->actions()) {
            if (item->isSeparator()) continue;
            QKeySequence itemKey = QKeySequence::mnemonic(item->text());
            EXPECT_FALSE(itemKey.isEmpty()) << item->text().toStdString();
            EXPECT_TRUE(itemKeys.insert(itemKey).second) << item->text().toStdString();
        }
    }
    EXPECT_EQ(titles, (QStringList{"Flintel", "Card", "Help"}));
    // A title with an ampersand of its own shows it.
    for (auto action : {AppModel::Action::format, AppModel::Action::installFiles, AppModel::Action::flash}) {
        QString title = CardMenu::startTitle(action);
        EXPECT_EQ(withoutMnemonic(title), ActionBar::buttonTitle(action));
        EXPECT_FALSE(QKeySequence::mnemonic(title).isEmpty()) << title.toStdString();
    }
}

TEST_F(ShellTest, LinksAndWordmarksTakeTheKeyboard) {
    showWith({sdCard()});
    MainWindow* window = scene->window();
    QList<QUrl> opened;
    Links::setOpener([&](const QUrl& url) { opened << url; });

    // The wordmark in the action bar: reached by Tab, opened by Return, which
    // doesn't press the primary button.
    auto* wordmark = window->findChild<QuarvoLogo*>();
    ASSERT_NE(wordmark, nullptr);
    EXPECT_TRUE(wordmark->focusPolicy() & Qt::TabFocus);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    wordmark->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return wordmark->hasFocus(); }));
    QTest::keyClick(wordmark, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(opened, (QList<QUrl>{Links::makerHome()}));
    EXPECT_FALSE(model->pendingJob());

    // In About, Return on a focused link opens it and leaves the panel open.
    opened.clear();
    scene->showAboutPanel();
    auto* panel = window->findChild<QDialog*>(QStringLiteral("aboutPanel"));
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
    auto* link = panel->findChild<LinkLabel*>(QStringLiteral("aboutFirmwareLink"));
    ASSERT_NE(link, nullptr);
    link->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return link->hasFocus(); }));
    QTest::keyClick(link, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(opened, (QList<QUrl>{Links::firmwareList()}));
    // Its wordmark too.
    auto* logo = panel->findChild<QWidget*>(QStringLiteral("aboutLogoLink"));
    ASSERT_NE(logo, nullptr);
    EXPECT_TRUE(logo->focusPolicy() & Qt::TabFocus);
    logo->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return logo->hasFocus(); }));
    QTest::keyClick(logo, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(opened, (QList<QUrl>{Links::firmwareList(), Links::makerHome()}));
    Links::setOpener([](const QUrl&) {});
    panel->close();
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
