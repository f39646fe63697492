/*
 * Builds the form where the user picks a device, its firmware and the card's format, and shows
 * beneath it what is wrong or comes next. The widgets keep no choices of their own: the
 * connections made in the constructor send each edit to the shared AppModel, and refresh() reads
 * the model back into the rows. Which rows show follows from the device, the firmware choice and
 * the model's action. The static helpers turn model state into text or a link and touch no widget.
 * FileRow shares the same model, and its parent's refresh() drives it.
 */
#include "app/SetupSection.h"

#include "app/Brand.h"
#include "app/CardSection.h"
#include "app/Links.h"
#include "app/Style.h"
#include "app/VersionRow.h"
#include "base/ByteCount.h"
#include "base/Text.h"
#include "disk/VolumeName.h"

#include <QHBoxLayout>
#include <QSignalBlocker>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace flintel {

using Style::qs;
using Filesystem = DevicePreset::Filesystem;

namespace {

// Compared with a device's make as plain text, so the two spellings must match exactly for the
// file row and the drop hint to appear.
const QString kAnyDevice = QStringLiteral("Any Device");

// Encodes a choice as the text kept in a picker item, and choiceOf() reads it back. Firmware id
// "abc" becomes "latest:abc". Change the two together, or a picked row turns into another choice.
QVariant choiceValue(const AppModel::FirmwareChoice& choice) {
    switch (choice.kind()) {
    case AppModel::FirmwareChoice::Case::latest: return QStringLiteral("latest:") + qs(choice.firmwareID());
    case AppModel::FirmwareChoice::Case::custom: return QStringLiteral("custom");
    case AppModel::FirmwareChoice::Case::none: break;
    }
    return QStringLiteral("none");
}

// Text that is neither "latest:" plus an id nor "custom" counts as none, and so does an item
// without a value, since a null QVariant gives an empty string.
AppModel::FirmwareChoice choiceOf(const QVariant& value) {
    QString text = value.toString();
    // The prefix "latest:" is 7 characters long, so mid(7) leaves the bare id: "latest:abc" gives
    // "abc".
    if (text.startsWith(QStringLiteral("latest:"))) return AppModel::FirmwareChoice::latest(text.mid(7).toStdString());
    if (text == QStringLiteral("custom")) return AppModel::FirmwareChoice::custom();
    return AppModel::FirmwareChoice::none();
}

// The constructor and setProblem() both use this text, so clearing a problem brings back the
// description the button started with.
const QString kChooseDescription = QStringLiteral("Chooses a firmware file");

// A missing list and an empty one count alike: refresh() then shows no firmware picker.
bool offersFirmware(const DevicePreset& device) { return device.firmware && !device.firmware->empty(); }

QLabel* footerLine(Style::TextColor color) {
    auto* line = Style::plainLabel();
    line->setWordWrap(true);
    Style::setScaledFont(line, 12);
    Style::setTextColor(line, color);
    return line;
}

} // namespace

// ---- FileRow ------------------------------------------------------------------------

FileRow::FileRow(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), spinner_(new Spinner()), fileName_(new ElidedLabel()),
      remove_(new QPushButton(QStringLiteral("Remove"))), choose_(new QPushButton(QStringLiteral("Choose…"))) {
    // The widgets were made without a parent. Adding them to this layout makes them children of
    // the row, which then deletes them.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // This stretch is item 0 of the layout. refresh() changes its factor by that index, so nothing
    // may be inserted before it.
    row->addStretch(1);
    row->addWidget(spinner_);
    row->addWidget(fileName_, 1);
    row->addWidget(remove_);
    row->addWidget(choose_);
    spinner_->setObjectName(QStringLiteral("fileSpinner"));
    fileName_->setObjectName(QStringLiteral("fileName"));
    remove_->setObjectName(QStringLiteral("removeButton"));
    choose_->setObjectName(QStringLiteral("chooseButton"));
    Style::setTextColor(fileName_, Style::TextColor::secondary);

    choose_->setAccessibleDescription(kChooseDescription);

    connect(remove_, &QPushButton::clicked, this, [this] { model_->removeCustomFirmware(); });
    connect(choose_, &QPushButton::clicked, this, &FileRow::chooseRequested);
}

// Replaces the button's spoken description with the problem, or restores the usual one when
// `problem` is empty. SetupSection::refresh() passes the current error text each time, so an old
// problem doesn't linger.
void FileRow::setProblem(const QString& problem) {
    // A file that couldn't be used is told first: it is why another is chosen.
    choose_->setAccessibleDescription(Style::bounded(problem.isEmpty() ? kChooseDescription : problem));
}

