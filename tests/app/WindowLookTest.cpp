// How the window reads: long texts shortened with their end in view and the
// whole text on hover, one label column however rows come and go, dimmed texts
// that follow the desktop through every change of theme and font, a width that
// grows with the text, a focus every control shows, and a verify box that can
// be seen in either palette.
#include "support/AppFixture.h"

#include "app/AboutPanel.h"
#include "app/Brand.h"
#include "app/ConfirmationAlert.h"
#include "app/Controls.h"
#include "app/Style.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QFormLayout>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QMessageBox>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <cmath>
#include <map>
#include <set>

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

class WindowLookTest : public AppTest {
protected:
    /// The x of `widget`'s left edge in the window's content.
    int leftOf(QWidget* widget) const { return widget->mapTo(view.get(), QPoint()).x(); }
    /// The left edges of every shown field of the card and setup sections.
    std::set<int> fieldColumns() const {
        std::set<int> columns;
        for (const char* section : {"cardPicker", "makePicker"}) {
            auto* form = qobject_cast<QFormLayout*>(find<QWidget>(section)->parentWidget()->layout());
            for (int row = 0; row < form->rowCount(); ++row) {
                QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
                if (field && field->widget()->isVisibleTo(view.get())) columns.insert(leftOf(field->widget()));
            }
        }
        return columns;
    }

    /// Shows the Acme device with its latest release, as a new user first sees it.
    void showInstall() {
        services.latestRelease = [](const std::string&, const std::string&, std::stop_token) {
            return releaseAsset("v2.1", ReleaseDate(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14)));
        };
        make();
        list({sdCard()});
        model->setDeviceID("acme-one");
        ASSERT_TRUE(waitFor([&] { return model->latestRelease().has_value(); }));
    }
    /// Shows an image file chosen for a flash: the verify box and "Remove".
    void showFlash() {
        make();
        list({sdCard()});
        model->setDeviceID("acme-one");
        model->setFirmwareChoice(AppModel::FirmwareChoice::latest("nova"));
        model->useFirmwareFile("/tmp/nova-2.0.img");
        ASSERT_TRUE(waitFor([&] { return model->customFirmware().has_value() && shown("verifyToggle"); }));
    }
    /// showFlash in the light or the dark palette, with the window active and the
    /// keyboard having moved the focus, so that focus marks show.
    void showFlashForKeyboard(const DesktopLook& look, bool dark) {
        look.setPalette(dark ? darkPalette() : look.original());
        showFlash();
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        QTest::keyClick(view.get(), Qt::Key_Tab);
        settle();
    }
    /// Lets the window take in a change of the desktop's look.
    static void settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        }
    }

    /// How many pixels of two pictures of a control differ enough to be seen.
    static int visiblyDifferent(const QImage& a, const QImage& b) {
        if (a.size() != b.size()) return a.width() * a.height();
        int count = 0;
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width(); ++x) {
                QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
                int delta = std::max({std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                                      std::abs(p.blue() - q.blue())});
                if (delta >= 48) ++count;
            }
        }
        return count;
    }
    /// Tabs once around the window, as a keyboard user would; for every control
    /// the focus stops at, how many of its pixels visibly change when it has it.
    std::map<std::string, int> focusShown() {
        view->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        std::map<QWidget*, QImage> withFocus;
        std::map<std::string, int> shown;
        QWidget* first = nullptr;
        for (int stop = 0; stop < 60; ++stop) {
            QWidget* before = QApplication::focusWidget();
            QTest::keyClick(before ? before : view.get(), Qt::Key_Tab);
            QWidget* now = QApplication::focusWidget();
            if (withFocus.count(before)) {
                shown[before->objectName().toStdString()] = visiblyDifferent(withFocus[before], before->grab().toImage());
            }
            if (!now || now == first) break;
            if (!first) first = now;
            withFocus[now] = now->grab().toImage();
        }
        return shown;
    }

    /// Every text of the window shortened or cut at its current width.
    std::set<std::string> shortenedTexts() const {
        std::set<std::string> names;
        auto note = [&](QWidget* widget, bool shortened) {
            if (shortened && widget->isVisibleTo(view.get())) names.insert(widget->objectName().toStdString());
        };
        for (auto* picker : view->findChildren<Picker*>()) note(picker, picker->shownText() != picker->currentText());
        for (auto* label : view->findChildren<ElidedLabel*>()) note(label, label->shownText() != label->text());
        for (auto* link : view->findChildren<LinkLabel*>()) note(link, link->shownText() != link->text());
        for (auto* label : view->findChildren<QLabel*>()) {
            if (!qobject_cast<LinkLabel*>(label) && !label->wordWrap()) {
                note(label, label->width() < label->fontMetrics().horizontalAdvance(label->text()));
            }
        }
        return names;
    }
};

