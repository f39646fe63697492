#include "app/ContentView.h"

#include "app/ActionBar.h"
#include "app/BrandViews.h"
#include "app/CardSection.h"
#include "app/ConfirmationAlert.h"
#include "app/Controls.h"
#include "app/SetupSection.h"
#include "app/StatusSection.h"
#include "app/Style.h"
#include "app/WindowOverlays.h"
#include "base/MainQueue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QFileDialog>
#include <QFrame>
#include <QMainWindow>
#include <QMimeData>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace flintel {

namespace {

// Where the file chooser remembers the folder of the last file chosen.
const std::string kLastFileFolder = "lastFileFolder";

// The platform's file chooser: one existing file of any kind, from `folder`.
void chooseFile(QWidget* parent, const QString& folder, std::function<void(std::optional<std::filesystem::path>)> done) {
    auto* dialog = new QFileDialog(parent);
    dialog->setWindowTitle(QStringLiteral("Choose a Disk Image or Firmware File"));
    dialog->setDirectory(folder);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [done, answered](const QString& file) {
        *answered = true;
        done(std::filesystem::path(file.toStdString()));
    });
    QObject::connect(dialog, &QFileDialog::finished, dialog, [done, answered] {
        if (!*answered) done(std::nullopt);
    });
    dialog->open();
}

// Drops every cached size in the tree under `layout`: its own, its nested
// layouts' and those its parents keep for its widgets.
void invalidateAll(QLayout* layout) {
    if (!layout) return;
    layout->invalidate();
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->layout()) invalidateAll(item->layout());
        if (QWidget* widget = item->widget()) {
            widget->updateGeometry();
            invalidateAll(widget->layout());
        }
    }
}

bool carriesFile(const QMimeData* data) {
    if (!data || !data->hasUrls()) return false;
    const QList<QUrl> urls = data->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

} // namespace

ContentView::ContentView(std::shared_ptr<AppModel> model, AppUpdater* updater, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), updater_(updater),
      importer_([this](QWidget* parent, auto done) { chooseFile(parent, fileFolder(), std::move(done)); }) {
    setAcceptDrops(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new Header();
    auto* headerBox = new QVBoxLayout();
    headerBox->setContentsMargins(24, 24, 24, 2);
    headerBox->addWidget(header_);
    column->addLayout(headerBox);

    card_ = new CardSection(model_);
    setup_ = new SetupSection(model_);
    status_ = new StatusSection(model_);
    formPage_ = new QWidget();
    auto* form = new QVBoxLayout(formPage_);
    form->setContentsMargins(20, 14, 20, 18);
    form->setSpacing(18);
    form->addWidget(card_);
    form->addWidget(setup_);
    form->addWidget(status_);
    // The form is as tall as its rows; only where the screen is too short for
    // them does it scroll, so the action bar below always stays in view.
    formScroller_ = new QScrollArea();
    formScroller_->setObjectName(QStringLiteral("formScroller"));
    formScroller_->setFrameShape(QFrame::NoFrame);
    formScroller_->setWidgetResizable(true);
    formScroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes through the rows, which the scroller brings into view; the
    // scroller itself is no stop.
    formScroller_->setFocusPolicy(Qt::NoFocus);
    formScroller_->setWidget(formPage_);
    formScroller_->viewport()->setAutoFillBackground(false);
    formPage_->setAutoFillBackground(false);
    column->addWidget(formScroller_);

    auto* divider = new QFrame();
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    actionBar_ = new ActionBar(model_);
    column->addWidget(actionBar_);

    updateButton_ = new UpdateButton(this);
    updateButton_->setObjectName(QStringLiteral("updateButton"));
    updateButton_->hide();
    connect(updateButton_, &QPushButton::clicked, this, [this] {
        if (updater_) updater_->checkForUpdates();
    });
    dropHighlight_ = new DropHighlight(this);
    dropHighlight_->hide();

    alert_ = new ConfirmationAlert(model_, this);

    connect(setup_, &SetupSection::chooseRequested, this, [this] { setPickingFirmware(true); });

    // Return presses the primary button, the window's default button, from a
    // field or a picker; a focused button or link takes its own Return.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, &ContentView::pressReturn);
    }

    // The scroller brings a control into view when Tab reaches it, not when the
    // focus is put on it otherwise: a job's Stop and its result's button, on a
    // screen too short for the form, would take the focus out of sight.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now && formPage_->isAncestorOf(now)) reveal(now);
    });

    alignLabels();
    if (updater_) connect(updater_, &AppUpdater::availableVersionChanged, this, &ContentView::refreshUpdateButton);
    shownPhase_ = model_->phase();
    subscription_ = model_->subscribe([this](AppModel::Property property) { modelChanged(property); });
    fitWidth();
    refresh();
    refreshUpdateButton();
}