void FileRow::refresh() {
    const AppModel& model = *model_;
    bool working = model.phase().isWorking();
    bool inspecting = model.isInspectingFirmware();
    // Inspection wins over a file the model may still hold. That leaves three states that exclude
    // each other: the spinner, the name with "Remove", or "Choose…".
    bool hasFile = !inspecting && model.customFirmware().has_value();
    // The file's name takes the whole row up to "Remove"; the spinner and
    // "Choose…" sit at its end.
    static_cast<QHBoxLayout*>(layout())->setStretch(0, hasFile ? 0 : 1);
    spinner_->setVisible(inspecting);
    fileName_->setVisible(hasFile);
    remove_->setVisible(hasFile);
    choose_->setVisible(!inspecting && !hasFile);
    if (hasFile) {
        const QString name = QString::fromStdString(model.customFirmware()->url.filename().string());
        fileName_->setText(name);
        // "Remove" alone doesn't say what goes.
        remove_->setAccessibleDescription(Style::bounded(QStringLiteral("Removes ") + name));
    }
    // Both buttons are locked during a job, so that the file can't be changed from here under it.
    remove_->setEnabled(!working);
    choose_->setEnabled(!working);
}

// ---- SetupSection -------------------------------------------------------------------

SetupSection::SetupSection(std::shared_ptr<AppModel> model, QWidget* parent)
    : FormSection(parent), model_(std::move(model)), makes_(new Picker()), models_(new Picker()),
      firmware_(new Picker()), downloadLink_(new LinkLabel()), fileLabel_(Style::plainLabel(QStringLiteral("File"))),
      file_(new FileRow(model_)), version_(new VersionRow(model_)), formatPicker_(new Picker()),
      formatText_(Style::plainLabel({}, true)), verify_(new CheckBox(QStringLiteral("Verify after writing"))),
      name_(new TextField()), problemLine_(footerLine(Style::TextColor::red)), errorLine_(footerLine(Style::TextColor::red)),
      hintLine_(footerLine(Style::TextColor::secondary)) {
    makes_->setObjectName(QStringLiteral("makePicker"));
    models_->setObjectName(QStringLiteral("modelPicker"));
    firmware_->setObjectName(QStringLiteral("firmwarePicker"));
    downloadLink_->setObjectName(QStringLiteral("downloadLink"));
    formatPicker_->setObjectName(QStringLiteral("formatPicker"));
    formatText_->setObjectName(QStringLiteral("formatText"));
    verify_->setObjectName(QStringLiteral("verifyToggle"));
    name_->setObjectName(QStringLiteral("volumeNameField"));
    problemLine_->setObjectName(QStringLiteral("nameProblemLine"));
    errorLine_->setObjectName(QStringLiteral("firmwareErrorLine"));
    hintLine_->setObjectName(QStringLiteral("firmwareHintLine"));

    formatText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The picker and the fixed text share one form row. refresh() shows one of the two, so the row
    // itself never needs hiding.
    auto* formatField = new QWidget();
    auto* formatLayout = new QHBoxLayout(formatField);
    formatLayout->setContentsMargins(0, 0, 0, 0);
    formatLayout->addWidget(formatPicker_, 1);
    formatLayout->addWidget(formatText_, 1);

    auto* downloadField = new QWidget();
    auto* downloadLayout = new QHBoxLayout(downloadField);
    downloadLayout->setContentsMargins(0, 0, 0, 0);
    downloadLayout->addStretch(1);
    downloadLayout->addWidget(downloadLink_);

    verify_->setToolTip(QStringLiteral("Reads the card back to catch fake or failing cards."));
    // Right-to-left layout puts the box after its text, at the row's end.
    verify_->setLayoutDirection(Qt::RightToLeft);
    QPalette tint = verify_->palette();
    tint.setColor(QPalette::Highlight, Brand::accent());
    verify_->setPalette(tint);
    // A file dragged over the window is for the window's drop target, not for
    // the name's text.
    name_->setAcceptDrops(false);
    Style::keepFieldFrameVisible(name_);

    // The order of these calls must match enum Row, because refresh() hides rows by number:
    // Row::model is 1 and Row::volumeName is 8. A row added in between needs an entry at the same
    // place in the enum.
    form()->addRow(QStringLiteral("Make"), makes_);
    form()->addRow(QStringLiteral("Model"), models_);
    form()->addRow(QStringLiteral("Firmware"), firmware_);
    form()->addRow(QStringLiteral("Download"), downloadField);
    form()->addRow(fileLabel_, file_);
    form()->addRow(QStringLiteral("Version"), version_);
    form()->addRow(QStringLiteral("Format"), formatField);
    form()->addRow(QString(), verify_);
    form()->addRow(QStringLiteral("Volume Name"), name_);

    footer()->addWidget(problemLine_);
    footer()->addWidget(errorLine_);
    footer()->addWidget(hintLine_);

    // The pickers report through activated, which Qt sends for a user's choice and not when code
    // sets the index. refresh() can therefore refill them without writing back to the model.
    connect(makes_, &QComboBox::activated, this,
            [this](int index) { model_->setSelectedMake(makes_->itemData(index).toString().toStdString()); });
    connect(models_, &QComboBox::activated, this,
            [this](int index) { model_->setDeviceID(models_->itemData(index).toString().toStdString()); });
    connect(firmware_, &QComboBox::activated, this,
            [this](int index) { model_->setFirmwareChoice(choiceOf(firmware_->itemData(index))); });
    // The item data is 1 for exFAT and 0 for FAT32, as refresh() fills it in. Other data falls
    // back to FAT32.
    connect(formatPicker_, &QComboBox::activated, this, [this](int index) {
        model_->setGenericFilesystem(formatPicker_->itemData(index).toInt() == 1 ? Filesystem::exfat : Filesystem::fat32);
    });
    connect(verify_, &QCheckBox::toggled, this, [this](bool on) { model_->setVerifyAfterFlash(on); });
    // textEdited is sent for typing but not for setText(), so the text refresh() puts in the field
    // doesn't come back here as an edit.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        // Upper-casing may lengthen the text ("ß" becomes "SS"): the cursor stays
        // after the same typed characters.
        int cursor = int(qs(typedName(*model_, text.left(name_->cursorPosition()))).size());
        // The cursor is worked out before this call because the field's text may be replaced in
        // answer to it. For FAT32, "aß" with the cursor at 2 is stored as "ASS", and the cursor
        // belongs at 3.
        model_->setVolumeName(typedName(*model_, text));
        // The field may hold a shorter text than the one computed from, so the position is capped
        // at its length.
        name_->setCursorPosition(std::min(cursor, int(name_->text().size())));
    });
    connect(file_, &FileRow::chooseRequested, this, &SetupSection::chooseRequested);
}

