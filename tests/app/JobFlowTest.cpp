// From the primary button through the confirmation alert to the status
// section, and the file drops the window takes or refuses.
#include "support/AppFixture.h"

#include "app/ActionBar.h"
#include "app/ConfirmationAlert.h"
#include "app/Controls.h"
#include "app/Links.h"
#include "writing/DownloadError.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QScreen>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>

#include <atomic>
#include <set>

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

class JobFlowTest : public AppTest {
protected:
    QPushButton* button(const char* name) const { return find<QPushButton>(name); }
    PrimaryButton* primary() const { return find<PrimaryButton>("primaryButton"); }
    /// Rich text as read on screen: paragraphs apart by a blank line, no-break
    /// spaces as spaces, word joiners gone.
    static QString shownText(const QString& markup) {
        QTextDocument document;
        document.setHtml(markup);
        QStringList paragraphs;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) paragraphs << block.text();
        return paragraphs.join(QStringLiteral("\n\n")).remove(QChar(0x2060)).replace(QChar(0x00A0), QLatin1Char(' '));
    }
    QMessageBox* alert() const { return view->confirmationAlert().box(); }
    /// The name of the control with the keyboard focus.
    static QString focused() {
        QWidget* widget = QApplication::focusWidget();
        return widget ? widget->objectName() : QStringLiteral("(none)");
    }
    QStringList alertButtons() const {
        QStringList titles;
        for (QAbstractButton* b : alert()->buttons()) titles << withoutMnemonic(b->text());
        return titles;
    }
    QAbstractButton* alertButton(const QString& title) const {
        for (QAbstractButton* b : alert()->buttons()) {
            if (withoutMnemonic(b->text()) == title) return b;
        }
        ADD_FAILURE() << "no button " << title.toStdString();
        return nullptr;
    }
    /// Chooses an image file for the generic device, so the primary button flashes.
    void chooseImage() {
        model->useFirmwareFile("/tmp/cards/retro.img");
        ASSERT_TRUE(waitFor([&] { return model->customFirmware().has_value(); }));
    }
};

TEST_F(JobFlowTest, ConfirmationMessageSaysWhatHappensToWhichCard) {
    auto job = [](AppModel::Action action) {
        AppModel::PendingJob j;
        j.card = sdCard();
        j.action = action;
        j.device = sampleCatalog().devices[0];
        j.name = "FLINTEL";
        return j;
    };
    const QString head = "Everything on it will be erased.\n\nSD Card Reader · 31.91 GB · Secure Digital · /dev/disk4\n\n";
    struct Case {
        const char* what;
        AppModel::PendingJob job;
        QString message;
    };
    std::vector<Case> cases;
    cases.push_back({"format", job(AppModel::Action::format), head + "Becomes FLINTEL, FAT32."});
    {
        auto j = job(AppModel::Action::installFiles);
        j.device.filesystem = DevicePreset::Filesystem::exfat;
        j.note = "Needs a 64 GB card.";
        cases.push_back({"install, no firmware name, a note", j,
                         head + "Becomes FLINTEL, exFAT, with the firmware.\n\nNeeds a 64 GB card."});
    }
    {
        auto j = job(AppModel::Action::flash);
        j.firmwareName = "retro.img";
        cases.push_back({"flash", j, head + "Replaced with retro.img."});
    }
    {
        auto j = job(AppModel::Action::flash);
        cases.push_back({"flash without a name", j, head + "Replaced with the image."});
    }
    {
        // A mounted volume beside a partition this Mac can't read, and an EFI one that doesn't count.
        auto j = job(AppModel::Action::format);
        Partition linux;
        linux.identifier = "disk4s2";
        linux.format = "Linux";
        Partition efi;
        efi.identifier = "disk4s3";
        efi.isEFI = true;
        j.card.partitions.push_back(linux);
        j.card.partitions.push_back(efi);
        cases.push_back({"unreadable part", j,
                         head + "Becomes FLINTEL, FAT32.\n\nThis Mac can't read part of the card, so a backup won't include it."});
    }
    {
        // Nothing mounted: no warning, whatever the partitions.
        auto j = job(AppModel::Action::format);
        j.card.partitions[0].mountPoint.reset();
        Partition other;
        other.identifier = "disk4s2";
        j.card.partitions.push_back(other);
        cases.push_back({"nothing mounted", j, head + "Becomes FLINTEL, FAT32."});
    }
    {
        // The bus protocol repeats the media name: three parts.
        auto j = job(AppModel::Action::format);
        j.card.disk.mediaName = "USB";
        j.card.disk.busProtocol = "USB";
        cases.push_back({"bus equals media", j,
                         "Everything on it will be erased.\n\nUSB · 31.91 GB · /dev/disk4\n\nBecomes FLINTEL, FAT32."});
    }
    {
        // No media name: the card's name takes its place.
        auto j = job(AppModel::Action::format);
        j.card.disk.mediaName = "";
        cases.push_back({"no media name", j,
                         "Everything on it will be erased.\n\nSDCARD · 31.91 GB · Secure Digital · /dev/disk4\n\nBecomes FLINTEL, FAT32."});
    }
    {
        // The disk tool named no bus: no empty part between two dots.
        auto j = job(AppModel::Action::format);
        j.card.disk.busProtocol = "";
        cases.push_back({"no bus protocol", j,
                         "Everything on it will be erased.\n\nSD Card Reader · 31.91 GB · /dev/disk4\n\nBecomes FLINTEL, FAT32."});
    }
    for (const Case& c : cases) EXPECT_EQ(ConfirmationAlert::confirmationMessage(c.job), c.message) << c.what;
}

