#pragma once
// The About panel: the application's name and version, with credits of two
// paragraphs: a link to the list of supported firmware and the maker's wordmark
// leading to its home page.
#include <QDialog>

namespace flintel {

class AboutPanel : public QDialog {
    Q_OBJECT
public:
    explicit AboutPanel(QWidget* parent = nullptr);
    /// The first paragraph of the credits.
    static QString firmwareLinkText() { return QStringLiteral("See all supported firmware ↗"); }
};

} // namespace flintel
