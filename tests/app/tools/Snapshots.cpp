// Grabs PNGs of the window in its main states, for looking at the window
// without a screen:
//   flintel_snapshots [--dark] [--font-scale F | --font-points P] <folder>
//                                     the states on a model with fake services, in
//                                     a dark palette and with the desktop's text
//                                     size times F, or of P points, when asked
//   flintel_snapshots --app <file>    the real application against the card bay
#include "support/AppFixture.h"

#include "app/ActionBar.h"
#include "app/AppDelegate.h"
#include "app/BrandViews.h"
#include "app/ConfirmationAlert.h"
#include "app/FlintelApp.h"
#include "app/Links.h"
#include "app/QtMainQueue.h"
#include "app/Style.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <cstdio>
#include <iostream>

namespace flintel::test {

class Snapshots : public AppTest {
public:
    void TestBody() override {}

    int run(const QString& folder) {
        QDir().mkpath(folder);
        auto save = [&](QWidget* widget, const QString& name) {
            QCoreApplication::processEvents();
            QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
            if (!widget->grab().save(path)) std::cerr << "couldn't write " << path.toStdString() << "\n";
            std::cout << path.toStdString() << "\n";
        };

        make();
        save(view.get(), QStringLiteral("01-looking"));
        list({sdCard()});
        save(view.get(), QStringLiteral("02-generic"));
        // Two cards that read alike: each row names its disk.
        list({sdCard("disk4", 100), sdCard("disk5", 101)});
        save(view.get(), QStringLiteral("02-twin-cards"));

        services.latestRelease = [](const std::string&, const std::string&, std::stop_token) {
            return releaseAsset("v2.1", ReleaseDate(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14)));
        };
        model = AppModel::create(sampleCatalog(), store, services);
        view = std::make_unique<ContentView>(model, nullptr);
        view->show();
        list({sdCard()});
        model->setDeviceID("acme-one");
        waitFor([&] { return model->latestRelease().has_value(); });
        save(view.get(), QStringLiteral("03-install"));
        // The keyboard's focus on the primary button, reached with Tab.
        view->activateWindow();
        if (!QTest::qWaitForWindowActive(view.get()))
            std::cerr << "the window never became active: 03-install-focus may show no focus\n";
        for (int stop = 0; stop < 30 && QApplication::focusWidget() != view->actionBar()->primaryButton(); ++stop) {
            QWidget* focused = QApplication::focusWidget();
            QTest::keyClick(focused ? focused : view.get(), Qt::Key_Tab);
        }
        save(view.get(), QStringLiteral("03-install-focus"));
        view->actionBar()->primaryButton()->clearFocus();

        model->setFirmwareChoice(AppModel::FirmwareChoice::latest("nova"));
        model->useFirmwareFile("/tmp/nova-2.0.img");
        waitFor([&] { return model->customFirmware().has_value(); });
        save(view.get(), QStringLiteral("04-flash"));
        // The verify box with the keyboard's focus.
        if (auto* verify = view->findChild<QWidget*>(QStringLiteral("verifyToggle"))) {
            // Moved by the keyboard, the focus shows its mark.
            QTest::keyClick(view.get(), Qt::Key_Tab);
            verify->setFocus(Qt::TabFocusReason);
            save(view.get(), QStringLiteral("04-flash-focus"));
            verify->clearFocus();
        }

        model->setFirmwareChoice(AppModel::FirmwareChoice::none());
        model->setVolumeName("bad name");
        save(view.get(), QStringLiteral("05-name-problem"));
        model->setVolumeName("SDCARD");

        model->requestStart();
        waitFor([&] { return view->confirmationAlert().box() != nullptr; });
        save(view->confirmationAlert().box(), QStringLiteral("06-alert"));
        model->setPendingJob(std::nullopt);