TEST_F(JobFlowTest, FormatJobGoesFromTheButtonToItsResult) {
    make();
    list({sdCard()});
    const int idleHeight = view->height();
    EXPECT_EQ(primary()->text(), "Format…");
    EXPECT_EQ(primary()->toolTip(), "Erase and format the card.");

    // Return presses the primary button; Escape answers the alert with Cancel.
    QTest::keyClick(view.get(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return alert() && alert()->isVisible(); }));
    EXPECT_EQ(alert()->text(), "<b>Erase “SDCARD”?</b>");
    EXPECT_EQ(shownText(alert()->informativeText()),
              "Everything on it will be erased.\n\nSD Card Reader · 31.91 GB · Secure Digital · /dev/disk4\n\nBecomes FLINTEL, FAT32.");
    EXPECT_EQ(alertButtons(), (QStringList{"Cancel", "Erase", "Back Up, Then Erase"}));
    QTest::keyClick(alert(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return alert() == nullptr; }));
    EXPECT_FALSE(model->pendingJob());
    EXPECT_FALSE(model->jobTask());
    EXPECT_FALSE(shown("statusSection"));

    // "Erase" starts the job: the status section shows its progress, no Stop,
    // and every button of the bar is disabled and drawn dimmed.
    primary()->click();
    ASSERT_TRUE(waitFor([&] { return alert() != nullptr; }));
    EXPECT_TRUE(button("cleanButton")->isEnabled());
    alertButton("Erase")->click();
    // Confirmed, its first step not yet run: the phase still reads idle, yet
    // Clean is off and does nothing.
    ASSERT_TRUE(model->jobTask());
    ASSERT_FALSE(model->phase().isWorking());
    EXPECT_FALSE(button("cleanButton")->isEnabled());
    EXPECT_FALSE(button("ejectButton")->isEnabled());
    model->clean();
    EXPECT_FALSE(model->phase().isWorking());
    ASSERT_TRUE(waitFor([&] { return jobGate.arrived() && find<ElidedLabel>("progressMessage")->text() == "Formatting"; }));
    EXPECT_FALSE(model->pendingJob());
    EXPECT_TRUE(shown("statusSection"));
    EXPECT_EQ(text("progressTitle"), "Formatting SDCARD");
    EXPECT_EQ(find<QProgressBar>("progressBar")->value(), 600);
    EXPECT_FALSE(shown("stopButton"));
    for (const char* name : {"cleanButton", "ejectButton", "primaryButton"}) EXPECT_FALSE(button(name)->isEnabled()) << name;
    EXPECT_EQ(primary()->labelOpacity(), 0.45);
    EXPECT_EQ(primary()->backgroundOpacity(), 0.4);
    EXPECT_GT(view->height(), idleHeight);

    jobGate.open();
    ASSERT_TRUE(waitFor([&] { return shown("resultTitle"); }));
    EXPECT_EQ(text("resultTitle"), "Card ready");
    EXPECT_EQ(text("resultDetail"), "FLINTEL, FAT32. Copy your files, then eject.");
    EXPECT_EQ(find<StatusSymbol>("resultSymbol")->kind(), StatusSymbol::Kind::success);
    EXPECT_EQ(button("resultButton")->text(), "Clear");
    EXPECT_EQ(jobsRun, std::vector<std::string>{"format disk4 FLINTEL"});
    EXPECT_EQ(primary()->labelOpacity(), 1.0);

    // "Clear" removes the section and the window shrinks back.
    button("resultButton")->click();
    EXPECT_EQ(model->phase(), AppModel::Phase::idle());
    EXPECT_FALSE(shown("statusSection"));
    EXPECT_EQ(view->height(), idleHeight);
}