ContentView::~ContentView() { subscription_.cancel(); }

int ContentView::contentWidth() { return int(std::lround(kWidth * Style::textScale())); }

void ContentView::modelChanged(AppModel::Property property) {
    using P = AppModel::Property;
    enum : unsigned { card = 1, setup = 2, status = 4, actions = 8, alert = 16 };
    unsigned sections = 0;
    std::optional<AppModel::Phase::Case> phaseBefore;
    QPointer<QWidget> focused = window()->focusWidget();
    const bool stopWasShown = status_->stopButton()->isVisibleTo(this);
    switch (property) {
    case P::catalogVersion: break;
    case P::hasLoaded:
    case P::listError: sections = card; break;
    case P::devices:
    case P::catalog:
    case P::makes:
    case P::selectedCardID: sections = card | setup | actions; break;
    case P::cards: sections = card | setup | status | actions; break;
    case P::pendingJob: sections = alert; break;
    case P::jobTask: sections = setup | status | actions; break;
    case P::isStoppable: sections = status; break;
    case P::phase: {
        const AppModel::Phase& phase = model_->phase();
        phaseBefore = shownPhase_.kind();
        // A progress tick of the same job moves the bar and nothing else.
        bool tick = phase.isWorking() && shownPhase_.isWorking() && phase.title() == shownPhase_.title();
        shownPhase_ = phase;
        if (tick) {
            status_->refreshProgress();
            return;
        }
        sections = card | setup | status | actions;
        // A job that starts under a hovering file takes the invitation away.
        if (phase.isWorking()) setDropTargeted(false);
        break;
    }
    default: sections = setup | actions; break;
    }
    if (sections & card) card_->refresh();
    if (sections & setup) setup_->refresh();
    if (sections & status) status_->refresh();
    if (sections & actions) actionBar_->refresh();
    if (sections & alert) alert_->refresh();
    // Only the sections can change the window's height.
    if (sections & (card | setup | status)) fitHeight();
    if (phaseBefore && *phaseBefore != model_->phase().kind()) {
        stepButton_ = nullptr;
        placeFocus(*phaseBefore, focused);
    } else if (focused && isAncestorOf(focused) && (!focused->isEnabled() || !focused->isVisibleTo(this))) {
        const QString name = focused->objectName();
        if (name == QStringLiteral("chooseButton") || name == QStringLiteral("retryButton")) {
            // Choosing a file or looking the release up again: the button goes
            // while its step runs, and the next step is the job itself.
            stepButton_ = focused.data();
            QWidget* current = window()->focusWidget();
            if (current && isAncestorOf(current)) current->clearFocus();
        } else {
            // The change turned off the focused control (a card that left takes
            // the primary button with it).
            placeFocus(model_->phase().kind(), focused);
        }
    }
    if (stepButton_) followStep();
    // Stop coming into view takes the focus the job's start left nowhere, or on
    // a control it turned off (the card picker, when a shortcut started it).
    QWidget* stop = status_->stopButton();
    if (!stopWasShown && stop->isVisibleTo(this) && stop->isEnabled()) {
        QWidget* current = window()->focusWidget();
        if (!current || (isAncestorOf(current) && (!current->isEnabled() || !current->isVisibleTo(this)))) {
            stop->setFocus(Qt::OtherFocusReason);
        }
    }
    // A job's progress and its result show where the form ends: on a short
    // screen they are scrolled into view as they come and change.
    if (status_->isVisibleTo(this) && (property == P::phase || property == P::isStoppable)) reveal(status_);
}

