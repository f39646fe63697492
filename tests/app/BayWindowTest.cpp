// The window on the real services, against a card bay: a card cleaned from the
// action bar, formatted from the primary button through the alert, then ejected.
#include "support/AppFixture.h"
#include "support/BayFixture.h"

#include "app/ConfirmationAlert.h"

#include <QPushButton>

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

// Drives one inserted card through clean, erase and eject by clicking the view's own buttons, on
// the standard services with only the catalog lookup replaced. The jobs finish after their clicks
// return, so waits that run the event loop come before their results are read. All steps share the
// model's phase and card list, so their order matters.
TEST(BayWindow, CleansFormatsAndEjectsACard) {
    BayFixture bay;
    TempDir files;
    writeFile(files.path() / "._notes.txt", "");
    writeFile(files.path() / "notes.txt", "Notes for this card\n");
    CardOptions card;
    card.bus = "Secure Digital";
    card.files = files.path();
    std::string disk = bay.insert(card);

    AppServices services = AppServices::standard();
    // An empty result supplies no newer catalog, so the sample one isn't replaced through this
    // call.
    services.fetchCatalog = [](int64_t, std::stop_token) { return std::optional<Catalog>(); };
    auto model = AppModel::create(sampleCatalog(), nullptr, services);
    ContentView view(model, nullptr);
    view.show();
    model->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->cards().empty(); }, 60000));
    EXPECT_EQ(view.findChild<QComboBox*>("cardPicker")->currentText(), "SDCARD (32 GB)");
    EXPECT_EQ(view.findChild<QLabel*>("cardFooter")->text(), QString::fromStdString("Secure Digital · FAT32 · MBR · " + disk));

    // "Clean" takes what macOS left on the card.
    view.findChild<QPushButton*>("cleanButton")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->phase().kind() == AppModel::Phase::Case::succeeded; }, 60000));
    EXPECT_EQ(view.findChild<QLabel*>("resultTitle")->text(), "Card cleaned");
    EXPECT_EQ(view.findChild<QLabel*>("resultDetail")->text(), "Removed 1 macOS item. Eject before unplugging.");
    // Dismisses Clean's success; left in place, it could satisfy the wait after "Erase" before the
    // format has begun.
    view.findChild<QPushButton*>("resultButton")->click();

    view.findChild<QPushButton*>("primaryButton")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.confirmationAlert().box() != nullptr; }, 5000));
    for (QAbstractButton* button : view.confirmationAlert().box()->buttons()) {
        // The whole title must match, so "Back Up, Then Erase" isn't pressed as well.
        if (withoutMnemonic(button->text()) == "Erase") button->click();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->phase().kind() == AppModel::Phase::Case::succeeded; }, 60000))
        << model->phase().title() << ": " << model->phase().detail();
    EXPECT_EQ(view.findChild<QLabel*>("resultTitle")->text(), "Card ready");
    EXPECT_EQ(view.findChild<QLabel*>("resultDetail")->text(), "FLINTEL, FAT32. Copy your files, then eject.");
    // The erase left a fresh volume: the old files are gone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->cards().empty() && !model->cards()[0].mountPoints().empty(); }, 60000));
    // Both indexes rely on the wait above, which requires a listed card with a mount point.
    std::filesystem::path volume = model->cards()[0].mountPoints()[0];
    EXPECT_FALSE(std::filesystem::exists(volume / "notes.txt"));

    view.findChild<QPushButton*>("ejectButton")->click();
    // An empty listing alone could come while the eject is still working, so both are awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->cards().empty() && !model->phase().isWorking(); }, 60000));
    // A failed phase isn't working either, so the wait alone doesn't prove success.
    EXPECT_EQ(model->phase(), AppModel::Phase::idle());
    EXPECT_EQ(view.findChild<QComboBox*>("cardPicker")->currentText(), "No Card Inserted");
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