TEST_F(JobFlowTest, FlashCanBeStoppedAndItsCardEjected) {
    make();
    list({sdCard("disk4", 100, false)});
    chooseImage();
    EXPECT_EQ(primary()->text(), "Flash…");
    // A card without a mounted volume: no backup offered.
    primary()->click();
    ASSERT_TRUE(waitFor([&] { return alert() != nullptr; }));
    EXPECT_EQ(alertButtons(), (QStringList{"Cancel", "Erase and Flash"}));
    alertButton("Erase and Flash")->click();

    // Stop is offered while the image is written, and stops the job.
    ASSERT_TRUE(waitFor([&] { return jobGate.arrived() && shown("stopButton"); }));
    button("stopButton")->click();
    jobGate.open();
    ASSERT_TRUE(waitFor([&] { return shown("resultTitle"); }));
    EXPECT_EQ(text("resultTitle"), "Stopped");
    EXPECT_EQ(text("resultDetail"), "Nothing was written.");
    EXPECT_EQ(find<StatusSymbol>("resultSymbol")->kind(), StatusSymbol::Kind::failure);
    EXPECT_EQ(button("resultButton")->text(), "Clear");

    // A result that still has its card offers "Eject", which ejects it at half progress.
    // Written by the eject task, read here on the main thread.
    std::atomic<bool> ejected{false};
    Gate ejectGate;
    services.eject = [&](const Card&) {
        ejectGate.pass();
        ejected = true;
    };
    model = AppModel::create(sampleCatalog(), store, services);
    view = std::make_unique<ContentView>(model, nullptr);
    view->show();
    list({sdCard()});
    model->setPhase(AppModel::Phase::succeeded("Image flashed", "Written, 2 MB.", "disk4", true));
    ASSERT_EQ(button("resultButton")->text(), "Eject");
    button("resultButton")->click();
    EXPECT_EQ(model->phase(), AppModel::Phase::working("Ejecting SDCARD", {0.5, "Ejecting"}));
    EXPECT_FALSE(shown("stopButton"));
    ejectGate.open();
    ASSERT_TRUE(waitFor([&] { return ejected && model->phase() == AppModel::Phase::idle(); }));
    EXPECT_FALSE(shown("statusSection"));
}

TEST_F(JobFlowTest, ActionBarFollowsTheSelectedCard) {
    make();
    struct Case {
        const char* what;
        std::vector<Card> cards;
        bool clean, eject;
    };
    Card locked = sdCard();
    locked.disk.isWritable = false;
    const std::vector<Case> cases{
        {"no card", {}, false, false},
        {"mounted card", {sdCard()}, true, true},
        {"nothing mounted", {sdCard("disk4", 100, false)}, false, true},
        {"locked card", {locked}, false, true},
    };
    for (const Case& c : cases) {
        list(c.cards);
        EXPECT_EQ(button("cleanButton")->isEnabled(), c.clean) << c.what;
        EXPECT_EQ(button("ejectButton")->isEnabled(), c.eject) << c.what;
    }
    // The locked card can't be started either; Return then does nothing.
    EXPECT_FALSE(primary()->isEnabled());
    QTest::keyClick(view.get(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_FALSE(model->pendingJob());
    EXPECT_EQ(alert(), nullptr);
}

TEST_F(JobFlowTest, ReturnGoesToAFocusedButtonOrLinkElseToThePrimaryButton) {
    make();
    list({sdCard()});
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    auto focusAndReturn = [&](QWidget* widget) {
        widget->setFocus();
        ASSERT_TRUE(waitFor([&] { return widget->hasFocus(); }));
        QTest::keyClick(widget, Qt::Key_Return);
        QCoreApplication::processEvents();
    };

    // A focused button is pressed: "Choose…" opens the file importer.
    int importerOpened = 0;
    view->setFileImporter([&](QWidget*, auto done) {
        ++importerOpened;
        done(std::nullopt);
    });
    focusAndReturn(find<QPushButton>("chooseButton"));
    EXPECT_EQ(importerOpened, 1);
    EXPECT_FALSE(model->pendingJob());

    // A focused link opens its page.
    QList<QUrl> opened;
    Links::setOpener([&](const QUrl& url) { opened << url; });
    pick(find<QComboBox>("makePicker"), "Bolt");
    focusAndReturn(find<LinkLabel>("downloadLink"));
    Links::setOpener([](const QUrl&) {});
    EXPECT_EQ(opened, (QList<QUrl>{QUrl("https://downloads.example.org/paged")}));
    EXPECT_FALSE(model->pendingJob());

    // From a field or a picker, Return presses the primary button.
    pick(find<QComboBox>("makePicker"), "Any Device");
    focusAndReturn(find<QComboBox>("makePicker"));
    ASSERT_TRUE(waitFor([&] { return alert() != nullptr; }));
    EXPECT_TRUE(model->pendingJob());
}

TEST_F(JobFlowTest, FocusGoesToTheNextStepAfterAJobEjectAndClear) {
    make();
    list({sdCard()});
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    primary()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return primary()->hasFocus(); }));

    // A job ends: its result's button is next.
    model->setPhase(AppModel::Phase::working("Formatting SDCARD", {0.2, "Formatting"}));
    model->setPhase(AppModel::Phase::failed("Format failed", "The card is locked."));
    EXPECT_EQ(focused(), "resultButton");
    // "Clear": the primary button again.
    QTest::keyClick(button("resultButton"), Qt::Key_Space);
    ASSERT_EQ(model->phase(), AppModel::Phase::idle());
    EXPECT_EQ(focused(), "primaryButton");

    // A success to eject: "Eject" is next; ejected, the primary button.
    model->setPhase(AppModel::Phase::succeeded("Image flashed", "Written, 2 MB.", "disk4", true));
    EXPECT_EQ(focused(), "resultButton");
    QTest::keyClick(button("resultButton"), Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return model->phase() == AppModel::Phase::idle(); }));
    EXPECT_EQ(focused(), "primaryButton");

    // The bar's Eject, and the card leaves: the focus stays in the window, on
    // the first control that can be used.
    button("ejectButton")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button("ejectButton"), Qt::Key_Space);
    // The eject ends with a listing of its own: settled, the card can then leave.
    ASSERT_TRUE(settle());
    ASSERT_EQ(model->phase(), AppModel::Phase::idle());
    list({});
    EXPECT_EQ(focused(), "makePicker");
}