void ContentView::followStep() {
    QWidget* primary = actionBar_->primaryButton();
    QWidget* next = primary->isVisibleTo(this) && primary->isEnabled() ? primary
                    : stepButton_->isVisibleTo(this) && stepButton_->isEnabled() ? stepButton_.data()
                                                                                  : nullptr;
    if (!next) return;
    stepButton_ = nullptr;
    next->setFocus(Qt::OtherFocusReason);
}

void ContentView::reveal(QWidget* widget) {
    // The rows a change brought are laid out on a later turn; until then the
    // widget's place in the form is not known.
    QPointer<QWidget> target(widget);
    QMetaObject::invokeMethod(this, [this, target] {
        if (!target || !target->isVisibleTo(this)) return;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        formScroller_->ensureWidgetVisible(target, 0, 8);
    }, Qt::QueuedConnection);
}

void ContentView::placeFocus(AppModel::Phase::Case before, QWidget* focused) {
    // A job's end, an eject and a clear hide or turn off the control that had
    // the focus; left so, the keyboard would start again at the top. The focus
    // goes where the next step most likely is: the result's own button, else
    // the primary button, else the first picker that takes a choice.
    using Case = AppModel::Phase::Case;
    const Case now = model_->phase().kind();
    if (now == Case::succeeded || now == Case::failed) {
        status_->resultButton()->setFocus(Qt::OtherFocusReason);
        return;
    }
    QWidget* current = window()->focusWidget();
    const bool lost = !current || !isAncestorOf(current) || !current->isVisible() || !current->isEnabled();
    // Qt hands the focus of a control that turns off or hides to the next one
    // in the Tab order, wherever that is: that is no choice of the user's.
    const bool moved = focused && (!focused->isVisible() || !focused->isEnabled());
    const bool wasOnResult = (before == Case::succeeded || before == Case::failed) && focused && status_->isAncestorOf(focused);
    if (!lost && !moved && !wasOnResult) return;
    for (QWidget* next : {static_cast<QWidget*>(status_->stopButton()), static_cast<QWidget*>(actionBar_->primaryButton()),
                          static_cast<QWidget*>(card_->picker()), static_cast<QWidget*>(setup_->makePicker())}) {
        if (next->isVisibleTo(this) && next->isEnabled()) {
            next->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    // Nothing takes it while a job works: the focus waits for the job's end.
    if (current && isAncestorOf(current)) current->clearFocus();
}

void ContentView::refresh() {
    card_->refresh();
    setup_->refresh();
    status_->refresh();
    actionBar_->refresh();
    alert_->refresh();
    fitHeight();
}

void ContentView::alignLabels() {
    // One label column for both sections, as wide as the widest label any state
    // shows, so the controls never move sideways when rows come and go.
    const QList<QLabel*> labels = card_->labels() + setup_->labels();
    int width = 0;
    for (QLabel* label : labels) width = std::max(width, label->fontMetrics().horizontalAdvance(label->text()));
    // A fixed width rather than a minimum one: a label remembers its size hint
    // with the minimum it had, so after a smaller font a minimum would keep the
    // column as wide as the larger font made it.
    for (QLabel* label : labels) label->setFixedWidth(width);
}

void ContentView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange && !refitQueued_) {
        // The content may hear of a new desktop font before the rows inside it
        // do: the width and the label column are measured again once every
        // widget has its new font.
        refitQueued_ = true;
        QMetaObject::invokeMethod(this, [this] {
            refitQueued_ = false;
            fitWidth();
            alignLabels();
            fitHeight();
        }, Qt::QueuedConnection);
    }
}

