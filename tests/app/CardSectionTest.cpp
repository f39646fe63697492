// The card picker and the line under it follow the card listing.
#include "support/AppFixture.h"

#include "app/CardSection.h"
#include "app/Controls.h"

#include <QLineEdit>
#include <QWheelEvent>

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

class CardSectionTest : public AppTest {};

TEST_F(CardSectionTest, PickerReadsTheListingStates) {
    services.listCards = [this](DiskImages) -> std::vector<Card> {
        std::lock_guard lock(mutex);
        if (listed.empty()) throw SystemError("The disk tool didn't answer.");
        return listed;
    };
    make();
    auto* picker = find<QComboBox>("cardPicker");
    // Before the first listing ends.
    EXPECT_EQ(rows(picker), QStringList{"Looking for Cards…"});
    EXPECT_FALSE(picker->isEnabled());
    EXPECT_EQ(text("cardFooter"), "Insert an SD card.");

    // A failed listing without cards shows its error.
    list({});
    EXPECT_EQ(rows(picker), QStringList{"No Card Inserted"});
    EXPECT_FALSE(picker->isEnabled());
    EXPECT_EQ(text("cardFooter"), "The disk tool didn't answer.");

    // Cards listed: one row each, the first selected, the error no longer shown.
    Card second = sdCard("disk5", 101);
    second.partitions[0].volumeName = "GAMES";
    second.disk.size = 64'000'000'000;
    list({sdCard(), second});
    EXPECT_EQ(rows(picker), (QStringList{"SDCARD (31.91 GB)", "GAMES (64 GB)"}));
    EXPECT_TRUE(picker->isEnabled());
    EXPECT_EQ(picker->currentText(), "SDCARD (31.91 GB)");
    EXPECT_EQ(text("cardFooter"), "Secure Digital · FAT32 · MBR · disk4");

    // Choosing a row selects that card in the model.
    pick(picker, "GAMES (64 GB)");
    EXPECT_EQ(model->selectedCardID(), std::optional<std::string>("disk5"));
    EXPECT_EQ(text("cardFooter"), "Secure Digital · FAT32 · MBR · disk5");
}

TEST_F(CardSectionTest, CardsThatReadAlikeAddTheirDiskIdentifier) {
    make();
    auto* picker = find<Picker>("cardPicker");
    Card games = sdCard("disk6", 102);
    games.partitions[0].volumeName = "GAMES";
    // Two of the same make and size: the picker must tell which is erased.
    list({sdCard("disk4", 100), sdCard("disk5", 101), games});
    EXPECT_EQ(rows(picker), (QStringList{"SDCARD (31.91 GB) · disk4", "SDCARD (31.91 GB) · disk5", "GAMES (31.91 GB)"}));
    pick(picker, "SDCARD (31.91 GB) · disk5");
    EXPECT_EQ(model->selectedCardID(), std::optional<std::string>("disk5"));
    // Shortened, the name gives way first: the identifier stays in view.
    list({games, sdCard("disk4", 100), sdCard("disk5", 101)});
    picker->setFixedWidth(picker->fontMetrics().horizontalAdvance(QStringLiteral("SD (31.91 GB) · disk5")) + 40);
    EXPECT_TRUE(picker->shownText().endsWith(" (31.91 GB) · disk5")) << picker->shownText().toStdString();
    // Once one of them is gone, the other reads as before.
    list({sdCard("disk5", 101), games});
    EXPECT_EQ(rows(picker), (QStringList{"SDCARD (31.91 GB)", "GAMES (31.91 GB)"}));
}

TEST_F(CardSectionTest, FooterDescribesTheSelectedCard) {
    struct Case {
        const char* what;
        std::function<void(Card&)> change;
        QString footer;
    };
    const std::vector<Case> cases{
        {"locked", [](Card& c) { c.disk.isWritable = false; }, "Secure Digital · FAT32 · MBR · disk4 · Locked"},
        {"other scheme", [](Card& c) { c.disk.content = "Sun_partition_scheme"; },
         "Secure Digital · FAT32 · Sun_partition_scheme · disk4"},
        {"no map, two partitions",
         [](Card& c) {
             c.disk.content = "";
             c.partitions.push_back(c.partitions[0]);
         },
         "Secure Digital · 2 partitions · No partition map · disk4"},
        {"GPT over USB",
         [](Card& c) {
             c.disk.content = "GUID_partition_scheme";
             c.disk.busProtocol = "USB";
         },
         "USB · FAT32 · GPT · disk4"},
    };
    make();
    for (const Case& c : cases) {
        Card card = sdCard();
        c.change(card);
        list({card});
        EXPECT_EQ(text("cardFooter"), c.footer) << c.what;
    }

    // Nothing selected while cards are listed: the picker shows no row as chosen.
    model->setSelectedCardID(std::nullopt);
    EXPECT_EQ(text("cardFooter"), "Insert an SD card.");
    EXPECT_EQ(find<QComboBox>("cardPicker")->currentIndex(), -1);
}

TEST_F(CardSectionTest, PickerIsDisabledWhileAJobWorks) {
    make();
    list({sdCard()});
    auto* picker = find<QComboBox>("cardPicker");
    model->setPhase(AppModel::Phase::working("Formatting SDCARD", {0, "Starting"}));
    EXPECT_FALSE(picker->isEnabled());
    model->setPhase(AppModel::Phase::failed("Format failed", "x"));
    EXPECT_TRUE(picker->isEnabled());
}

// One notch of the wheel down over `widget`, wherever the focus is.
void wheelDown(QWidget* widget) {
    QPointF inside(widget->width() / 2.0, widget->height() / 2.0);
    QWheelEvent event(inside, widget->mapToGlobal(inside), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

TEST_F(CardSectionTest, WheelMovesOnlyAFocusedPicker) {
    make();
    list({sdCard(), sdCard("disk5", 101)});
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    find<QLineEdit>("volumeNameField")->setFocus();

    // The generic device shows the format picker; Acme the model and firmware pickers.
    for (const QString& make : {QStringLiteral("Any Device"), QStringLiteral("Acme")}) {
        pick(find<QComboBox>("makePicker"), make);
        find<QLineEdit>("volumeNameField")->setFocus();
        const auto device = model->deviceID();
        const auto choice = model->firmwareChoice();
        const auto filesystem = model->genericFilesystem();
        for (auto* picker : view->findChildren<QComboBox*>()) {
            if (!picker->isVisibleTo(view.get())) continue;
            int before = picker->currentIndex();
            wheelDown(picker);
            EXPECT_EQ(picker->currentIndex(), before) << picker->objectName().toStdString() << " on " << make.toStdString();
        }
        EXPECT_EQ(model->selectedCardID(), std::optional<std::string>("disk4"));
        EXPECT_EQ(model->deviceID(), device);
        EXPECT_EQ(model->firmwareChoice(), choice);
        EXPECT_EQ(model->genericFilesystem(), filesystem);
    }

    // A picker the user focused takes the wheel.
    auto* cards = find<QComboBox>("cardPicker");
    cards->setFocus();
    ASSERT_TRUE(waitFor([&] { return cards->hasFocus(); }));
    wheelDown(cards);
    EXPECT_EQ(model->selectedCardID(), std::optional<std::string>("disk5"));
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
