#include "app/ConfirmationAlert.h"

#include "app/Alert.h"
#include "app/BrandViews.h"
#include "app/Style.h"
#include "base/ByteCount.h"
#include "base/Text.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextBoundaryFinder>

#include <cmath>

namespace flintel {

using Style::qs;

namespace {

bool hasMountedVolume(const Card& card) { return !card.mountPoints().empty(); }

QPixmap cardIcon() {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(60, 69) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    PixelCard::drawCard(painter, 3);
    return pixmap;
}

} // namespace

ConfirmationAlert::ConfirmationAlert(std::shared_ptr<AppModel> model, QWidget* window)
    : QObject(window), model_(std::move(model)), window_(window) {}

ConfirmationAlert::~ConfirmationAlert() {
    if (box_) delete box_.data();
}

QString ConfirmationAlert::confirmationTitle(const AppModel& model) {
    if (!model.pendingJob()) return {};
    return QStringLiteral("Erase “") + qs(model.pendingJob()->card.displayName()) + QStringLiteral("”?");
}

QString ConfirmationAlert::shownTitle(const AppModel& model) {
    if (!model.pendingJob()) return {};
    // A card name too long for the alert is shortened in the middle, as the
    // card list shortens it: whole, it would widen the alert past the screen.
    QFont bold = QApplication::font();
    bold.setBold(true);
    const int room = int(std::lround(200 * Style::textScale()));
    const QString name = QFontMetrics(bold).elidedText(qs(model.pendingJob()->card.displayName()), Qt::ElideMiddle, room);
    return QStringLiteral("Erase “") + name + QStringLiteral("”?");
}

QString ConfirmationAlert::eraseTitle(AppModel::Action action) {
    switch (action) {
    case AppModel::Action::installFiles: return QStringLiteral("Erase and Install");
    case AppModel::Action::flash: return QStringLiteral("Erase and Flash");
    case AppModel::Action::format: break;
    }
    return QStringLiteral("Erase");
}

QString ConfirmationAlert::eraseButtonTitle(AppModel::Action action) {
    switch (action) {
    case AppModel::Action::installFiles: return QStringLiteral("Erase and &Install");
    case AppModel::Action::flash: return QStringLiteral("Erase and &Flash");
    case AppModel::Action::format: break;
    }
    return QStringLiteral("&Erase");
}

std::vector<std::string> ConfirmationAlert::cardLine(const Card& card) {
    std::vector<std::string> cardLine;
    cardLine.push_back(card.disk.mediaName.empty() ? card.displayName() : card.disk.mediaName);
    cardLine.push_back(formatByteCount(card.disk.size, ByteCountStyle::decimal));
    // The bus protocol is left out when it repeats the name, and also when the
    // disk tool gave none, rather than leaving an empty gap between two dots.
    if (!card.disk.busProtocol.empty() && card.disk.busProtocol != cardLine.front()) cardLine.push_back(card.disk.busProtocol);
    cardLine.push_back("/dev/" + card.disk.identifier);
    return cardLine;
}

QString ConfirmationAlert::confirmationMessage(const AppModel::PendingJob& job) {
    const Card& card = job.card;
    std::string text = "Everything on it will be erased.\n\n";
    text += join(cardLine(card), kDot) + "\n\n";

    std::string fs = job.device.filesystem == DevicePreset::Filesystem::exfat ? "exFAT" : "FAT32";
    switch (job.action) {
    case AppModel::Action::format: text += "Becomes " + job.name + ", " + fs + "."; break;
    case AppModel::Action::installFiles:
        text += "Becomes " + job.name + ", " + fs + ", with " + job.firmwareName.value_or("the firmware") + ".";
        break;
    case AppModel::Action::flash: text += "Replaced with " + job.firmwareName.value_or("the image") + "."; break;
    }
    if (job.note) text += "\n\n" + *job.note;

    bool unreadable = std::any_of(card.partitions.begin(), card.partitions.end(),
                                  [](const Partition& p) { return !p.isEFI && !p.mountPoint; });
    if (hasMountedVolume(card) && unreadable) {
        text += "\n\nThis Mac can't read part of the card, so a backup won't include it.";
    }
    return qs(text);
}

QString ConfirmationAlert::messageMarkup(const AppModel::PendingJob& job) {
    // Each paragraph of the message is one paragraph of the alert. The card line
    // breaks only between its parts: inside a part every space is a no-break
    // space and a word joiner holds each pair of characters together, so a
    // device path or a size is never split.
    auto escaped = [](const QString& text) {
        return text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    };
    auto unbreakable = [](const QString& part) {
        // A part no line could hold (a long volume name) breaks anywhere rather
        // than widen the alert past the screen.
        if (Style::breakableText(part) != part) return Style::breakableText(part).toHtmlEscaped();
        QString held;
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, part);
        int start = 0;
        for (int end = graphemes.toNextBoundary(); end != -1; end = graphemes.toNextBoundary()) {
            if (!held.isEmpty()) held += QChar(0x2060);
            held += part.mid(start, end - start);
            start = end;
        }
        return held.toHtmlEscaped().replace(QLatin1Char(' '), QChar(0x00A0));
    };
    const QString cardParagraph = qs(join(cardLine(job.card), kDot));
    QStringList paragraphs = confirmationMessage(job).split(QStringLiteral("\n\n"));
    QString markup;
    for (const QString& paragraph : paragraphs) {
        QString body;
        if (paragraph == cardParagraph) {
            QStringList parts;
            for (const std::string& part : cardLine(job.card)) parts << unbreakable(qs(part));
            body = parts.join(qs(std::string(kDot)));
        } else {
            body = escaped(Style::bounded(paragraph));
        }
        markup += QStringLiteral("<p>") + body + QStringLiteral("</p>");
    }
    return markup;
}