void ContentView::pressReturn() {
    QWidget* focused = QApplication::focusWidget();
    if (focused && isAncestorOf(focused)) {
        if (auto* button = qobject_cast<QAbstractButton*>(focused); button && button != actionBar_->primaryButton()) {
            if (button->isEnabled()) button->click();
            return;
        }
        if (auto* link = qobject_cast<LinkLabel*>(focused)) {
            link->activate();
            return;
        }
        if (auto* logo = qobject_cast<QuarvoLogo*>(focused)) {
            logo->activate();
            return;
        }
    }
    if (actionBar_->primaryButton()->isEnabled()) actionBar_->primaryButton()->click();
}

int ContentView::widthLimit() const {
    QWidget* top = window();
    QScreen* screen = top->screen();
    if (!screen) return QWIDGETSIZE_MAX;
    const int frame = top->frameGeometry().width() - top->geometry().width();
    const int around = top->width() - width();
    return screen->availableGeometry().width() - frame - around;
}

void ContentView::fitWidth() {
    const int fitted = std::min(contentWidth(), widthLimit());
    if (width() != fitted || minimumWidth() != fitted) setFixedWidth(fitted);
}

int ContentView::heightLimit() const {
    QWidget* top = window();
    QScreen* screen = top->screen();
    if (!screen) return QWIDGETSIZE_MAX;
    // The screen's room less the window's frame (known once the window is shown
    // framed) and what the window holds above the content: its menu bar.
    int above = mapTo(top, QPoint()).y();
    if (auto* main = qobject_cast<QMainWindow*>(top); main && main->menuWidget() && main->menuWidget()->isVisibleTo(main)) {
        above = std::max(above, main->menuWidget()->sizeHint().height());
    }
    const int frame = top->frameGeometry().height() - top->geometry().height();
    return screen->availableGeometry().height() - frame - above;
}

void ContentView::fitHeight() {
    // Texts changed in this turn haven't reached the nested layouts yet: their
    // layout requests are still queued. They are delivered now, and every cached
    // size dropped, so the height is that of the rows as they are now.
    invalidateAll(layout());
    invalidateAll(formPage_->layout());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QLayout* page = formPage_->layout();
    page->activate();
    const int rows = page->hasHeightForWidth() ? page->totalHeightForWidth(width()) : page->totalSizeHint().height();
    if (formScroller_->minimumHeight() != rows || formScroller_->maximumHeight() != rows) {
        formScroller_->setFixedHeight(rows);
    }
    QLayout* column = layout();
    column->activate();
    const int whole = column->hasHeightForWidth() ? column->totalHeightForWidth(width()) : column->totalSizeHint().height();
    // Never taller than the screen: what doesn't fit of the form scrolls.
    const int limit = heightLimit();
    int height = whole;
    if (whole > limit) {
        const int form = std::max(rows - (whole - limit), formScroller_->minimumSizeHint().height());
        formScroller_->setFixedHeight(form);
        height = whole - rows + form;
    }
    if (this->height() != height || minimumHeight() != height) setFixedHeight(height);
    // Rows laid out anew move what the form shows (a job's end lists the cards
    // again, whose new names change the rows' heights): the job's progress or
    // result, and then the control with the focus, are brought back into view.
    if (status_->isVisibleTo(this)) reveal(status_);
    QWidget* focused = window()->focusWidget();
    if (focused && formPage_->isAncestorOf(focused)) reveal(focused);
}

void ContentView::refreshUpdateButton() {
    std::optional<QString> version = updater_ ? updater_->availableVersion() : std::nullopt;
    updateButton_->setVisible(version.has_value());
    if (version) updateButton_->setVersion(*version);
    placeOverlays();
}