QString SetupSection::filesystemLabel(const AppModel& model, Filesystem filesystem) {
    std::vector<std::string> parts{filesystem == Filesystem::exfat ? "exFAT" : "FAT32", "MBR"};
    // With no listed card selected there is no disk size to go by, and the label ends after "MBR".
    if (auto card = selectedListedCard(model)) {
        // The size depends on the filesystem as well as the disk, so the two rows of the format
        // picker can name different clusters for one card.
        if (auto size = clusterSize(filesystem, card->disk.size)) {
            parts.push_back(formatByteCount(*size, ByteCountStyle::memory) + " clusters");
        }
    }
    return qs(join(parts, kDot));
}

QString SetupSection::formatDescription(const AppModel& model) {
    // An image brings its own format, so the effective filesystem is not consulted for a flash.
    if (model.action() == AppModel::Action::flash) return QStringLiteral("Set by the image");
    return filesystemLabel(model, model.effectiveFilesystem());
}

QString SetupSection::nameProblemText(VolumeName::Problem problem) {
    switch (problem) {
    case VolumeName::Problem::empty: return QStringLiteral("Give the card a name.");
    case VolumeName::Problem::tooLong:
        return QStringLiteral("That name is too long (11 characters for FAT32, 15 for exFAT).");
    case VolumeName::Problem::invalidCharacters: return QStringLiteral("Use letters, digits, _ or - only. No spaces.");
    }
    return {};
}

QUrl SetupSection::downloadURL(const AppModel::FirmwareOption& option) {
    // A default QUrl is invalid, which is how callers learn that there is no link: refresh() tests
    // isValid() before showing the row.
    if (!option.firmware.page) return {};
    QString text = qs(*option.firmware.page);
    const QString placeholder = QStringLiteral("{key}");
    if (text.contains(placeholder)) {
        // A page that needs a key gives no link without one, rather than an address with the
        // placeholder left in it. With key "abc", "/{key}/files" becomes "/abc/files".
        if (!option.key) return {};
        text.replace(placeholder, qs(*option.key));
    }
    // Strict parsing rejects a malformed address, where Qt's default mode would try to repair it.
    QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid()) return {};
    return url;
}

