// The setup section's rows, format text, name field and footer follow the
// device, the firmware and the chosen file.
#include "support/AppFixture.h"

#include "app/Controls.h"
#include "base/Fd.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

class SetupSectionTest : public AppTest {
protected:
    /// The labels of the setup rows on screen, in order ("Verify after writing"
    /// for the toggle, whose row has no label).
    QStringList visibleRows() const {
        auto* form = qobject_cast<QFormLayout*>(find<QComboBox>("makePicker")->parentWidget()->layout());
        QStringList labels;
        for (int row = 0; row < form->rowCount(); ++row) {
            QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
            if (!field || !field->widget()->isVisibleTo(view.get())) continue;
            QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole);
            QString text = label ? qobject_cast<QLabel*>(label->widget())->text() : QString();
            if (text.isEmpty()) text = qobject_cast<QCheckBox*>(field->widget())->text();
            labels << text;
        }
        return labels;
    }
    /// The footer lines on screen, in order.
    QStringList footer() const {
        QStringList lines;
        for (const char* name : {"nameProblemLine", "firmwareErrorLine", "firmwareHintLine"}) {
            if (shown(name)) lines << text(name);
        }
        return lines;
    }
    QString formatText() const {
        return shown("formatPicker") ? find<QComboBox>("formatPicker")->currentText() : text("formatText");
    }
    /// Chooses `file` as the importer would hand it over, and waits for its inspection.
    void chooseFile(const std::string& file) {
        view->setFileImporter([file](QWidget*, auto done) { done(std::filesystem::path(file)); });
        find<QPushButton>("chooseButton")->click();
        ASSERT_TRUE(waitFor([&] { return !model->isInspectingFirmware(); }));
    }
    void settleRelease() { ASSERT_TRUE(waitFor([&] { return !model->isCheckingRelease(); })); }
};

TEST_F(SetupSectionTest, RowsFollowTheDeviceAndTheFirmware) {
    make();
    list({sdCard()});
    const QString fat32 = "FAT32 · MBR · 16 KB clusters";

    // The generic device: a file row under "Firmware", the format picker, the name.
    EXPECT_EQ(visibleRows(), (QStringList{"Make", "Firmware", "Format", "Volume Name"}));
    EXPECT_EQ(rows(find<QComboBox>("formatPicker")), (QStringList{fat32, "exFAT · MBR · 32 KB clusters"}));
    EXPECT_TRUE(shown("chooseButton"));
    EXPECT_EQ(footer(), QStringList{"Or drop a disk image or firmware file here."});

    // A make with two models offers its firmware; a firmware from GitHub gets a
    // version row, here with the failed lookup's text as the hint.
    pick(find<QComboBox>("makePicker"), "Acme");
    settleRelease();
    EXPECT_EQ(rows(find<QComboBox>("modelPicker")), (QStringList{"Pocket One", "Pocket Two"}));
    EXPECT_EQ(rows(find<QComboBox>("firmwarePicker")),
              (QStringList{"Alpha OS", "Nova", "—", "Custom File…", "None, Format Only"}));
    EXPECT_EQ(visibleRows(), (QStringList{"Make", "Model", "Firmware", "Version", "Format", "Volume Name"}));
    EXPECT_EQ(formatText(), fat32);
    EXPECT_EQ(footer(), QStringList{"Couldn't find a release for alpha/alpha."});

    // Format only: no version row, the device's own format as text.
    pick(find<QComboBox>("firmwarePicker"), "None, Format Only");
    EXPECT_EQ(visibleRows(), (QStringList{"Make", "Model", "Firmware", "Format", "Volume Name"}));
    EXPECT_EQ(footer(), QStringList{});

    // A custom file: "Choose…" first, then the image with "Remove" and the verify switch.
    pick(find<QComboBox>("firmwarePicker"), "Custom File…");
    EXPECT_EQ(visibleRows(), (QStringList{"Make", "Model", "Firmware", "File", "Format", "Volume Name"}));
    EXPECT_EQ(footer(), QStringList{".img, .img.gz, .img.xz, .zip or .7z"});
    model->setVolumeName("");
    chooseFile("/tmp/cards/retro.img");
    EXPECT_EQ(visibleRows(), (QStringList{"Make", "Model", "Firmware", "File", "Format", "Verify after writing"}));
    EXPECT_EQ(formatText(), "Set by the image");
    EXPECT_EQ(find<ElidedLabel>("fileName")->text(), "retro.img");
    EXPECT_TRUE(shown("removeButton"));
    EXPECT_FALSE(shown("chooseButton"));
    // An empty name is no problem for an image.
    EXPECT_EQ(footer(), QStringList{"2 MB image. Asks for your password."});

    find<QPushButton>("removeButton")->click();
    EXPECT_TRUE(shown("chooseButton"));
    EXPECT_EQ(visibleRows(), (QStringList{"Make", "Model", "Firmware", "File", "Format", "Volume Name"}));

    // A refused file: "Choose…" again, the error in red above the hint.
    chooseFile("/tmp/cards/notes.txt");
    EXPECT_EQ(footer(), (QStringList{"Give the card a name.", "Can't use notes.txt. Use .img, .img.gz, .img.xz, .zip or .7z.",
                                     ".img, .img.gz, .img.xz, .zip or .7z"}));
}