void ConfirmationAlert::refresh() {
    const auto& job = model_->pendingJob();
    if (job && !box_) {
        present(*job);
    } else if (job && box_) {
        Style::setAlertTitle(*box_, shownTitle(*model_));
    } else if (!job && box_ && !answering_) {
        // The model dropped the job (its card left the list): the alert goes
        // without an answer.
        QPointer<QMessageBox> box = box_;
        box_ = nullptr;
        box->done(QMessageBox::Cancel);
        box->deleteLater();
    }
}

void ConfirmationAlert::present(const AppModel::PendingJob& job) {
    auto* box = new Alert(window_);
    box_ = box;
    box->setObjectName(QStringLiteral("confirmationAlert"));
    box->setWindowTitle(QStringLiteral("Flintel"));
    box->setIconPixmap(cardIcon());
    Style::setAlertTitle(*box, shownTitle(*model_));
    box->setInformativeText(messageMarkup(job));
    // Each button answers Alt and its marked letter; both that erase answer
    // nothing else from the keyboard but Space while they have the focus.
    cancel_ = box->addButton(QStringLiteral("&Cancel"), QMessageBox::RejectRole);
    erase_ = box->addDestructiveButton(eraseButtonTitle(job.action), QMessageBox::DestructiveRole);
    backUp_ = hasMountedVolume(job.card)
                  ? box->addDestructiveButton(QStringLiteral("&Back Up, Then Erase"), QMessageBox::ActionRole)
                  : nullptr;
    box->setEscapeButton(cancel_);
    box->setDefaultButton(qobject_cast<QPushButton*>(cancel_));
    connect(box, &QMessageBox::buttonClicked, this, &ConfirmationAlert::answered);
    connect(box, &QMessageBox::finished, this, [this, box] {
        if (box_ == box) {
            box_ = nullptr;
            // Any way the alert goes away, the job no longer awaits confirmation.
            model_->answerConfirmation(ConfirmationAnswer::cancel);
        }
        box->deleteLater();
    });
    box->open();
}

void ConfirmationAlert::answered(QAbstractButton* button) {
    // The button's action runs first, while the pending job is still there.
    answering_ = true;
    if (button == erase_) {
        model_->answerConfirmation(ConfirmationAnswer::erase);
    } else if (backUp_ && button == backUp_) {
        model_->answerConfirmation(ConfirmationAnswer::backUpThenErase);
    } else {
        model_->answerConfirmation(ConfirmationAnswer::cancel);
    }
    answering_ = false;
}

} // namespace flintel