TEST_F(JobFlowTest, EveryJobThatCanBeStoppedPutsTheFocusOnStop) {
    // Each case holds its job at a gate of its own until it has looked.
    std::shared_ptr<Gate> gate;
    auto held = [&] {
        std::lock_guard lock(mutex);
        return gate;
    };
    services.isCardVolume = [](const std::string&) { return true; };
    services.isOnCard = [](const std::filesystem::path&, const Card&) { return false; };
    services.newBackupFolder = [](const std::string& name, std::chrono::system_clock::time_point) {
        return std::filesystem::path("/tmp/flintel-test-backups") / name;
    };
    services.backUp = [&](const std::vector<std::string>&, const std::optional<std::vector<std::string>>&,
                          const std::filesystem::path&, const ProgressCallback&, std::stop_token,
                          const std::function<void()>&) {
        held()->pass();
        return BackupReport{};
    };
    services.flashImage = [&](const Card&, const FirmwareSource&, ReadBack, DiskImages, const ProgressCallback&,
                              std::stop_token) {
        held()->pass();
        return FlashResult{"Written and verified, 2 MB. Card ejected.", {}, false};
    };
    struct Case {
        const char* what;
        const char* focusedBefore;
        std::function<void()> start;
    };
    const std::vector<Case> cases{
        // As Ctrl+B starts it, from wherever the focus was.
        {"backup, from the card picker", "cardPicker", [&] { model->backUp(BackupScope::everything); }},
        {"backup, from the primary button", "primaryButton", [&] { model->backUp(BackupScope::everything); }},
        {"flash, from its alert", "primaryButton", [&] {
             primary()->click();
             ASSERT_TRUE(waitFor([&] { return alert() != nullptr; }));
             alertButton("Erase and Flash")->click();
         }},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(mutex);
            gate = std::make_shared<Gate>();
        }
        make();
        list({sdCard()});
        if (std::string(c.what).starts_with("flash")) chooseImage();
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get())) << c.what;
        find<QWidget>(c.focusedBefore)->setFocus(Qt::TabFocusReason);
        c.start();
        EXPECT_TRUE(waitFor([&] { return held()->arrived() && shown("stopButton"); })) << c.what;
        // The window's focus, whether or not the window is active again yet
        // after the alert.
        QWidget* focus = nullptr;
        EXPECT_TRUE(waitFor([&] { return (focus = view->focusWidget()) && focus->objectName() == "stopButton"; }))
            << c.what << ": " << (focus ? focus->objectName().toStdString() : "(none)");
        // The verify box can't change a job under way.
        EXPECT_FALSE(find<QWidget>("verifyToggle")->isEnabled()) << c.what;
        EXPECT_FALSE(model->canChangeVerify()) << c.what;
        held()->open();
        ASSERT_TRUE(settle()) << c.what;
        EXPECT_TRUE(find<QWidget>("verifyToggle")->isEnabled()) << c.what;
    }
}