TEST_F(SetupSectionTest, DownloadPageFirmwareOffersItsPageAndAFile) {
    Catalog catalog = sampleCatalog();
    // An image, so the verify switch shows; a second maker model whose reference
    // has no key for a "{key}" page.
    catalog.firmware[2].kind = CatalogFirmware::Kind::image;
    catalog.firmware[2].page = "https://downloads.example.org/{key}/paged";
    DevicePreset keyed = catalog.devices[3];
    keyed.id = "bolt-max";
    keyed.model = "Max";
    (*keyed.firmware)[0].key = "max";
    catalog.devices.push_back(keyed);
    make(catalog);
    list({sdCard()});

    pick(find<QComboBox>("makePicker"), "Bolt");
    pick(find<QComboBox>("modelPicker"), "Max");
    EXPECT_EQ(visibleRows(), (QStringList{"Make", "Model", "Firmware", "Download", "File", "Format", "Verify after writing"}));
    auto* link = find<LinkLabel>("downloadLink");
    EXPECT_EQ(link->text(), "downloads.example.org ↗");
    EXPECT_EQ(link->url().toString(), "https://downloads.example.org/max/paged");
    EXPECT_EQ(link->toolTip(), "Paged FW isn't on GitHub, so download it there, then choose the file");

    // Without a key no link can be made: the file row stays.
    pick(find<QComboBox>("modelPicker"), "Mini");
    EXPECT_EQ(visibleRows(), (QStringList{"Make", "Model", "Firmware", "File", "Format", "Verify after writing"}));

    // While a job works the link still responds; the rest doesn't, the verify
    // switch included (the job took its choice when it was confirmed).
    pick(find<QComboBox>("modelPicker"), "Max");
    model->setPhase(AppModel::Phase::working("Backing up SDCARD", {0, "Starting"}));
    EXPECT_TRUE(find<LinkLabel>("downloadLink")->isEnabled());
    EXPECT_FALSE(find<QCheckBox>("verifyToggle")->isEnabled());
    for (const char* name : {"makePicker", "modelPicker", "firmwarePicker"}) {
        EXPECT_FALSE(find<QComboBox>(name)->isEnabled()) << name;
    }
    EXPECT_FALSE(find<QPushButton>("chooseButton")->isEnabled());
}