        model->setPhase(AppModel::Phase::working("Formatting SDCARD", {0.42, "Erasing"}));
        save(view.get(), QStringLiteral("07-working"));
        model->setPhase(AppModel::Phase::succeeded("Card ready", "SDCARD, FAT32. Copy your files, then eject.", "disk4", true));
        save(view.get(), QStringLiteral("08-succeeded"));
        model->setPhase(AppModel::Phase::failed(
            "Format failed", "diskutil eraseDisk FAT32 SDCARD MBRFormat /dev/disk4 failed: the card is busy. "
                             "Another program may be using it; close it and try again."));
        save(view.get(), QStringLiteral("09-failed"));
        // The result's button takes the focus the job's end took away.
        view->activateWindow();
        QTest::qWaitForWindowActive(view.get());
        QTest::keyClick(view.get(), Qt::Key_Tab);
        view->actionBar()->primaryButton()->setFocus(Qt::TabFocusReason);
        model->setPhase(AppModel::Phase::working("Formatting SDCARD", {0.42, "Erasing"}));
        model->setPhase(AppModel::Phase::failed("Format failed", "The card is locked."));
        save(view.get(), QStringLiteral("09-failed-focus"));
        model->setPhase(AppModel::Phase::idle());
        view->setDropTargeted(true);
        save(view.get(), QStringLiteral("10-drop"));
        view->setDropTargeted(false);

        // The quit guard's question, while it waits for its answer.
        QTimer::singleShot(0, [&] {
            QWidget* alert = nullptr;
            waitFor([&] { return (alert = QApplication::activeModalWidget()) != nullptr; });
            if (!alert) return;
            save(alert, QStringLiteral("12-quit-alert"));
            QTest::keyClick(alert, Qt::Key_Escape);
        });
        AppDelegate::askToQuit(QStringLiteral("Formatting SDCARD"));

        // The file chooser, as "Choose…" opens it.
        view = std::make_unique<ContentView>(model, nullptr);
        view->setSettings(store);
        view->show();
        model->setFirmwareChoice(AppModel::FirmwareChoice::custom());
        QCoreApplication::processEvents();
        view->setPickingFirmware(true);
        QFileDialog* chooser = nullptr;
        waitFor([&] { return (chooser = view->findChild<QFileDialog*>()) != nullptr && chooser->isVisible(); });
        if (chooser) {
            save(chooser, QStringLiteral("13-file-chooser"));
            chooser->reject();
        }

        // More rows than the screen holds (twice the text, a long result): the
        // form scrolls and the action bar stays in view.
        {
            DesktopLook look;
            look.scaleText(2.0);
            std::string detail;
            for (int i = 0; i < 4; ++i) {
                detail += "diskutil eraseDisk FAT32 SDCARD MBRFormat /dev/disk4 failed: the card is busy. ";
            }
            model->setPhase(AppModel::Phase::failed("Format failed", detail + "Close other programs and try again."));
            for (int i = 0; i < 3; ++i) {
                QCoreApplication::processEvents();
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            }
            save(view.get(), QStringLiteral("14-short-screen"));
            // A job and its result on the short screen, started from the top of
            // the form: each is scrolled into view as it comes.
            auto settled = [] {
                for (int i = 0; i < 5; ++i) {
                    QCoreApplication::processEvents();
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                }
            };
            model->setPhase(AppModel::Phase::idle());
            // Larger still, so that the form without a long result is taller
            // than the screen too.
            look.scaleText(2.6);
            settled();
            if (auto* form = view->findChild<QScrollArea*>(QStringLiteral("formScroller"))) form->verticalScrollBar()->setValue(0);
            model->setPhase(AppModel::Phase::working("Formatting SDCARD", {0.42, "Erasing"}));
            settled();
            save(view.get(), QStringLiteral("14-short-screen-working"));
            if (auto* form = view->findChild<QScrollArea*>(QStringLiteral("formScroller"))) form->verticalScrollBar()->setValue(0);
            model->setPhase(AppModel::Phase::succeeded("Card ready", "SDCARD, FAT32. Copy your files, then eject.", "disk4", true));
            settled();
            save(view.get(), QStringLiteral("14-short-screen-succeeded"));
            // The cards listed again after the job, its card renamed by it: the
            // rows laid out anew keep the result in view.
            Card renamed = sdCard();
            renamed.partitions[0].volumeName = "RETRO";
            list({renamed});
            settled();
            save(view.get(), QStringLiteral("14-short-screen-after-job"));
            list({sdCard()});
            model->setPhase(AppModel::Phase::idle());
        }

