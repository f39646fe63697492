/*
 * Builds the maker's page addresses from one base and sends each opening through a replaceable
 * function, falling back to QDesktopServices while none is set.
 */
#include "app/Links.h"

#include "platform/Hosts.h"

#include <QDesktopServices>

namespace flintel::Links {

namespace {
std::function<void(const QUrl&)>& opener() {
    static std::function<void(const QUrl&)> current;
    return current;
}

// The page functions append a path that starts with a slash, so the base must not end with one.
QString makerBase() { return QString::fromStdString(platform::makerWebBase()); }
} // namespace

void open(const QUrl& url) {
    if (opener()) {
        opener()(url);
        return;
    }
    QDesktopServices::openUrl(url);
}

void setOpener(std::function<void(const QUrl&)> replacement) { opener() = std::move(replacement); }

QUrl makerHome() { return QUrl(makerBase() + QStringLiteral("/")); }
QString makerHost() { return QString::fromStdString(platform::hostOf(platform::makerWebBase())); }
QUrl productPage() { return QUrl(makerBase() + QStringLiteral("/flintel")); }
QUrl firmwareList() { return QUrl(makerBase() + QStringLiteral("/flintel/#firmware")); }

} // namespace flintel::Links