TEST_F(WindowLookTest, LongRowsAreShortenedInTheMiddleKeepingTheirEnd) {
    make();
    Card reader = sdCard();
    reader.partitions[0].volumeName = "Generic STORAGE DEVICE USB3.0 Multi-Card Reader";
    reader.disk.size = 127'870'000'000;
    list({reader});
    auto* cards = find<Picker>("cardPicker");
    const QString row = "Generic STORAGE DEVICE USB3.0 Multi-Card Reader (127.87 GB)";
    ASSERT_EQ(cards->currentText(), row);
    // The name gives way; the size stays whole, and the whole row is the tooltip.
    EXPECT_NE(cards->shownText(), row);
    EXPECT_TRUE(cards->shownText().contains(QChar(0x2026))) << cards->shownText().toStdString();
    EXPECT_TRUE(cards->shownText().endsWith(" (127.87 GB)")) << cards->shownText().toStdString();
    EXPECT_TRUE(cards->shownText().startsWith("Generic")) << cards->shownText().toStdString();
    EXPECT_EQ(cards->toolTip(), row);
    // Nothing overflows the window.
    EXPECT_LE(cards->mapTo(view.get(), QPoint(cards->width(), 0)).x(), view->width());

    // A short row is shown whole, without a tooltip.
    list({sdCard()});
    EXPECT_EQ(cards->shownText(), "SDCARD (31.91 GB)");
    EXPECT_EQ(cards->toolTip(), "");
}

TEST_F(WindowLookTest, ShownTextsAreCutBetweenWholeCharacters) {
    const qsizetype limit = Style::kLongestShownText;
    const QString x(limit - 1, QLatin1Char('x'));
    const QString ellipsis(QChar(0x2026));
    struct Case {
        const char* what;
        QString text, shown;
    };
    const std::vector<Case> cases{
        {"short", QStringLiteral("Format failed"), QStringLiteral("Format failed")},
        {"exactly the limit", x + QLatin1Char('y'), x + QLatin1Char('y')},
        {"one over", x + QStringLiteral("yz"), x + QLatin1Char('y') + ellipsis},
        // A character of two code units across the cut goes whole.
        {"surrogate pair", x + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("tail"), x + ellipsis},
        // A letter and its accent stay together.
        {"combining accent", x + QStringLiteral("e\u0301tail"), x + ellipsis},
    };
    for (const Case& c : cases) EXPECT_EQ(Style::bounded(c.text), c.shown) << c.what;
}