TEST_F(JobFlowTest, ShortScreenKeepsTheJobAndItsResultInView) {
    make();
    list({sdCard("disk4", 100, false)});
    chooseImage();
    // The content low in a window on a short screen (as under a tall bar):
    // little room is left for the form, which scrolls.
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    column->setContentsMargins(0, 0, 0, 0);
    auto* above = new QWidget();
    above->setFixedHeight(host.screen()->availableGeometry().height() - 320);
    column->addWidget(above);
    column->addWidget(view.get());
    struct GiveBack {
        std::unique_ptr<ContentView>& content;
        ~GiveBack() { content->setParent(nullptr); }
    } giveBack{view};
    host.show();
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    auto* form = view->findChild<QScrollArea*>(QStringLiteral("formScroller"));
    ASSERT_NE(form, nullptr);
    auto inView = [&](const char* name) {
        auto* widget = find<QWidget>(name);
        QRect place(widget->mapTo(form->viewport(), QPoint()), widget->size());
        return widget->isVisible() && form->viewport()->rect().contains(place);
    };

    // Started from the top of the form: its progress and Stop come into view.
    form->verticalScrollBar()->setValue(0);
    primary()->setFocus(Qt::TabFocusReason);
    primary()->click();
    ASSERT_TRUE(waitFor([&] { return alert() != nullptr; }));
    alertButton("Erase and Flash")->click();
    ASSERT_TRUE(waitFor([&] { return jobGate.arrived() && shown("stopButton"); }));
    ASSERT_TRUE(form->verticalScrollBar()->isVisible()) << "the screen holds the whole form";
    EXPECT_TRUE(waitFor([&] { return inView("progressBar") && inView("stopButton"); }));

    // Scrolled away, the focus moving into the section brings it back. (The
    // window is active again once the alert has gone.)
    host.activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &host; }));
    find<QWidget>("verifyToggle")->setFocus(Qt::TabFocusReason);
    form->verticalScrollBar()->setValue(0);
    ASSERT_TRUE(waitFor([&] { return !inView("stopButton"); }));
    button("stopButton")->setFocus(Qt::OtherFocusReason);
    EXPECT_TRUE(waitFor([&] { return inView("stopButton"); }));

    // The result, scrolled away meanwhile, comes into view with its button.
    form->verticalScrollBar()->setValue(0);
    jobGate.open();
    ASSERT_TRUE(waitFor([&] { return shown("resultTitle"); }));
    EXPECT_TRUE(waitFor([&] { return inView("resultTitle") && inView("resultButton"); }));
    EXPECT_EQ(QApplication::focusWidget(), button("resultButton"));

    // The cards listed again after a job, changed by it (a new name, here):
    // the rows laid out anew keep the result and its focused button in view.
    for (const char* name : {"RETRO", "SDCARD"}) {
        button("resultButton")->click();
        ASSERT_TRUE(settle());
        Card renamed = sdCard("disk4", 100, false);
        renamed.partitions[0].volumeName = name;
        {
            std::lock_guard lock(mutex);
            listed = {renamed};
        }
        primary()->click();
        ASSERT_TRUE(waitFor([&] { return alert() != nullptr; })) << name;
        alertButton("Erase and Flash")->click();
        form->verticalScrollBar()->setValue(0);
        ASSERT_TRUE(settle()) << name;
        ASSERT_TRUE(shown("resultTitle")) << name;
        EXPECT_EQ(model->cards().front().displayName(), name);
        EXPECT_TRUE(waitFor([&] { return inView("resultTitle") && inView("resultButton"); })) << name;
        EXPECT_EQ(view->focusWidget(), button("resultButton")) << name;
    }
}

TEST_F(JobFlowTest, ScreenReadersHearEveryState) {
    make();
    list({sdCard()});
    auto said = [](QWidget* widget, QAccessible::Text what) {
        QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(widget);
        return reader ? reader->text(what) : QStringLiteral("(none)");
    };
    // A problem with the name is told with the field.
    auto* field = find<QWidget>("volumeNameField");
    model->setVolumeName("");
    EXPECT_EQ(said(field, QAccessible::Description), "Give the card a name.");
    model->setVolumeName("SDCARD");
    EXPECT_FALSE(said(field, QAccessible::Description).contains("name.")) << said(field, QAccessible::Description).toStdString();
    // The chosen file, as the row shows it.
    chooseImage();
    EXPECT_EQ(said(find<QWidget>("fileName"), QAccessible::Name), "retro.img");

    // The progress: the job and where it stands, at every step.
    auto* message = find<QWidget>("progressMessage");
    auto* bar = find<QWidget>("progressBar");
    for (const char* step : {"11% of 20 MB", "50% of 20 MB"}) {
        model->setPhase(AppModel::Phase::working("Flashing SDCARD", {std::string(step) == "11% of 20 MB" ? 0.11 : 0.5, step}));
        EXPECT_EQ(said(message, QAccessible::Name), step);
        EXPECT_EQ(said(bar, QAccessible::Name), "Flashing SDCARD");
        EXPECT_EQ(said(bar, QAccessible::Description), step);
    }
    // The result's symbol says what it shows.
    auto* symbol = find<QWidget>("resultSymbol");
    model->setPhase(AppModel::Phase::succeeded("Image flashed", "Written, 2 MB.", "disk4", true));
    EXPECT_EQ(said(symbol, QAccessible::Name), "Succeeded");
    model->setPhase(AppModel::Phase::failed("Flash failed", "The card is locked."));
    EXPECT_EQ(said(symbol, QAccessible::Name), "Failed");
    model->setPhase(AppModel::Phase::idle());
}

