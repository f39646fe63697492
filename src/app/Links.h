#pragma once
// Opening web pages in the user's browser, and the maker's addresses the window
// links to. Tests replace the opener so that no browser starts.
#include <QString>
#include <QUrl>

#include <functional>

namespace flintel::Links {

/// Opens `url` in the user's browser (or the replacement opener).
void open(const QUrl& url);
/// Replaces the opener; an empty function restores the browser.
void setOpener(std::function<void(const QUrl&)> opener);

/// The maker's home page: the root of its web host.
QUrl makerHome();
/// The maker's web host name, such as quarvo.com.
QString makerHost();
/// The product page on the maker's web host, "/flintel".
QUrl productPage();
/// The product page's firmware list, "/flintel/#firmware".
QUrl firmwareList();

} // namespace flintel::Links