TEST_F(WindowLookTest, NoLabelTakesAnAnswerOfAnyLength) {
    // Outside answers of any length (a bad release document's error, a tool's
    // output) reach the window through the model; laid out whole they held the
    // window up for minutes.
    const std::string huge = "Unexpected token " + std::string(200'000, '7') + " at the end of the document.";
    const qsizetype limit = Style::kLongestShownText + 1;
    auto longestShown = [&] {
        qsizetype longest = 0;
        QString where;
        auto see = [&](QWidget* widget, QString text) {
            text.remove(QChar(0x200B)); // the window's own break opportunities
            if (text.size() > longest) {
                longest = text.size();
                where = widget->objectName();
            }
        };
        for (QWidget* widget : view->findChildren<QWidget*>()) {
            if (auto* label = qobject_cast<QLabel*>(widget)) see(widget, label->text());
            if (auto* picker = qobject_cast<QComboBox*>(widget)) {
                for (int i = 0; i < picker->count(); ++i) see(widget, picker->itemText(i));
            }
            if (auto* elided = qobject_cast<ElidedLabel*>(widget)) see(widget, elided->text());
            see(widget, widget->toolTip());
            see(widget, widget->accessibleName());
            see(widget, widget->accessibleDescription());
        }
        return std::make_pair(longest, where.toStdString());
    };
    auto fits = [&] { return view->height() <= view->screen()->availableGeometry().height(); };

    make();
    list({});
    model->setListError(huge);
    auto [footer, footerWhere] = longestShown();
    EXPECT_LE(footer, limit) << footerWhere;

    list({sdCard()});
    model->setDeviceID("acme-one");
    ASSERT_TRUE(waitFor([&] { return model->releaseError().has_value(); }));
    model->setReleaseError(huge);
    model->setFirmwareError(huge);
    auto [release, releaseWhere] = longestShown();
    EXPECT_LE(release, limit) << releaseWhere;
    EXPECT_TRUE(fits());

    model->setPhase(AppModel::Phase::working(huge, {0.5, huge}));
    auto [working, workingWhere] = longestShown();
    EXPECT_LE(working, limit) << workingWhere;
    model->setPhase(AppModel::Phase::failed(huge, huge));
    auto [failed, failedWhere] = longestShown();
    EXPECT_LE(failed, limit) << failedWhere;
    EXPECT_TRUE(fits());
    // What is shown is where the text begins.
    EXPECT_TRUE(text("resultDetail").remove(QChar(0x200B)).startsWith("Unexpected token 777"));
}

TEST_F(WindowLookTest, LongReleaseRowKeepsItsDateAndSizeInView) {
    services.latestRelease = [](const std::string& repo, const std::string&, std::stop_token) -> ReleaseAsset {
        throw DownloadError::noRelease(repo);
    };
    make();
    list({sdCard()});
    pick(find<QComboBox>("makePicker"), "Acme");
    ASSERT_TRUE(waitFor([&] { return !model->isCheckingRelease(); }));
    const auto day = ReleaseDate(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1)) + std::chrono::hours(12);
    ReleaseAsset beta = releaseAsset("v6.5.0-beta.1-with-a-much-longer-prerelease-name", day);
    model->setLatestRelease(releaseAsset("v6.4.0", day));
    model->setBetaRelease(beta);
    model->setUsesBeta(true);
    auto* picker = find<Picker>("releasePicker");
    ASSERT_TRUE(waitFor([&] { return picker->isVisible(); }));
    EXPECT_TRUE(picker->shownText().endsWith("Dec 1, 2026 · 12.5 MB")) << picker->shownText().toStdString();
    EXPECT_NE(picker->shownText(), picker->currentText());
    EXPECT_EQ(picker->toolTip(), picker->currentText());
    EXPECT_LE(picker->mapTo(view.get(), QPoint(picker->width(), 0)).x(), view->width());
}

TEST_F(WindowLookTest, ChosenFileNameTakesItsWholeRow) {
    make();
    list({sdCard()});
    pick(find<QComboBox>("makePicker"), "Acme");
    pick(find<QComboBox>("firmwarePicker"), "Custom File…");
    const std::string file = "/tmp/cards/NextUI-20250101-0-all.zip";
    view->setFileImporter([file](QWidget*, auto done) { done(std::filesystem::path(file)); });
    find<QPushButton>("chooseButton")->click();
    ASSERT_TRUE(waitFor([&] { return model->customFirmware().has_value(); }));
    auto* name = find<ElidedLabel>("fileName");
    ASSERT_TRUE(waitFor([&] { return name->isVisible(); }));
    // The name has room enough: it is shown whole, from the row's start.
    EXPECT_EQ(name->shownText(), "NextUI-20250101-0-all.zip");
    EXPECT_EQ(name->toolTip(), "");
    EXPECT_EQ(leftOf(name), leftOf(find<QComboBox>("firmwarePicker")));

    // A name longer than the row is shortened in the middle and shown whole on hover.
    view->setFileImporter([](QWidget*, auto done) {
        done(std::filesystem::path("/tmp/cards/" + std::string(120, 'n') + "-end.zip"));
    });
    find<QPushButton>("removeButton")->click();
    find<QPushButton>("chooseButton")->click();
    ASSERT_TRUE(waitFor([&] { return name->text().endsWith("-end.zip") && name->isVisible(); }));
    EXPECT_TRUE(name->shownText().endsWith("-end.zip"));
    EXPECT_NE(name->shownText(), name->text());
    EXPECT_EQ(name->toolTip(), name->text());
}