std::string SetupSection::typedName(const AppModel& model, const QString& text) {
    std::string typed = text.toStdString();
    // exFAT names keep their case, so the typed text is returned unchanged.
    if (model.effectiveFilesystem() != Filesystem::fat32) return typed;
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(typed);
    // The root locale gives the same result whatever language the desktop uses. Under Turkish
    // rules "i" would become "İ", which is not the plain "I" wanted here.
    unicode.toUpper(icu::Locale::getRoot());
    std::string upper;
    unicode.toUTF8String(upper);
    return upper;
}

// The first matching case decides, so the order of the tests is the order of importance. An empty
// result hides the hint line.
QString SetupSection::firmwareHint(const AppModel& model) {
    const auto& choice = model.firmwareChoice();
    const auto& file = model.customFirmware();
    const auto note = model.note();
    const QString password = QStringLiteral("Asks for your password.");
    // The model's note replaces the fallback wherever this is used. Branches that return without
    // it leave the note out.
    auto noteOr = [&](const QString& fallback) { return note ? qs(*note) : fallback; };

    if (choice.isCustom()) {
        if (!file) return QStringLiteral(".img, .img.gz, .img.xz, .zip or .7z");
        // Loose files are described by their summary alone; the password notice is added for other
        // kinds.
        if (file->kind.isFiles()) return qs(file->summary());
        return qs(file->summary()) + QStringLiteral(". ") + password;
    }
    if (choice.isLatest()) {
        auto option = model.selectedFirmware();
        // Firmware with a download page is settled inside this block, so a release error or the
        // model's note doesn't show for it. Before a file is chosen the firmware's own note is the
        // hint.
        if (option && option->firmware.page) {
            if (!file) return option->firmware.note ? qs(*option->firmware.note) : QString();
            // The parts read as sentences in a row. Summary "S", checksum note "C" and an image
            // give "S. C Asks for your password."
            QStringList parts{qs(file->summary()) + QStringLiteral(".")};
            if (model.checksumNote()) parts << qs(*model.checksumNote());
            if (file->kind.isImage()) parts << password;
            return parts.join(QLatin1Char(' '));
        }
        // A failed release lookup comes before the firmware's note, as it tells why no version can
        // be offered.
        if (model.releaseError()) return qs(*model.releaseError());
        if (option && option->firmware.note) return qs(*option->firmware.note);
        if (option && option->kind == CatalogFirmware::Kind::image) return noteOr(password);
        return noteOr({});
    }
    DevicePreset device = model.selectedDevice();
    if (offersFirmware(device)) return noteOr({});
    if (qs(device.make) == kAnyDevice) return QStringLiteral("Or drop a disk image or firmware file here.");
    return noteOr({});
}

