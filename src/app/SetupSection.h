#pragma once
// The second section of the window: the device (make and model), the firmware,
// the file where one is needed, the release version, the card format and the
// volume name or the verify switch, with a footer of what is wrong and a hint.
#include "app/Controls.h"
#include "model/AppModel.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

namespace flintel {

class VersionRow;

/// The firmware file of the setup section: a spinner while the file is being
/// inspected, the chosen file with "Remove", or "Choose…".
class FileRow : public QWidget {
    Q_OBJECT
public:
    explicit FileRow(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    void refresh();
    /// What went wrong with the file last chosen (empty: nothing), told with
    /// "Choose…" to a screen reader.
    void setProblem(const QString& problem);

signals:
    /// "Choose…" was pressed: the window presents the file importer.
    void chooseRequested();

private:
    std::shared_ptr<AppModel> model_;
    Spinner* spinner_;
    ElidedLabel* fileName_;
    QPushButton* remove_;
    QPushButton* choose_;
};

class SetupSection : public FormSection {
    Q_OBJECT
public:
    explicit SetupSection(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    /// Shows the model's current state.
    void refresh();

    /// The volume name field, whose focus the window clears when it appears.
    QLineEdit* nameField() const { return name_; }
    FileRow* fileRow() const { return file_; }
    /// The first row's picker, always shown.
    QComboBox* makePicker() const { return makes_; }

    /// "FAT32" or "exFAT", "MBR", and the cluster size for the selected card's
    /// size when the rule gives one, joined by " · ".
    static QString filesystemLabel(const AppModel& model, DevicePreset::Filesystem filesystem);
    /// "Set by the image" for a flash, else the label of the effective format.
    static QString formatDescription(const AppModel& model);
    /// The third footer line: a hint about the firmware; empty for none.
    static QString firmwareHint(const AppModel& model);
    /// The text of a volume-name problem.
    static QString nameProblemText(VolumeName::Problem problem);
    /// The download page of a selected download-page firmware, "{key}" filled
    /// in; invalid when no link can be made.
    static QUrl downloadURL(const AppModel::FirmwareOption& option);
    /// What the volume name field stores for typed `text`: upper-cased (the
    /// Unicode default mapping) when the card becomes FAT32.
    static std::string typedName(const AppModel& model, const QString& text);

signals:
    void chooseRequested();

private:
    enum Row { make, model, firmware, download, file, version, format, verify, volumeName };

    std::shared_ptr<AppModel> model_;
    QComboBox* makes_;
    QComboBox* models_;
    QComboBox* firmware_;
    LinkLabel* downloadLink_;
    QLabel* fileLabel_;
    FileRow* file_;
    VersionRow* version_;
    QComboBox* formatPicker_;
    QLabel* formatText_;
    QCheckBox* verify_;
    QLineEdit* name_;
    QLabel* problemLine_;
    QLabel* errorLine_;
    QLabel* hintLine_;
};

} // namespace flintel