TEST_F(WindowLookTest, AlertCardLineBreaksOnlyBetweenItsParts) {
    AppModel::PendingJob job;
    job.card = sdCard();
    job.card.disk.mediaName = "Generic STORAGE DEVICE USB3.0 Multi-Card Reader";
    job.name = "FLINTEL";
    std::set<QString> parts;
    for (const std::string& part : ConfirmationAlert::cardLine(job.card)) parts.insert(QString::fromStdString(part));
    ASSERT_EQ(parts.size(), 4u);
    QTextDocument document;
    // As the alert's word-wrapped label lays it out.
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap);
    document.setDefaultTextOption(option);
    document.setHtml(ConfirmationAlert::messageMarkup(job));
    for (int width : {140, 220, 300, 420}) {
        document.setTextWidth(width);
        (void)document.size(); // lays the text out
        QTextBlock cardBlock = document.findBlockByNumber(1);
        QTextLayout* layout = cardBlock.layout();
        ASSERT_GT(layout->lineCount(), 0);
        for (int i = 0; i < layout->lineCount(); ++i) {
            QTextLine line = layout->lineAt(i);
            QString text = cardBlock.text().mid(line.textStart(), line.textLength());
            text.remove(QChar(0x2060)).replace(QChar(0x00A0), QLatin1Char(' '));
            // A line holds whole parts only, split at the dots.
            for (const QString& piece : text.split(QChar(0x00B7))) {
                if (piece.trimmed().isEmpty()) continue;
                EXPECT_TRUE(parts.count(piece.trimmed())) << width << ": \"" << piece.toStdString() << "\"";
            }
        }
    }
    // Markup in a card's name is shown as written.
    job.card.disk.mediaName = "<b>Reader</b>";
    document.setHtml(ConfirmationAlert::messageMarkup(job));
    EXPECT_TRUE(document.toPlainText().remove(QChar(0x2060)).contains("<b>Reader</b>"));
}

TEST_F(WindowLookTest, LongVolumeNameKeepsTheWindowItsAlertAndItsListInTheScreen) {
    // A volume name of 255 bytes with no space to break at.
    const std::string name(255, 'W');
    Card card = sdCard();
    card.partitions[0].volumeName = name;
    make();
    list({card});
    auto* form = view->findChild<QScrollArea*>(QStringLiteral("formScroller"));
    ASSERT_NE(form, nullptr);
    auto inside = [&](const char* widgetName) {
        auto* widget = find<QWidget>(widgetName);
        QRect place(widget->mapTo(view.get(), QPoint()), widget->size());
        return view->rect().contains(place);
    };
    // Every text of the form wraps or shortens: the form keeps the window's
    // width, and the controls stay inside the window.
    const std::vector<AppModel::Phase> phases = {
        AppModel::Phase::working("Formatting " + name, {0.3, "Erasing"}),
        AppModel::Phase::failed("Format failed", "Couldn't unmount /Volumes/" + name + ": it is busy."),
    };
    for (const AppModel::Phase& phase : phases) {
        model->setPhase(phase);
        settle();
        EXPECT_EQ(view->width(), ContentView::contentWidth());
        EXPECT_LE(form->widget()->width(), form->viewport()->width());
        for (const char* control : {"cardPicker", "makePicker", "chooseButton", "primaryButton"}) EXPECT_TRUE(inside(control)) << control;
        if (phase.kind() == AppModel::Phase::Case::failed) {
            EXPECT_TRUE(inside("resultButton"));
        }
    }
    // What a sighted user can copy from the result is the text itself.
    auto* detail = find<QLabel>("resultDetail");
    EXPECT_EQ(detail->accessibleName().isEmpty() ? detail->text() : detail->accessibleName(),
              QString::fromStdString("Couldn't unmount /Volumes/" + name + ": it is busy."));
    model->setPhase(AppModel::Phase::idle());

    // The card list opens no wider than the window; its rows keep their size in view.
    auto* picker = find<Picker>("cardPicker");
    picker->showPopup();
    QWidget* popup = picker->view()->window();
    ASSERT_TRUE(waitFor([&] { return popup->isVisible(); }));
    EXPECT_LE(popup->width(), view->width());
    picker->hidePopup();

    // The alert shortens the name in its title and keeps to the screen.
    model->requestStart();
    ASSERT_TRUE(waitFor([&] { return view->confirmationAlert().box() != nullptr; }));
    QMessageBox* box = view->confirmationAlert().box();
    settle();
    auto* title = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(title, nullptr);
    QTextDocument shown;
    shown.setHtml(title->text());
    QFont bold = title->font();
    bold.setBold(true);
    // No word of it is wider than the title's room, so none is cut.
    for (const QString& word : shown.toPlainText().split(QLatin1Char(' '))) {
        EXPECT_LE(QFontMetrics(bold).horizontalAdvance(word), title->width()) << word.size() << " characters";
    }
    EXPECT_LE(box->width(), 2 * ContentView::contentWidth());
    model->setPendingJob(std::nullopt);
}

TEST_F(WindowLookTest, OneLabelColumnWhateverRowsShow) {
    make();
    list({sdCard()});
    std::set<int> columns = fieldColumns();
    ASSERT_EQ(columns.size(), 1u);
    const int column = *columns.begin();
    // The generic device shows "Firmware" and "Volume Name"; Acme adds "Model" and
    // "Version"; a download-page firmware "Download" and "File".
    for (const QString& make : {QStringLiteral("Acme"), QStringLiteral("Bolt"), QStringLiteral("Any Device")}) {
        pick(find<QComboBox>("makePicker"), make);
        QCoreApplication::processEvents();
        EXPECT_EQ(fieldColumns(), std::set<int>{column}) << make.toStdString();
    }
}