TEST_F(SetupSectionTest, VolumeNameFieldFollowsTheFormat) {
    make();
    list({sdCard()});
    auto* field = find<QLineEdit>("volumeNameField");
    EXPECT_EQ(field->placeholderText(), "FLINTEL");

    struct Case {
        DevicePreset::Filesystem filesystem;
        QString typed;
        std::string stored;
        QStringList problem;
    };
    const std::vector<Case> cases{
        {DevicePreset::Filesystem::fat32, "straße", "STRASSE", {}},
        {DevicePreset::Filesystem::exfat, "Games", "Games", {}},
        {DevicePreset::Filesystem::fat32, "", "", {"Give the card a name."}},
        {DevicePreset::Filesystem::fat32, "abcdefghijkl", "ABCDEFGHIJKL",
         {"That name is too long (11 characters for FAT32, 15 for exFAT)."}},
        {DevicePreset::Filesystem::exfat, "my card", "my card", {"Use letters, digits, _ or - only. No spaces."}},
    };
    for (const Case& c : cases) {
        model->setGenericFilesystem(c.filesystem);
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, c.typed);
        EXPECT_EQ(model->volumeName(), c.stored) << c.typed.toStdString();
        EXPECT_EQ(field->text().toStdString(), c.stored);
        QStringList problem = shown("nameProblemLine") ? QStringList{text("nameProblemLine")} : QStringList{};
        EXPECT_EQ(problem, c.problem) << c.typed.toStdString();
    }

    // Picking FAT32 in the format picker upper-cases a name typed for exFAT.
    model->setGenericFilesystem(DevicePreset::Filesystem::exfat);
    model->setVolumeName("games");
    pick(find<QComboBox>("formatPicker"), "FAT32 · MBR · 16 KB clusters");
    EXPECT_EQ(field->text(), "GAMES");

    model->setPhase(AppModel::Phase::working("Formatting SDCARD", {0, "Starting"}));
    EXPECT_FALSE(field->isEnabled());
    EXPECT_FALSE(find<QComboBox>("formatPicker")->isEnabled());
}

TEST_F(SetupSectionTest, FileChooserOpensWhereTheLastFileCameFrom) {
    // A home of our own: Downloads is its first folder, no desktop settings.
    TempDir home;
    std::filesystem::create_directories(home.path() / "Downloads");
    std::filesystem::create_directories(home.path() / "Images");
    writeFile(home.path() / "Images" / "retro.img", "image");
    const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home.path() / ".config").string()));

    model = AppModel::create(sampleCatalog(), store, services);
    view = std::make_unique<ContentView>(model, nullptr);
    view->setSettings(store);
    view->show();
    list({sdCard()});
    auto choose = [&]() -> QFileDialog* {
        find<QPushButton>("chooseButton")->click();
        QFileDialog* shown = nullptr;
        waitFor([&] {
            for (QFileDialog* dialog : view->findChildren<QFileDialog*>()) {
                if (dialog->isVisible()) shown = dialog;
            }
            return shown != nullptr;
        });
        return shown;
    };
    auto folderOf = [](QFileDialog* dialog) { return dialog->directory().absolutePath().toStdString(); };

    // The first time: the Downloads folder, under a title saying what to choose.
    QFileDialog* dialog = choose();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Choose a Disk Image or Firmware File");
    EXPECT_EQ(folderOf(dialog), (home.path() / "Downloads").string());
    dialog->selectFile(QString::fromStdString((home.path() / "Images" / "retro.img").string()));
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(waitFor([&] { return model->customFirmware().has_value(); }));
    EXPECT_EQ(store->string("lastFileFolder"), (home.path() / "Images").string());

    // Then the folder of the file chosen last, also in a later run.
    find<QPushButton>("removeButton")->click();
    model = AppModel::create(sampleCatalog(), store, services);
    view = std::make_unique<ContentView>(model, nullptr);
    view->setSettings(store);
    view->show();
    list({sdCard()});
    dialog = choose();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(folderOf(dialog), (home.path() / "Images").string());
    dialog->reject();

    // A remembered folder that is gone: Downloads again.
    std::filesystem::remove_all(home.path() / "Images");
    QCoreApplication::processEvents();
    dialog = choose();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(folderOf(dialog), (home.path() / "Downloads").string());
    dialog->reject();
    view.reset();

    qputenv("HOME", oldHome);
    if (oldConfig.isNull()) {
        qunsetenv("XDG_CONFIG_HOME");
    } else {
        qputenv("XDG_CONFIG_HOME", oldConfig);
    }
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
