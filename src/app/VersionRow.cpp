/*
 * Shows which release of the selected firmware is on offer, as one of a spinner, a version picker,
 * a single line or an error with a retry button. The constructor builds all these widgets once;
 * refresh then reads the model and shows those that fit its state. The handlers only pass the
 * user's choice or retry to the model and do not redraw, so the row changes when refresh runs
 * next. releaseLabel and releasePage supply the text and the link for the picker and the line
 * alike.
 */
#include "app/VersionRow.h"

#include "app/Style.h"
#include "base/ByteCount.h"
#include "base/Text.h"

#include <QHBoxLayout>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace flintel {

using Style::qs;

namespace {
const QString kOpenRelease = QStringLiteral("Open this release on GitHub");
}

// The children are created without a parent; adding them to the layouts hands them to this widget,
// or to errorRow_ for its label and retry_.
VersionRow::VersionRow(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), spinner_(new Spinner()), picker_(new Picker()),
      pickerLink_(new LinkLabel()), releaseLink_(new LinkLabel()), releaseText_(Style::plainLabel({}, true)),
      errorRow_(new QWidget()), retry_(new QPushButton(QStringLiteral("Retry"))) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // The leading stretch takes up the spare width, pushing whatever is visible to the end of the
    // row.
    row->addStretch(1);
    row->addWidget(spinner_);
    row->addWidget(picker_);
    row->addWidget(pickerLink_);
    row->addWidget(releaseLink_);
    row->addWidget(releaseText_);
    row->addWidget(errorRow_);

    auto* error = new QHBoxLayout(errorRow_);
    error->setContentsMargins(0, 0, 0, 0);
    error->setSpacing(8);
    auto* couldNot = Style::plainLabel(QStringLiteral("Couldn’t check"), true);
    error->addWidget(couldNot);
    error->addWidget(retry_);

    spinner_->setObjectName(QStringLiteral("releaseSpinner"));
    picker_->setObjectName(QStringLiteral("releasePicker"));
    pickerLink_->setObjectName(QStringLiteral("releasePickerLink"));
    releaseLink_->setObjectName(QStringLiteral("releaseLink"));
    releaseText_->setObjectName(QStringLiteral("releaseText"));
    errorRow_->setObjectName(QStringLiteral("releaseErrorRow"));
    retry_->setObjectName(QStringLiteral("retryButton"));
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Its ideal width, and less (shortened) where the row has less room.
    picker_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    picker_->setAccessibleName(QStringLiteral("Version"));
    pickerLink_->setToolTip(kOpenRelease);
    pickerLink_->setAccessibleName(kOpenRelease);
    releaseLink_->setToolTip(kOpenRelease);

    // activated fires for a user's choice only, so a selection made in code by refresh is not
    // written back to the model. The item's data, not its position, says whether it is the beta.
    connect(picker_, &QComboBox::activated, this, [this](int index) { model_->setUsesBeta(picker_->itemData(index).toBool()); });
    connect(retry_, &QPushButton::clicked, this, [this] { model_->checkRelease(); });
}

// Formats the date in ICU's default locale, at medium length. ICU counts time in milliseconds
// since the epoch as a double, so one day after it is 86400000. A formatter that can't be created
// or that fails gives an empty string.
QString VersionRow::abbreviatedDate(ReleaseDate date) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale::getDefault()));
    if (!format) return {};
    double millis = double(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
    icu::UnicodeString text;
    format->format(millis, text, status);
    if (U_FAILURE(status)) return {};
    std::string utf8;
    text.toUTF8String(utf8);
    return qs(utf8);
}

QString VersionRow::releaseLabel(const ReleaseAsset& release, const QString& word) {
    // A release with a publication date gives three parts, version with word, date and size; one
    // without gives two, with no gap for the date.
    QStringList parts{qs(release.versionLabel()) + QStringLiteral(" (") + word + QStringLiteral(")")};
    if (release.published) parts << abbreviatedDate(*release.published);
    parts << qs(formatByteCount(release.size, ByteCountStyle::decimal));
    return parts.join(qs(std::string(kDot)));
}

// Gives an empty URL when no firmware is selected, the firmware has no page for this tag, or
// strict parsing rejects the address. Callers test isValid before they offer a link.
QUrl VersionRow::releasePage(const ReleaseAsset& release) const {
    auto option = model_->selectedFirmware();
    if (!option) return {};
    auto page = option->firmware.releasePageURL(release.tag);
    if (!page) return {};
    QUrl url(qs(*page), QUrl::StrictMode);
    return url.isValid() ? url : QUrl();
}

void VersionRow::refresh() {
    const AppModel& model = *model_;
    enum class Shown { spinner, picker, line, error, nothing } shown = Shown::nothing;
    // The order decides: a running check hides earlier results, and a known latest release wins
    // over an error. A beta without a latest release gets no picker, so it falls through to the
    // error or to an empty row.
    if (model.isCheckingRelease()) {
        shown = Shown::spinner;
    } else if (model.latestRelease() && model.betaRelease()) {
        shown = Shown::picker;
    } else if (model.latestRelease()) {
        shown = Shown::line;
    } else if (model.releaseError()) {
        shown = Shown::error;
    }

    spinner_->setVisible(shown == Shown::spinner);
    picker_->setVisible(shown == Shown::picker);
    errorRow_->setVisible(shown == Shown::error);
    // Hidden first on every pass, then shown again only by the branch below that has something for
    // them, so a link from an earlier state can't linger.
    pickerLink_->setVisible(false);
    releaseLink_->setVisible(false);
    releaseText_->setVisible(false);

    if (shown == Shown::picker) {
        const ReleaseAsset& latest = *model.latestRelease();
        const ReleaseAsset& beta = *model.betaRelease();
        // The latest release may itself be a beta, and its row then says so instead of "stable".
        setPickerRows(picker_,
                      {{releaseLabel(latest, latest.isBeta ? QStringLiteral("beta") : QStringLiteral("stable")), false, false},
                       {releaseLabel(beta, QStringLiteral("beta")), true, false}},
                      model.usesBeta());
        // The version can't be switched while the model is working.
        picker_->setEnabled(!model.phase().isWorking());
        // The arrow opens the page of the version now chosen, so it has to be set again after each
        // switch.
        QUrl page = releasePage(model.usesBeta() ? beta : latest);
        if (page.isValid()) {
            pickerLink_->setLink(QStringLiteral("↗"), page, true);
            pickerLink_->setVisible(true);
        }
    } else if (shown == Shown::line) {
        const ReleaseAsset& latest = *model.latestRelease();
        QString text = releaseLabel(latest, latest.isBeta ? QStringLiteral("beta") : QStringLiteral("latest"));
        QUrl page = releasePage(latest);
        // Without a valid page the same text appears as a plain label, without the arrow.
        if (page.isValid()) {
            releaseLink_->setLink(text + QStringLiteral(" ↗"), page, true);
            releaseLink_->setVisible(true);
        } else {
            releaseText_->setText(Style::bounded(text));
            releaseText_->setVisible(true);
        }
    }
    // releaseError is dereferenced only in the error state, which is chosen only when it is set;
    // any other state clears the old tip.
    errorRow_->setToolTip(shown == Shown::error ? Style::bounded(qs(*model.releaseError())) : QString());
}

} // namespace flintel