TEST_F(WindowLookTest, AProgressTickMovesTheBarWithoutLayingTheWindowOut) {
    make();
    list({sdCard()});
    model->setPhase(AppModel::Phase::working("Flashing SDCARD", {0.1, "Writing"}));
    // The window settles after the new section.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    const int height = view->height();
    int layouts = 0;
    std::vector<std::unique_ptr<EventCounter>> counters;
    for (QWidget* widget : view->findChildren<QWidget*>()) {
        counters.push_back(std::make_unique<EventCounter>(widget, [&, widget](QEvent* event) {
            if (event->type() == QEvent::LayoutRequest) {
                ++layouts;
                ADD_FAILURE() << "laid out: " << widget->metaObject()->className() << " " << widget->objectName().toStdString();
            }
        }));
    }
    counters.push_back(std::make_unique<EventCounter>(view.get(), [&](QEvent* event) {
        if (event->type() == QEvent::LayoutRequest) ++layouts;
    }));

    model->applyProgress(0.5, "Writing 1.2 GB of 4 GB, a message longer than the window is wide, and longer still");
    QCoreApplication::processEvents();
    EXPECT_EQ(layouts, 0);
    EXPECT_EQ(view->height(), height);
    EXPECT_EQ(find<QProgressBar>("progressBar")->value(), 500);
    EXPECT_TRUE(find<ElidedLabel>("progressMessage")->text().startsWith("Writing 1.2 GB"));
    counters.clear();

    // A new job title is more than a tick: the section shows it.
    model->setPhase(AppModel::Phase::working("Verifying SDCARD", {0.6, "Reading"}));
    EXPECT_EQ(text("progressTitle"), "Verifying SDCARD");
}

TEST_F(WindowLookTest, DimmedTextsFollowEveryChangeOfTheDesktopsLook) {
    DesktopLook look;
    make();
    list({sdCard()});
    pick(find<QComboBox>("makePicker"), "Bolt");
    auto expectDimmed = [&](const char* after) {
        settle();
        QColor secondary = view->palette().color(QPalette::WindowText);
        secondary.setAlphaF(0.55f);
        for (const char* name : {"headerTagline", "cardFooter", "formatText", "firmwareHintLine"}) {
            auto* label = find<QWidget>(name);
            EXPECT_EQ(label->palette().color(QPalette::WindowText).rgba(), secondary.rgba()) << name << " after " << after;
            if (label != find<QWidget>("formatText")) {
                EXPECT_EQ(label->font().pointSizeF(), Style::calloutFont().pointSizeF()) << name << " after " << after;
            }
        }
        EXPECT_EQ(find<QWidget>("downloadLink")->palette().color(QPalette::WindowText),
                  view->palette().color(QPalette::Link)) << "downloadLink after " << after;
    };
    // A desktop switching theme and text size back and forth, as a platform
    // theme that reloads live does: the new palette and font reach the
    // application, and its windows hear of the new theme and style.
    look.setPalette(darkPalette());
    expectDimmed("dark");
    look.setPalette(look.original());
    expectDimmed("light");
    look.scaleText(1.4);
    expectDimmed("larger text");
    look.setPalette(darkPalette());
    expectDimmed("dark again");
    look.scaleText(1.0);
    expectDimmed("the default text again");
    QApplication::setStyle(Style::makeStyle());
    expectDimmed("a new style");
    for (QWidget* widget : QApplication::allWidgets()) {
        QEvent theme(QEvent::ThemeChange);
        QCoreApplication::sendEvent(widget, &theme);
    }
    expectDimmed("a theme change");
    look.setPalette(look.original());
    expectDimmed("light again");
    // A theme that hands the window a palette of its own.
    view->setPalette(darkPalette());
    expectDimmed("the window's own dark palette");
    view->setPalette(QPalette());
    expectDimmed("the window's palette given back");
}