// Buttons named only by their verb must still tell a screen reader what they act on.
TEST_F(JobFlowTest, ScreenReadersHearWhatEachControlActsOn) {
    make();
    list({sdCard()});
    auto said = [](QWidget* widget, QAccessible::Text what) {
        QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(widget);
        return reader ? reader->text(what) : QStringLiteral("(none)");
    };
    EXPECT_TRUE(said(find<QWidget>("chooseButton"), QAccessible::Description).contains("file"))
        << said(find<QWidget>("chooseButton"), QAccessible::Description).toStdString();
    chooseImage();
    EXPECT_TRUE(said(find<QWidget>("removeButton"), QAccessible::Description).contains("retro.img"))
        << said(find<QWidget>("removeButton"), QAccessible::Description).toStdString();

    model->setPhase(AppModel::Phase::working("Flashing SDCARD", {0.5, "50% of 20 MB"}));
    EXPECT_TRUE(said(find<QWidget>("stopButton"), QAccessible::Description).contains("Flashing SDCARD"))
        << said(find<QWidget>("stopButton"), QAccessible::Description).toStdString();
    model->setPhase(AppModel::Phase::failed("Flash failed", "The card is locked."));
    EXPECT_TRUE(said(find<QWidget>("resultButton"), QAccessible::Description).contains("Flash failed"))
        << said(find<QWidget>("resultButton"), QAccessible::Description).toStdString();
    model->setPhase(AppModel::Phase::idle());
}

TEST_F(JobFlowTest, FocusMovesOnAfterChoosingAFileOrRetrying) {
    std::atomic<bool> lookupFails{true};
    services.latestRelease = [&](const std::string& repo, const std::string&, std::stop_token) -> ReleaseAsset {
        if (lookupFails) throw DownloadError::noRelease(repo);
        return releaseAsset("v2.1");
    };
    make();
    list({sdCard()});
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));

    // A file chosen with the keyboard: the job it makes is next.
    view->setFileImporter([](QWidget*, auto done) { done(std::filesystem::path("/tmp/cards/retro.img")); });
    ASSERT_TRUE(shown("chooseButton"));
    button("chooseButton")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button("chooseButton"), Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return model->customFirmware().has_value() && primary()->isEnabled(); }));
    EXPECT_TRUE(waitFor([&] { return focused() == "primaryButton"; })) << focused().toStdString();

    // A release looked up again with Retry: the same.
    model->removeCustomFirmware();
    model->setDeviceID("acme-one");
    model->setFirmwareChoice(AppModel::FirmwareChoice::latest("alpha"));
    ASSERT_TRUE(waitFor([&] { return shown("retryButton"); }));
    lookupFails = false;
    button("retryButton")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button("retryButton"), Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return model->latestRelease().has_value() && primary()->isEnabled(); }));
    EXPECT_TRUE(waitFor([&] { return focused() == "primaryButton"; })) << focused().toStdString();
}