        // A card whose volume name is 255 bytes with no space in it: the window,
        // its alert and its list keep their width; the name wraps or shortens.
        {
            const std::string name(255, 'W');
            Card card = sdCard();
            card.partitions[0].volumeName = name;
            list({card});
            QCoreApplication::processEvents();
            save(view.get(), QStringLiteral("15-long-name"));
            model->setPhase(AppModel::Phase::failed("Format failed", "Couldn't unmount /Volumes/" + name + ": it is busy."));
            QCoreApplication::processEvents();
            save(view.get(), QStringLiteral("15-long-name-failed"));
            model->setPhase(AppModel::Phase::idle());
            if (auto* picker = view->findChild<QComboBox*>(QStringLiteral("cardPicker"))) {
                picker->showPopup();
                QCoreApplication::processEvents();
                save(picker->view()->window(), QStringLiteral("15-long-name-list"));
                picker->hidePopup();
            }
            model->setFirmwareChoice(AppModel::FirmwareChoice::none());
            model->requestStart();
            waitFor([&] { return view->confirmationAlert().box() != nullptr; });
            if (QMessageBox* box = view->confirmationAlert().box()) save(box, QStringLiteral("15-long-name-alert"));
            model->setPendingJob(std::nullopt);
            list({sdCard()});
        }

        // The drawings at a large cell size, to look at them closely.
        QString path = QDir(folder).filePath(QStringLiteral("11-brand.png"));
        brandSheet().save(path);
        std::cout << path.toStdString() << "\n";
        return 0;
    }
};

// The real scene, as the program builds it, once its first listing is in.
int snapshotApp(const QString& file) {
    FlintelApp scene;
    scene.show();
    bool loaded = QTest::qWaitFor([&] { return scene.model()->hasLoaded() && !scene.model()->cards().empty(); }, 15000);
    QTest::qWait(300);
    scene.window()->grab().save(file);
    std::cout << file.toStdString() << (loaded ? "" : " (no card listed)") << "\n";
    for (const Card& card : scene.model()->cards()) std::cout << "card " << card.id() << " " << card.displayName() << "\n";
    return loaded ? 0 : 1;
}

} // namespace flintel::test

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    flintel::Style::applyAppearance(app);
    flintel::test::AppMainQueue queue; // the fixture settles its tasks through it
    flintel::Links::setOpener([](const QUrl&) {});
    QStringList args = app.arguments();
    // The look asked for, before any window is built.
    for (;;) {
        if (args.size() > 1 && args[1] == QStringLiteral("--dark")) {
            QApplication::setPalette(flintel::test::darkPalette());
            args.removeAt(1);
        } else if (args.size() > 2 && args[1] == QStringLiteral("--font-points")) {
            QFont font = QApplication::font();
            font.setPointSizeF(args[2].toDouble());
            QApplication::setFont(font);
            args.remove(1, 2);
        } else if (args.size() > 2 && args[1] == QStringLiteral("--font-scale")) {
            QFont font = QApplication::font();
            font.setPointSizeF(font.pointSizeF() * args[2].toDouble());
            QApplication::setFont(font);
            args.remove(1, 2);
        } else {
            break;
        }
    }
    int status = 2;
    if (args.size() == 3 && args[1] == QStringLiteral("--app")) {
        status = flintel::test::snapshotApp(args[2]);
    } else if (args.size() == 2) {
        flintel::test::Snapshots snapshots;
        status = snapshots.run(args[1]);
    } else {
        std::cerr << "usage: flintel_snapshots [--dark] [--font-scale F | --font-points P] <folder> | --app <file.png>\n";
    }
    std::fflush(nullptr);
    std::_Exit(status);
}
