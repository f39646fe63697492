/*
 * Asks a feed whether a newer version exists and leads the user to its download page. startUpdater
 * and checkForUpdates both go through runCheck, which does the request and the parsing in a Task
 * and posts the outcome to the main queue, where checkEnded picks between a prompt, a notice, a
 * reminder kept in pending_, and silence. canCheck_ is the gate: it closes when a check or a
 * prompt begins and opens again when that ends. showUpdate and endSession bracket what the
 * delegate hears about an update shown here.
 */
#include "app/UpdateController.h"

#include "app/Alert.h"
#include "app/Links.h"
#include "base/Error.h"
#include "base/MainQueue.h"
#include "platform/Http.h"
#include "releases/ReleaseVersion.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>

#include <cstdlib>

namespace flintel {

namespace {

// Without a link there is nothing to download, so a lone OK button stands in for the pair and the
// result is false. Escape counts as declining.
bool defaultPrompt(QWidget* parent, const UpdateItem& item, const QString& currentVersion) {
    Alert box(parent);
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("Software Update"));
    box.setTextFormat(Qt::PlainText);
    box.setText(QStringLiteral("A new version of Flintel is available."));
    box.setInformativeText(QStringLiteral("Flintel %1 is available; you have %2.").arg(item.displayVersion, currentVersion));
    QPushButton* download = nullptr;
    if (!item.link.isEmpty()) download = box.addButton(QStringLiteral("Download…"), QMessageBox::AcceptRole);
    QPushButton* later = box.addButton(download ? QStringLiteral("Not Now") : QStringLiteral("OK"), QMessageBox::RejectRole);
    box.setEscapeButton(later);
    box.setDefaultButton(download ? download : later);
    box.exec();
    return download && box.clickedButton() == download;
}

void defaultNotice(QWidget* parent, const QString& title, const QString& text) {
    Alert box(parent);
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("Software Update"));
    box.setTextFormat(Qt::PlainText);
    box.setText(title);
    box.setInformativeText(text);
    box.exec();
}

// Only web pages served over https are opened from the feed: a plain http page
// could be swapped on the way for a download of anything. Any other address is
// dropped and the update is offered without a link.
QString webLink(const QString& text) {
    // The empty result makes defaultPrompt leave out its download button.
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) return {};
    return url.toString();
}

} // namespace

UpdateController::UpdateController(UpdateDelegate* delegate, std::optional<std::string> feed, QString currentVersion,
                                   QObject* parent)
    : QObject(parent), delegate_(delegate), feed_(std::move(feed)), currentVersion_(std::move(currentVersion)),
      prompt_(defaultPrompt), notice_(defaultNotice) {}

// A result already posted to the main queue finds its QPointer null and is dropped.
UpdateController::~UpdateController() { check_.cancel(); }

std::optional<std::string> UpdateController::feedSetting() {
    const char* value = std::getenv("FLINTEL_UPDATE_FEED");
    // An unset variable and an empty one both mean that there is no feed.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

void UpdateController::startUpdater() {
    if (started_) return;
    started_ = true;
    if (!feed_) return; // no feed: the updater stays idle and offline
    runCheck(Origin::scheduled);
}

void UpdateController::setCanCheck(bool value) {
    if (canCheck_ == value) return;
    canCheck_ = value;
    emit canCheckForUpdatesChanged();
}

void UpdateController::checkForUpdates() {
    // canCheck_ starts false and first turns true when a check has ended, so without a feed this
    // always returns here and runCheck never dereferences an absent feed_.
    if (!canCheck_) return;
    if (pending_) {
        // Copied because endSession resets pending_, while showUpdate works on a reference.
        UpdateItem item = *pending_;
        showUpdate(item);
        return;
    }
    runCheck(Origin::user);
}

void UpdateController::runCheck(Origin origin) {
    setCanCheck(false);
    QPointer<UpdateController> self(this);
    try {
        // The task gets its own copies of the feed and version, so it reads no member of the
        // controller off the main thread.
        check_ = Task::run([self, origin, feed = *feed_, current = currentVersion_.toStdString()](std::stop_token stop) {
            std::optional<UpdateItem> item;
            QString error;
            try {
                platform::HttpRequest request;
                request.url = feed;
                request.headers = {{"User-Agent", "Flintel"}};
                request.timeout = std::chrono::seconds(15);
                request.maxBodyBytes = 64 * 1024;
                platform::HttpResponse response = platform::httpGet(request, stop);
                QJsonObject document = QJsonDocument::fromJson(QByteArray::fromStdString(response.body)).object();
                QString version = document.value(QStringLiteral("version")).toString();
                auto number = FirmwareDownloader::versionNumber(version.toStdString());
                // The status is tested before the content: a 404 with an HTML body is reported as
                // status 404, not as an unreadable feed. A version that is not newer leaves both
                // item and error empty, which checkEnded takes as up to date.
                if (response.status != 200) {
                    error = QStringLiteral("The update feed answered with status %1.").arg(response.status);
                } else if (response.bodyTooLarge || !number) {
                    error = QStringLiteral("The update feed can’t be read.");
                } else if (isNewerVersion(*number, current)) {
                    item = UpdateItem{version, webLink(document.value(QStringLiteral("url")).toString())};
                }
            } catch (const CancellationError&) {
                // A cancelled check posts nothing, so no checkEnded follows it.
                return;
            } catch (...) {
                error = QString::fromStdString(describe(std::current_exception()));
            }
            // self is tested only when the main queue runs this, as the controller may be gone by
            // then.
            mainQueue().post([self, origin, item, error] {
                if (self) self->checkEnded(origin, item, error);
            });
        });
    } catch (const Error& refused) {
        // No thread for the check (a limit on processes): told like a check that failed.
        checkEnded(origin, std::nullopt, QString::fromStdString(refused.message()));
    }
}

void UpdateController::checkEnded(Origin origin, std::optional<UpdateItem> item, QString error) {
    if (origin == Origin::scheduled) {
        // A scheduled check says nothing unless it found an update.
        if (item && delegate_ && delegate_->allowsGentleReminders() && !delegate_->leavesScheduledUpdatesToApp()) {
            // Kept for the next checkForUpdates, which shows it without asking the feed again; the
            // gate has to open for that call to get through.
            pending_ = item;
            delegate_->noteUpdateFound(false, *item);
            setCanCheck(true);
        } else if (item) {
            showUpdate(*item);
        } else {
            setCanCheck(true);
        }
        return;
    }
    if (item) {
        showUpdate(*item);
        return;
    }
    setCanCheck(true);
    if (!error.isEmpty()) {
        notice_(window_, QStringLiteral("Flintel couldn’t check for updates."), error);
    } else {
        notice_(window_, QStringLiteral("You’re up to date."),
                QStringLiteral("Flintel %1 is the newest version available.").arg(currentVersion_));
    }
}

void UpdateController::showUpdate(const UpdateItem& item) {
    // Closes the gate for an item from pending_, which arrives with it open: the default prompt
    // runs its own event loop, in which another check could otherwise begin.
    setCanCheck(false);
    if (delegate_) delegate_->noteUpdateFound(true, item);
    // The link is tested again because a prompt set through setPrompt may return true for an item
    // without one.
    if (prompt_(window_, item, currentVersion_) && !item.link.isEmpty()) Links::open(QUrl(item.link));
    endSession();
}

void UpdateController::endSession() {
    // Declining clears the item too, so the next request by the user reads the feed afresh.
    pending_.reset();
    if (delegate_) delegate_->noteSessionEnded();
    setCanCheck(true);
}

} // namespace flintel