// Rebuilds every row from the model, so it can be called after any change, in any state. Values
// read at the top are reused below, which keeps the rows consistent with each other.
void SetupSection::refresh() {
    const AppModel& model = *model_;
    const bool working = model.phase().isWorking();
    const DevicePreset device = model.selectedDevice();
    const auto choice = model.firmwareChoice();
    const auto option = model.selectedFirmware();
    const auto action = model.action();
    QFormLayout* rows = form();

    // 1 and 2: make and model.
    std::vector<PickerRow> makeRows;
    for (const std::string& make : model.makes()) makeRows.push_back({qs(make), qs(make), false});
    setPickerRows(makes_, makeRows, qs(model.selectedMake()));
    makes_->setEnabled(!working);

    auto models = model.models();
    std::vector<PickerRow> modelRows;
    // The row shows the model's name but carries the preset's id, which is what setDeviceID() gets
    // when it is picked.
    for (const DevicePreset& preset : models) modelRows.push_back({qs(preset.model), qs(preset.id), false});
    setPickerRows(models_, modelRows, qs(model.deviceID()));
    models_->setEnabled(!working);
    // One model leaves nothing to choose, so the row appears from two upwards.
    rows->setRowVisible(Row::model, models.size() >= 2);

    // 3: the firmware group.
    bool showPicker = false, showDownload = false, showFile = false, showVersion = false;
    if (offersFirmware(device)) {
        showPicker = true;
        std::vector<PickerRow> firmwareRows;
        for (const auto& available : model.availableFirmware()) {
            firmwareRows.push_back({qs(available.firmware.name), choiceValue(AppModel::FirmwareChoice::latest(available.firmware.id)), false});
        }
        firmwareRows.push_back({{}, {}, true});
        firmwareRows.push_back({QStringLiteral("Custom File…"), choiceValue(AppModel::FirmwareChoice::custom()), false});
        firmwareRows.push_back({QStringLiteral("None, Format Only"), choiceValue(AppModel::FirmwareChoice::none()), false});
        // The selected value must come from choiceValue() like those of the rows, or it would
        // match none of them.
        setPickerRows(firmware_, firmwareRows, choiceValue(choice));
        firmware_->setEnabled(!working);

        // A custom choice shows the file row; firmware with a page shows the link and the file
        // row; other latest firmware shows the version row. "None" shows none of these.
        if (choice.isCustom()) {
            showFile = true;
        } else if (choice.isLatest() && option && option->firmware.page) {
            QUrl url = downloadURL(*option);
            if (url.isValid()) {
                showDownload = true;
                // The encoded form shows an international host name in its ASCII spelling. An
                // address without a host is shown whole instead.
                QString host = url.host(QUrl::FullyEncoded);
                downloadLink_->setLink((host.isEmpty() ? url.toString(QUrl::FullyEncoded) : host) + QStringLiteral(" ↗"), url,
                                       false);
                downloadLink_->setToolTip(Style::bounded(qs(option->firmware.name) +
                                                         QStringLiteral(" isn't on GitHub, so download it there, then choose the file")));
            }
            // Outside the link test on purpose: without a usable link the user can still choose a
            // file obtained another way.
            showFile = true;
        } else if (choice.isLatest()) {
            showVersion = true;
        }
        fileLabel_->setText(QStringLiteral("File"));
    } else {
        // Without a firmware picker, this row also stays for a choice that isn't none, so that it
        // remains in view. The label becomes "Firmware" because no other row carries that title.
        showFile = qs(device.make) == kAnyDevice || !choice.isNone();
        fileLabel_->setText(QStringLiteral("Firmware"));
    }
    rows->setRowVisible(Row::firmware, showPicker);
    rows->setRowVisible(Row::download, showDownload);
    rows->setRowVisible(Row::file, showFile);
    rows->setRowVisible(Row::version, showVersion);
    // Both rows are refreshed even while hidden, so they are current when they next appear.
    file_->refresh();
    version_->refresh();

    // 4: the format.
    bool formatPicker = model.isGeneric() && action != AppModel::Action::flash;
    formatPicker_->setVisible(formatPicker);
    formatText_->setVisible(!formatPicker);
    if (formatPicker) {
        // The values 0 and 1 must agree with the test in the constructor's activated handler.
        setPickerRows(formatPicker_,
                      {{filesystemLabel(model, Filesystem::fat32), 0, false}, {filesystemLabel(model, Filesystem::exfat), 1, false}},
                      model.genericFilesystem() == Filesystem::exfat ? 1 : 0);
        formatPicker_->setEnabled(!working);
    } else {
        formatText_->setText(Style::bounded(formatDescription(model)));
    }

    // 5: verify for an image, the name otherwise.
    bool flash = action == AppModel::Action::flash;
    // Verify and the volume name exclude each other: a flash takes its format from the image, so
    // there is no name to give.
    rows->setRowVisible(Row::verify, flash);
    rows->setRowVisible(Row::volumeName, !flash);
    {
        // toggled, unlike activated, is also sent when code changes the box. Without the blocker,
        // showing the model's value would write it back to the model.
        QSignalBlocker blocker(verify_);
        verify_->setChecked(model.verifyAfterFlash());
    }
    verify_->setEnabled(model.canChangeVerify());
    QString name = qs(model.volumeName());
    // setText() moves the cursor to the end and clears the undo history, so it is skipped while
    // the field already shows the model's name. Otherwise each refresh would disturb someone
    // typing.
    if (name_->text() != name) {
        int cursor = name_->cursorPosition();
        name_->setText(name);
        name_->setCursorPosition(std::min(cursor, int(name.size())));
    }
    name_->setPlaceholderText(option ? qs(VolumeName::sanitized(option->firmware.name)) : qs(device.volumeName));
    name_->setEnabled(!working);

    // The footer.
    auto problem = model.nameProblem();
    // During a flash the name row is hidden, so a problem with the name would point at a field
    // that can't be seen.
    QString problemText = (!flash && problem) ? nameProblemText(*problem) : QString();
    QString errorText = model.firmwareError() ? qs(*model.firmwareError()) : QString();
    QString hintText = firmwareHint(model);
    Style::setWrappingText(problemLine_, problemText);
    // The problem is the field's: a screen reader tells it with the field.
    name_->setAccessibleDescription(Style::bounded(problemText));
    // A file that couldn't be used is told with the button that chooses another.
    file_->setProblem(errorText);
    problemLine_->setVisible(!problemText.isEmpty());
    Style::setWrappingText(errorLine_, errorText);
    errorLine_->setVisible(!errorText.isEmpty());
    Style::setWrappingText(hintLine_, hintText);
    hintLine_->setVisible(!hintText.isEmpty());
}

} // namespace flintel