TEST_F(WindowLookTest, LargerTextWidensTheWindowInsteadOfShorteningIt) {
    DesktopLook look;
    for (const auto& [what, show] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"install", [this] { showInstall(); }}, {"flash", [this] { showFlash(); }}}) {
        show();
        settle();
        const std::set<std::string> shortened = shortenedTexts();
        const int width = view->width();
        // Up to the screen's width; a window that grows past it is the
        // narrow screen's case (ShellTest).
        const int room = view->screen()->availableGeometry().width() - (view->frameGeometry().width() - view->width());
        for (double scale : {1.4, 1.6, 1.0}) {
            ASSERT_LE(width * scale, room) << what << " at " << scale;
            look.scaleText(scale);
            settle();
            EXPECT_EQ(shortenedTexts(), shortened) << what << " at " << scale;
            EXPECT_NEAR(view->width(), width * scale, 2) << what << " at " << scale;
            EXPECT_LE(find<QWidget>("primaryButton")->mapTo(view.get(), QPoint(find<QWidget>("primaryButton")->width(), 0)).x(),
                      view->width()) << what << " at " << scale;
        }
    }
}

TEST_F(WindowLookTest, EveryControlShowsItsKeyboardFocus) {
    DesktopLook look;
    for (bool dark : {false, true}) {
        look.setPalette(dark ? darkPalette() : look.original());
        std::map<std::string, int> shown;
        // The install: pickers, the release link, the name field and the bar's
        // buttons; the update button over the header.
        showInstall();
        find<QWidget>("updateButton")->show();
        shown.merge(focusShown());
        // A download-page firmware: its link and "Choose…".
        pick(find<QComboBox>("makePicker"), "Bolt");
        shown.merge(focusShown());
        // A chosen image: the verify box and "Remove".
        showFlash();
        shown.merge(focusShown());
        // One of every kind: picker, link, field, button, primary button,
        // update button, check box.
        for (const char* control : {"cardPicker", "releaseLink", "volumeNameField", "cleanButton", "primaryButton",
                                    "updateButton", "downloadLink", "chooseButton", "verifyToggle", "removeButton"}) {
            EXPECT_TRUE(shown.count(control)) << control << (dark ? " (dark)" : " (light)");
        }
        for (const auto& [control, pixels] : shown) EXPECT_GE(pixels, 150) << control << (dark ? " (dark)" : " (light)");
    }
}

TEST_F(WindowLookTest, VerifyBoxShowsInEitherStateAndPalette) {
    DesktopLook look;
    for (bool dark : {false, true}) {
        look.setPalette(dark ? darkPalette() : look.original());
        showFlash();
        auto* verify = find<QCheckBox>("verifyToggle");
        for (bool checked : {false, true}) {
            verify->setChecked(checked);
            QStyleOptionButton option;
            option.initFrom(verify);
            QRect box = verify->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, verify);
            // The box as the section shows it, against the section's ground.
            QImage drawn = verify->parentWidget()->grab(box.translated(verify->pos())).toImage();
            QImage ground(drawn.size(), drawn.format());
            ground.fill(verify->parentWidget()->palette().color(QPalette::Base));
            EXPECT_GE(visiblyDifferent(drawn, ground), 2 * box.width() + 2 * box.height() - 8)
                << (dark ? "dark" : "light") << (checked ? ", checked" : ", unchecked");
        }
    }
}