void ContentView::placeOverlays() {
    // The capsule's top lies 6 pt below the top of the content and its right
    // side 10 pt from the right edge, over the header.
    QSize size = updateButton_->sizeHint();
    updateButton_->setGeometry(width() - 10 - size.width(), 6, size.width(), size.height());
    updateButton_->raise();
    dropHighlight_->setGeometry(rect());
    dropHighlight_->raise();
}

void ContentView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeOverlays();
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown, the window knows its screen and, once the window manager framed it,
    // its frame: the size is fitted to them, and again on another screen.
    auto fit = [this] {
        fitWidth();
        fitHeight();
    };
    QMetaObject::invokeMethod(this, fit, Qt::QueuedConnection);
    if (appeared_) return;
    appeared_ = true;
    if (QWindow* handle = window()->windowHandle()) {
        connect(handle, &QWindow::screenChanged, this, fit);
    }
    // The volume name never starts with keyboard focus.
    QPointer<ContentView> self(this);
    mainQueue().post([self] {
        if (self && self->setup_->nameField()->hasFocus()) self->setup_->nameField()->clearFocus();
    });
    emit appeared();
}

void ContentView::setPickingFirmware(bool picking) {
    if (pickingFirmware_ == picking) return;
    pickingFirmware_ = picking;
    if (!picking) return;
    QPointer<ContentView> self(this);
    importer_(window(), [self](std::optional<std::filesystem::path> file) {
        if (!self) return;
        self->pickingFirmware_ = false;
        if (!file) return;
        if (self->settings_) self->settings_->setString(kLastFileFolder, file->parent_path().string());
        self->model_->useFirmwareFile(*file);
    });
}

QString ContentView::fileFolder() const {
    // The folder of the file chosen last while it is still there; the first
    // time, the Downloads folder, where a downloaded image usually lies.
    if (auto last = settings_ ? settings_->string(kLastFileFolder) : std::nullopt) {
        QString folder = QString::fromStdString(*last);
        if (QFileInfo(folder).isDir()) return folder;
    }
    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return QFileInfo(downloads).isDir() ? downloads : QDir::homePath();
}

void ContentView::setDropTargeted(bool targeted) {
    if (dropTargeted_ == targeted) return;
    dropTargeted_ = targeted;
    dropHighlight_->setVisible(targeted);
    placeOverlays();
}

bool ContentView::handleDrop(const QList<QUrl>& urls) {
    // The drop target takes files only: a web link dragged along with a file
    // is not one of the dropped files, so it can't stand in for the first.
    auto file = std::find_if(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
    if (file == urls.end()) return false;
    if (model_->phase().isWorking()) return false;
    // Only the first file counts. It reaches the model on a later turn of the
    // main thread; a job that starts meanwhile doesn't stop it.
    QUrl first = *file;
    std::weak_ptr<AppModel> weak = model_;
    mainQueue().post([weak, first] {
        if (auto model = weak.lock()) model->useFirmwareFile(std::filesystem::path(first.toLocalFile().toStdString()));
    });
    return true;
}

void ContentView::dragEnterEvent(QDragEnterEvent* event) {
    // While a job works a file can't be taken: the drag isn't accepted, so
    // nothing invites the drop.
    if (!carriesFile(event->mimeData()) || model_->phase().isWorking()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setDropTargeted(true);
}

void ContentView::dragMoveEvent(QDragMoveEvent* event) {
    if (carriesFile(event->mimeData()) && !model_->phase().isWorking()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
        setDropTargeted(false);
    }
}

void ContentView::dragLeaveEvent(QDragLeaveEvent*) { setDropTargeted(false); }

void ContentView::dropEvent(QDropEvent* event) {
    setDropTargeted(false);
    if (handleDrop(event->mimeData()->urls())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

} // namespace flintel