TEST_F(JobFlowTest, AlertAnswersOnlyOnPurpose) {
    services.newBackupFolder = [](const std::string& name, std::chrono::system_clock::time_point) {
        return std::filesystem::path("/tmp/flintel-test-backups") / name;
    };
    services.isCardVolume = [](const std::string&) { return true; };
    services.isOnCard = [](const std::filesystem::path&, const Card&) { return false; };
    services.backUp = [this](const std::vector<std::string>&, const std::optional<std::vector<std::string>>&,
                             const std::filesystem::path&, const ProgressCallback&, std::stop_token,
                             const std::function<void()>&) {
        std::lock_guard lock(mutex);
        jobsRun.push_back("backup");
        return BackupReport{};
    };
    make();
    list({sdCard()});
    // The key goes where the focus is, as the keyboard sends it.
    auto press = [&](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(alert()->focusWidget() ? alert()->focusWidget() : alert(), Qt::Key(key), modifiers);
    };
    auto open = [&] {
        primary()->click();
        ASSERT_TRUE(waitFor([&] { return alert() != nullptr && alert()->isVisible(); }));
        alert()->activateWindow();
        ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == alert() && alert()->focusWidget(); }));
    };
    auto stillAsking = [&] { return alert() && alert()->isVisible() && model->pendingJob() && !model->jobTask(); };

    open();
    std::set<QKeySequence> marks;
    for (QAbstractButton* b : alert()->buttons()) {
        QKeySequence mark = QKeySequence::mnemonic(b->text());
        EXPECT_FALSE(mark.isEmpty()) << b->text().toStdString();
        EXPECT_TRUE(marks.insert(mark).second) << b->text().toStdString();
    }
    EXPECT_EQ(alert()->defaultButton(), alertButton("Cancel"));
    // Typed with the focus on each button in turn: every letter and digit, bare
    // or shifted, answers nothing, and Return stays with Cancel.
    for (const QString& title : {QStringLiteral("Cancel"), QStringLiteral("Erase"), QStringLiteral("Back Up, Then Erase")}) {
        if (!alert()) open();
        alertButton(title)->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitFor([&] { return alertButton(title)->hasFocus(); })) << title.toStdString();
        for (int key = Qt::Key_0; key <= Qt::Key_Z; ++key) {
            if (key > Qt::Key_9 && key < Qt::Key_A) continue;
            press(key);
            press(key, Qt::ShiftModifier);
        }
        // A pressed mark answers a moment later, as if clicked.
        QTest::qWait(300);
        ASSERT_TRUE(stillAsking()) << title.toStdString();
        press(Qt::Key_Return);
        EXPECT_TRUE(waitFor([&] { return alert() == nullptr; })) << title.toStdString();
        EXPECT_FALSE(model->pendingJob()) << title.toStdString();
        EXPECT_FALSE(model->jobTask()) << title.toStdString();
    }
    open();
    press(Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return alert() == nullptr && !model->pendingJob(); }));
    EXPECT_FALSE(model->jobTask());

    // Each erasing button answers Alt and its letter, and Space on it.
    struct Case {
        const char* what;
        std::function<void()> answer;
        std::vector<std::string> ran;
    };
    const std::vector<std::string> erase{"format disk4 FLINTEL"}, backUpThenErase{"backup", "format disk4 FLINTEL"};
    const std::vector<Case> cases{
        {"Alt+E", [&] { press(Qt::Key_E, Qt::AltModifier); }, erase},
        {"Alt+B", [&] { press(Qt::Key_B, Qt::AltModifier); }, backUpThenErase},
        {"Space on Erase",
         [&] {
             alertButton("Erase")->setFocus(Qt::TabFocusReason);
             press(Qt::Key_Space);
         },
         erase},
        {"Space on Back Up",
         [&] {
             alertButton("Back Up, Then Erase")->setFocus(Qt::TabFocusReason);
             press(Qt::Key_Space);
         },
         backUpThenErase},
    };
    for (const Case& c : cases) {
        open();
        c.answer();
        EXPECT_TRUE(waitFor([&] { return alert() == nullptr && model->jobTask(); })) << c.what;
        ASSERT_TRUE(settle()) << c.what;
        std::lock_guard lock(mutex);
        EXPECT_EQ(jobsRun, c.ran) << c.what;
        jobsRun.clear();
    }
}