// The contrast ratio of two colours, from 1 (the same) to 21 (black on white),
// as accessibility guidance measures it.
double contrastRatio(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// How many pixels of a control drawn with the focus stand out by at least
// `ratio` from the same pixels drawn without it.
int pixelsStandingOut(const QImage& without, const QImage& with, double ratio) {
    if (without.size() != with.size()) return 0;
    int count = 0;
    for (int y = 0; y < with.height(); ++y) {
        for (int x = 0; x < with.width(); ++x) {
            if (contrastRatio(with.pixelColor(x, y), without.pixelColor(x, y)) >= ratio) ++count;
        }
    }
    return count;
}

TEST_F(WindowLookTest, FocusProblemsAndSymbolsStandOutInEitherPalette) {
    DesktopLook look;
    for (bool dark : {false, true}) {
        const char* palette = dark ? "dark" : "light";
        // The keyboard moves the focus: the marks show from now on.
        showFlashForKeyboard(look, dark);
        // The focus: a line all round the control at 3:1 against what it covers,
        // the window around a button and the button's own face alike.
        auto* elsewhere = find<QWidget>("makePicker");
        for (const char* name : {"verifyToggle", "removeButton", "cleanButton", "primaryButton"}) {
            auto* control = find<QWidget>(name);
            // The check box's ring lies round its box, in the row's margin.
            QWidget* drawn = qobject_cast<QCheckBox*>(control) ? control->parentWidget() : control;
            QRect area = drawn == control ? control->rect() : control->geometry().adjusted(-4, -4, 4, 4);
            elsewhere->setFocus(Qt::TabFocusReason);
            settle();
            QImage without = drawn->grab(area).toImage();
            control->setFocus(Qt::TabFocusReason);
            settle();
            ASSERT_TRUE(control->hasFocus()) << name;
            QImage with = drawn->grab(area).toImage();
            int size = qobject_cast<QCheckBox*>(control) ? 16 : control->width() + control->height();
            EXPECT_GE(pixelsStandingOut(without, with, 3.0), size) << name << " (" << palette << ")";
        }
        // A problem with the name: red text at 4.5:1 on the window.
        model->setFirmwareChoice(AppModel::FirmwareChoice::none());
        model->setVolumeName("");
        auto* problem = find<QLabel>("nameProblemLine");
        ASSERT_TRUE(waitFor([&] { return problem->isVisible(); }));
        settle();
        QColor red = problem->palette().color(QPalette::WindowText);
        EXPECT_GE(contrastRatio(red, view->palette().color(QPalette::Window)), 4.5) << palette;
        EXPECT_GT(red.red(), 2 * std::max(red.green(), red.blue())) << "still red (" << palette << ")";
        // The result symbols: their colour at 3:1 on the section and against
        // the white mark inside.
        for (bool succeeded : {true, false}) {
            model->setPhase(succeeded ? AppModel::Phase::succeeded("Card ready", "", "disk4", false)
                                      : AppModel::Phase::failed("Format failed", "The card is locked."));
            settle();
            auto* symbol = find<QWidget>("resultSymbol");
            QImage picture = symbol->parentWidget()->grab(symbol->geometry()).toImage();
            QColor fill;
            for (int y = 0; y < picture.height(); ++y) {
                for (int x = 0; x < picture.width(); ++x) {
                    QColor pixel = picture.pixelColor(x, y);
                    if (pixel.hsvSaturation() > fill.hsvSaturation()) fill = pixel;
                }
            }
            QColor ground = symbol->parentWidget()->palette().color(QPalette::Base);
            EXPECT_GE(contrastRatio(fill, ground), 3.0) << (succeeded ? "success" : "failure") << " (" << palette << ")";
            EXPECT_GE(contrastRatio(fill, Qt::white), 3.0) << (succeeded ? "success" : "failure") << " (" << palette << ")";
        }
        model->setPhase(AppModel::Phase::idle());
    }
}

TEST_F(WindowLookTest, PrimaryFocusRingStandsOutFromTheWindowAndTheButton) {
    DesktopLook look;
    for (bool dark : {false, true}) {
        const char* palette = dark ? "dark" : "light";
        showFlashForKeyboard(look, dark);
        auto* primary = find<QWidget>("primaryButton");
        primary->setFocus(Qt::TabFocusReason);
        settle();
        ASSERT_TRUE(primary->hasFocus());
        // The ring borders the window on its outside and the accent on its
        // inside: at the middle of each edge, its outermost pixel stands out
        // from the window and its innermost one from the button's face.
        const QImage ring = primary->grab().toImage();
        const QColor window = view->palette().color(QPalette::Window);
        const QColor face = Brand::accent();
        const int w = ring.width(), h = ring.height();
        const std::vector<std::pair<QPoint, QPoint>> edges = {
            {{0, h / 2}, {2, h / 2}}, {{w - 1, h / 2}, {w - 3, h / 2}}, {{w / 2, 0}, {w / 2, 2}}, {{w / 2, h - 1}, {w / 2, h - 3}}};
        for (const auto& [outside, inside] : edges) {
            EXPECT_GE(contrastRatio(ring.pixelColor(outside), window), 3.0)
                << "outer edge at " << outside.x() << "," << outside.y() << " (" << palette << ")";
            EXPECT_GE(contrastRatio(ring.pixelColor(inside), face), 3.0)
                << "inner edge at " << inside.x() << "," << inside.y() << " (" << palette << ")";
        }
    }
}

TEST_F(WindowLookTest, DimmedTextsFollowASwitchToDark) {
    make();
    list({sdCard()});
    pick(find<QComboBox>("makePicker"), "Bolt");
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::Base, QColor(40, 40, 40));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    dark.setColor(QPalette::Text, QColor(235, 235, 235));
    dark.setColor(QPalette::Link, QColor(120, 170, 255));
    QApplication::setPalette(dark);
    QCoreApplication::processEvents();
    struct Dimmed {
        const char* name;
        QColor color;
    };
    QColor secondary(235, 235, 235);
    secondary.setAlphaF(0.55f);
    const std::vector<Dimmed> texts{
        {"headerTagline", secondary}, {"cardFooter", secondary}, {"formatText", secondary},
        {"firmwareHintLine", secondary}, {"downloadLink", dark.color(QPalette::Link)},
    };
    std::vector<std::pair<std::string, QRgb>> seen, expected;
    for (const Dimmed& text : texts) {
        seen.emplace_back(text.name, find<QWidget>(text.name)->palette().color(QPalette::WindowText).rgba());
        expected.emplace_back(text.name, text.color.rgba());
    }
    QApplication::setPalette(light);
    EXPECT_EQ(seen, expected);
}

