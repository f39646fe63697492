#pragma once
// The window's content: one fixed-width column of the header, the grouped form
// (card, setup and, while a job runs or its result shows, status sections), a
// divider and the action bar. It carries the window-level parts too: the
// confirmation alert, the file importer, the drop target, the update button and
// the drop highlight. It holds no copy of model data: every change of the
// model's observed state shows at once, and the window's height follows the rows.
#include "app/AppUpdater.h"
#include "model/AppModel.h"

#include <QList>
#include <QUrl>
#include <QPointer>
#include <QWidget>

class QScrollArea;

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace flintel {

class ActionBar;
class CardSection;
class ConfirmationAlert;
class DropHighlight;
class Header;
class SetupSection;
class StatusSection;
class UpdateButton;

class ContentView : public QWidget {
    Q_OBJECT
public:
    /// The window's content width in points at the desktop's usual text size.
    static constexpr int kWidth = 480;
    /// The content width at the desktop's current text size: kWidth grown as
    /// the text has grown, so larger text keeps the same layout. The window is
    /// as wide unless its screen is narrower (fitWidth).
    static int contentWidth();

    /// Lets the user choose one file; calls `done` on the main thread with the
    /// file, or with nothing when the chooser was cancelled or failed.
    using FileImporter =
        std::function<void(QWidget* parent, std::function<void(std::optional<std::filesystem::path>)> done)>;

    /// The content for `model` and `updater`, both owned by the scene.
    ContentView(std::shared_ptr<AppModel> model, AppUpdater* updater, QWidget* parent = nullptr);
    ~ContentView() override;

    /// Shows the model's current state and fits the height to the rows.
    void refresh();

    /// Presents the file importer (true) or notes that it closed (false).
    void setPickingFirmware(bool picking);
    bool isPickingFirmware() const { return pickingFirmware_; }
    /// Where the file importer remembers the folder of the last file chosen
    /// (none: it always starts in the Downloads folder).
    void setSettings(std::shared_ptr<SettingsStore> settings) { settings_ = std::move(settings); }
    /// Replaces the file importer (tests answer it themselves).
    void setFileImporter(FileImporter importer) { importer_ = std::move(importer); }
    /// Shows or hides the drop highlight.
    void setDropTargeted(bool targeted);
    bool isDropTargeted() const { return dropTargeted_; }
    /// A drop of `urls`: refused (false) when none of them is a local file or
    /// while a job works; otherwise the first local file goes to the model on a
    /// later main-thread turn. Other links dropped with it are not files.
    bool handleDrop(const QList<QUrl>& urls);

    ConfirmationAlert& confirmationAlert() const { return *alert_; }
    ActionBar* actionBar() const { return actionBar_; }
    SetupSection* setupSection() const { return setup_; }

signals:
    /// The window was shown for the first time.
    void appeared();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    /// Refreshes the sections that show `property`.
    void modelChanged(AppModel::Property property);
    void alignLabels();
    /// After the phase changed from `before`, or a change turned off `focused`
    /// (the control that held the focus before it): puts the focus on the
    /// control of the next step when the change took it away.
    void placeFocus(AppModel::Phase::Case before, QWidget* focused);
    /// After a step's own button (Choose…, Retry) went away with the step under
    /// way: the focus moves on to the primary button once it can be used, or
    /// back to the step's button when the step came back to it.
    void followStep();
    /// Scrolls `widget` of the form into view, once the rows have their places.
    void reveal(QWidget* widget);
    void pressReturn();
    void fitHeight();
    /// contentWidth, or less where the screen is narrower: the rows then wrap
    /// and shorten their texts, so every control stays on the screen.
    void fitWidth();
    /// The tallest the content may be: the screen's room less the window's
    /// frame and menu bar.
    int heightLimit() const;
    /// The widest the content may be: the screen's room less the window's frame.
    int widthLimit() const;
    void placeOverlays();
    void refreshUpdateButton();
    /// The folder the file chooser opens in.
    QString fileFolder() const;

    std::shared_ptr<AppModel> model_;
    QPointer<AppUpdater> updater_;
    Header* header_;
    QWidget* formPage_;
    QScrollArea* formScroller_;
    CardSection* card_;
    SetupSection* setup_;
    StatusSection* status_;
    ActionBar* actionBar_;
    UpdateButton* updateButton_;
    DropHighlight* dropHighlight_;
    ConfirmationAlert* alert_;
    FileImporter importer_;
    std::shared_ptr<SettingsStore> settings_;
    bool pickingFirmware_ = false;
    bool dropTargeted_ = false;
    bool appeared_ = false;
    bool refitQueued_ = false;
    /// The step's button that had the focus while its step runs (see followStep).
    QPointer<QWidget> stepButton_;
    AppModel::Phase shownPhase_;
    AppModel::Subscription subscription_;
};

} // namespace flintel