TEST_F(JobFlowTest, ReturnInAnOpenPickerOnlyChoosesTheRow) {
    // Each picker moves to a row from which the primary button could start a
    // job at once, so a Return that reached the window too would open the alert.
    auto acmeImage = [&] {
        pick(find<QComboBox>("makePicker"), "Acme");
        pick(find<QComboBox>("firmwarePicker"), "Custom File…");
        chooseImage();
    };
    struct Case {
        const char* picker;
        std::function<void()> prepare;
        Qt::Key key;
    };
    const std::vector<Case> cases{
        {"cardPicker", [] {}, Qt::Key_Down},
        {"formatPicker", [] {}, Qt::Key_Down},
        {"makePicker", acmeImage, Qt::Key_Up},
        {"modelPicker", acmeImage, Qt::Key_Down},
        {"firmwarePicker", acmeImage, Qt::Key_Down},
        {"releasePicker",
         [&] {
             pick(find<QComboBox>("makePicker"), "Acme");
             ASSERT_TRUE(waitFor([&] { return !model->isCheckingRelease(); }));
             model->setLatestRelease(releaseAsset("v2.1"));
             model->setBetaRelease(releaseAsset("v2.2-rc1"));
         },
         Qt::Key_Down},
    };
    for (const Case& c : cases) {
        store = std::make_shared<MemorySettingsStore>();
        make();
        list({sdCard("disk4", 100), sdCard("disk5", 101)});
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        c.prepare();
        auto* picker = find<QComboBox>(c.picker);
        ASSERT_TRUE(picker->isVisible()) << c.picker;
        const int before = picker->currentIndex();
        QSignalSpy chosen(picker, &QComboBox::activated);

        picker->setFocus();
        picker->showPopup();
        QWidget* popup = picker->view();
        ASSERT_TRUE(waitFor([&] { return popup->isVisible(); })) << c.picker;
        QTest::keyClick(popup, c.key);
        QTest::keyClick(popup, Qt::Key_Return);
        // Whatever the Return set going has run its course: the popup closed
        // and nothing is left on its way to the main thread.
        ASSERT_TRUE(waitFor([&] { return !popup->isVisible(); })) << c.picker;
        ASSERT_TRUE(settle()) << c.picker;

        EXPECT_FALSE(popup->isVisible()) << c.picker;
        EXPECT_NE(picker->currentIndex(), before) << c.picker;
        EXPECT_EQ(chosen.count(), 1) << c.picker;
        EXPECT_TRUE(primary()->isEnabled()) << c.picker;
        EXPECT_FALSE(model->pendingJob()) << c.picker;
        EXPECT_EQ(alert(), nullptr) << c.picker;
        view.reset();
    }
}

TEST_F(JobFlowTest, DropsGoToTheModelUnlessAJobWorks) {
    make();
    list({sdCard()});
    auto mime = [](QStringList files) {
        auto* data = new QMimeData();
        QList<QUrl> urls;
        for (const QString& file : files) urls << QUrl::fromLocalFile(file);
        data->setUrls(urls);
        return data;
    };
    std::unique_ptr<QMimeData> two(mime({"/tmp/cards/first.img", "/tmp/cards/second.zip"}));

    // Hovering shows the highlight; leaving removes it.
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, two.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(shown("dropHighlight"));
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(view.get(), &leave);
    EXPECT_FALSE(shown("dropHighlight"));

    // While a job works a drag is not taken: no highlight, no drop offered.
    model->setPhase(AppModel::Phase::working("Formatting SDCARD", {0, "Starting"}));
    QDragEnterEvent busyEnter(QPoint(100, 100), Qt::CopyAction, two.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.get(), &busyEnter);
    EXPECT_FALSE(busyEnter.isAccepted());
    EXPECT_FALSE(shown("dropHighlight"));
    QDragMoveEvent busyMove(QPoint(120, 120), Qt::CopyAction, two.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.get(), &busyMove);
    EXPECT_FALSE(busyMove.isAccepted());
    // A job that starts while a file hovers takes the highlight away.
    model->setPhase(AppModel::Phase::idle());
    QDragEnterEvent again(QPoint(100, 100), Qt::CopyAction, two.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.get(), &again);
    ASSERT_TRUE(shown("dropHighlight"));
    model->setPhase(AppModel::Phase::working("Formatting SDCARD", {0, "Starting"}));
    EXPECT_FALSE(shown("dropHighlight"));

    // A drop while a job works is refused and changes nothing.
    EXPECT_FALSE(view->handleDrop(two->urls()));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(model->firmwareChoice().isNone());
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(inspected.empty());
    }

    // Otherwise the first file only is taken, and becomes the custom choice.
    model->setPhase(AppModel::Phase::idle());
    EXPECT_TRUE(view->handleDrop(two->urls()));
    ASSERT_TRUE(waitFor([&] { return model->customFirmware().has_value(); }));
    EXPECT_TRUE(model->firmwareChoice().isCustom());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(inspected, std::vector<std::filesystem::path>{"/tmp/cards/first.img"});
    }
    EXPECT_FALSE(view->handleDrop({}));
}

TEST_F(JobFlowTest, DropsTakeTheFirstFileNotALink) {
    make();
    list({sdCard()});
    const QUrl link("https://example.com/retro.img");

    // Links alone are no file: refused, nothing inspected.
    EXPECT_FALSE(view->handleDrop({link}));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(model->firmwareChoice().isNone());
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(inspected.empty());
    }

    // A link dragged ahead of a file doesn't hide the file.
    EXPECT_TRUE(view->handleDrop({link, QUrl::fromLocalFile("/tmp/cards/second.zip")}));
    ASSERT_TRUE(waitFor([&] { return model->customFirmware().has_value(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(inspected, std::vector<std::filesystem::path>{"/tmp/cards/second.zip"});
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