TEST_F(WindowLookTest, TextFieldFrameStandsOutFromItsSection) {
    showInstall();
    auto* field = find<QWidget>("volumeNameField");
    find<QWidget>("makePicker")->setFocus(Qt::OtherFocusReason);
    settle();
    const QImage drawn = field->grab().toImage();
    const QColor ground = field->palette().color(QPalette::Base);
    // The frame at the middle of each edge, where the antialiased line lies.
    const int w = drawn.width(), h = drawn.height();
    const std::vector<std::pair<QPoint, QPoint>> edges = {
        {{0, h / 2}, {1, h / 2}}, {{w - 1, h / 2}, {w - 2, h / 2}}, {{w / 2, 0}, {w / 2, 1}}, {{w / 2, h - 1}, {w / 2, h - 2}}};
    for (const auto& [outer, inner] : edges) {
        EXPECT_GE(std::max(contrastRatio(drawn.pixelColor(outer), ground), contrastRatio(drawn.pixelColor(inner), ground)), 3.0)
            << "at " << outer.x() << "," << outer.y();
    }
}

TEST_F(WindowLookTest, FocusShowsBeforeAnyKeyInTheWindowItsAlertAndAbout) {
    DesktopLook look;
    // A button with the focus put on it by the program, no key pressed yet:
    // drawn with the focus, its whole edge stands out at 3:1 from the same
    // button drawn without, and the outer band of its ring at 3:1 from the
    // ground around it, at the middle of each edge.
    auto check = [](QWidget* button, QWidget* elsewhere, const QColor& ground, const std::string& what) {
        elsewhere->setFocus(Qt::OtherFocusReason);
        settle();
        const QImage without = button->grab().toImage();
        button->setFocus(Qt::OtherFocusReason);
        settle();
        ASSERT_TRUE(button->hasFocus()) << what;
        const QImage with = button->grab().toImage();
        const int w = with.width(), h = with.height();
        EXPECT_GE(pixelsStandingOut(without, with, 3.0), w + h) << what;
        for (QPoint edge : {QPoint(0, h / 2), QPoint(w - 1, h / 2), QPoint(w / 2, 0), QPoint(w / 2, h - 1)}) {
            EXPECT_GE(contrastRatio(with.pixelColor(edge), ground), 3.0) << what << " at " << edge.x() << "," << edge.y();
        }
    };
    for (bool dark : {false, true}) {
        const std::string palette = dark ? " (dark)" : " (light)";
        look.setPalette(dark ? darkPalette() : look.original());
        // The window, where a job's end or a shortcut puts the focus.
        showFlash();
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        check(find<QWidget>("cleanButton"), find<QWidget>("makePicker"), view->palette().color(QPalette::Window),
              "window" + palette);

        // The erase alert opens on Cancel, its default.
        model->requestStart();
        ConfirmationAlert& alert = view->confirmationAlert();
        ASSERT_TRUE(waitFor([&] { return alert.box() && alert.box()->isVisible(); }));
        alert.box()->activateWindow();
        ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == alert.box() && alert.box()->focusWidget(); }));
        QWidget* cancel = alert.box()->focusWidget();
        EXPECT_EQ(cancel, alert.box()->defaultButton());
        QWidget* erase = nullptr;
        for (QAbstractButton* button : alert.box()->buttons()) {
            if (button != cancel && !erase) erase = button;
        }
        check(cancel, erase, alert.box()->palette().color(QPalette::Window), "alert" + palette);
        model->setPendingJob(std::nullopt);
        ASSERT_TRUE(waitFor([&] { return alert.box() == nullptr; }));

        // About opens on OK.
        AboutPanel about(view.get());
        about.show();
        about.activateWindow();
        auto* ok = about.findChild<QWidget*>(QStringLiteral("aboutOK"));
        ASSERT_TRUE(ok);
        ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &about && ok->hasFocus(); }));
        check(ok, about.findChild<QWidget*>(QStringLiteral("aboutFirmwareLink")), about.palette().color(QPalette::Window),
              "About" + palette);
    }
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
