/*
 * Shows a running job's progress or the outcome of a finished one, and hides itself when there is
 * neither. Both views are built once in the constructor, and refresh() shows the one that fits the
 * model's phase and fills it in. refreshProgress() is the lighter path for repeated updates within
 * one job; it relies on an earlier refresh() for the title and the Stop button. The buttons call
 * back into the shared AppModel and change nothing here themselves.
 */
#include "app/StatusSection.h"

#include "app/Brand.h"
#include "app/Style.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>

namespace flintel {

using Style::qs;

// The widgets start without a parent and get one when the layouts below take them in, which also
// settles who deletes them.
StatusSection::StatusSection(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), progressRow_(new QWidget()), progressTitle_(Style::plainLabel()),
      progressBar_(new QProgressBar()), progressMessage_(new ElidedLabel()),
      stop_(new QPushButton(QStringLiteral("Stop"))), resultRow_(new QWidget()), symbol_(new StatusSymbol()),
      resultTitle_(Style::plainLabel()), resultDetail_(Style::plainLabel()), resultButton_(new QPushButton()) {
    setObjectName(QStringLiteral("statusSection"));
    progressTitle_->setObjectName(QStringLiteral("progressTitle"));
    progressBar_->setObjectName(QStringLiteral("progressBar"));
    progressMessage_->setObjectName(QStringLiteral("progressMessage"));
    stop_->setObjectName(QStringLiteral("stopButton"));
    resultTitle_->setObjectName(QStringLiteral("resultTitle"));
    resultDetail_->setObjectName(QStringLiteral("resultDetail"));
    resultButton_->setObjectName(QStringLiteral("resultButton"));
    symbol_->setObjectName(QStringLiteral("resultSymbol"));

    // Progress: the title over the bar, the step's message under it, Stop beside.
    auto* progress = new QHBoxLayout(progressRow_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(12);
    auto* bar = new QVBoxLayout();
    bar->setSpacing(3);
    progressTitle_->setWordWrap(true);
    // Progress arrives as a fraction from 0 to 1. A thousand steps let the bar move by a tenth of
    // a percent, and refreshProgress() multiplies by the same 1000.
    progressBar_->setRange(0, 1000);
    progressBar_->setTextVisible(false);
    progressBar_->setFixedHeight(8);
    QPalette tint = progressBar_->palette();
    tint.setColor(QPalette::Highlight, Brand::accent());
    progressBar_->setPalette(tint);
    // One line, so that a new message never changes the section's height.
    progressMessage_->setAlignment(Qt::AlignLeft);
    Style::setScaledFont(progressMessage_, 12);
    Style::setTextColor(progressMessage_, Style::TextColor::secondary);
    bar->addWidget(progressTitle_);
    bar->addWidget(progressBar_);
    bar->addWidget(progressMessage_);
    progress->addLayout(bar, 1);
    progress->addWidget(stop_, 0, Qt::AlignVCenter);

    // Result: the symbol, the title over its selectable detail, then the button.
    auto* result = new QHBoxLayout(resultRow_);
    result->setContentsMargins(0, 0, 0, 0);
    result->setSpacing(8);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    resultTitle_->setWordWrap(true);
    resultDetail_->setWordWrap(true);
    Style::makeSecondary(resultDetail_);
    resultDetail_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    resultDetail_->setCursor(Qt::IBeamCursor);
    texts->addWidget(resultTitle_);
    texts->addWidget(resultDetail_);
    result->addWidget(symbol_, 0, Qt::AlignTop);
    result->addLayout(texts, 1);
    result->addWidget(resultButton_, 0, Qt::AlignTop);

    // One section without header or footer; its rows wrap to their full height.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* box = new SectionBox();
    outer->addWidget(box);
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(12, 10, 12, 10);
    rows->addWidget(progressRow_);
    rows->addWidget(resultRow_);

    // The job may have ended between the last refresh and the click, so the model is asked again
    // before stopping.
    connect(stop_, &QPushButton::clicked, this, [this] {
        if (model_->jobTask()) model_->stop();
    });
    // One button serves two actions. It tests resultCard(), as refresh() does for the label, so
    // "Eject" ejects and "Clear" clears; keep the two tests alike.
    connect(resultButton_, &QPushButton::clicked, this, [this] {
        if (model_->resultCard()) {
            model_->ejectResult();
        } else {
            model_->clearResult();
        }
    });
}

void StatusSection::refreshProgress() {
    const AppModel::Phase& phase = model_->phase();
    // NaN and infinity become 0, since clamp would let NaN through and rounding it has no defined
    // result. Finite values are held to the range: 1.2 gives 1.0, and 0.4567 ends up as 457 on the
    // bar.
    double fraction = std::isfinite(phase.progress().fraction) ? std::clamp(phase.progress().fraction, 0.0, 1.0) : 0.0;
    progressBar_->setValue(int(std::lround(fraction * 1000)));
    progressMessage_->setText(qs(phase.progress().message));
    // A screen reader hears the bar as the job it follows, and where it stands.
    progressBar_->setAccessibleName(Style::bounded(qs(phase.title())));
    progressBar_->setAccessibleDescription(Style::bounded(qs(phase.progress().message)));
}

// Call this whenever the phase changes kind, since refreshProgress() doesn't switch between the
// rows.
void StatusSection::refresh() {
    const AppModel& model = *model_;
    const AppModel::Phase& phase = model.phase();
    using Case = AppModel::Phase::Case;
    setVisible(phase.kind() != Case::idle);
    progressRow_->setVisible(phase.kind() == Case::working);
    resultRow_->setVisible(phase.kind() == Case::succeeded || phase.kind() == Case::failed);

    if (phase.kind() == Case::working) {
        Style::setWrappingText(progressTitle_, qs(phase.title()));
        refreshProgress();
        // Whether the job can be stopped is read here and not in refreshProgress(), so a change in
        // it needs a full refresh().
        stop_->setVisible(model.canStop());
        // "Stop" and "Clear" name no job: the description tells which.
        stop_->setAccessibleDescription(Style::bounded(qs(phase.title())));
    } else if (phase.kind() != Case::idle) {
        symbol_->setKind(phase.kind() == Case::succeeded ? StatusSymbol::Kind::success : StatusSymbol::Kind::failure);
        Style::setWrappingText(resultTitle_, qs(phase.title()));
        Style::setWrappingText(resultDetail_, qs(phase.detail()));
        // An empty detail is hidden so that it leaves no blank line under the title.
        resultDetail_->setVisible(!phase.detail().empty());
        resultButton_->setText(model.resultCard() ? QStringLiteral("Eject") : QStringLiteral("Clear"));
        resultButton_->setAccessibleDescription(Style::bounded(qs(phase.title())));
    }
}

} // namespace flintel
