#pragma once
// The "Version" row of the setup section: the state of the release lookup of
// the chosen firmware. A spinner while it runs; the release the next job will
// download, with a link to its page; a choice between the stable release and a
// newer beta; or "Couldn’t check" with "Retry".
#include "app/Controls.h"
#include "model/AppModel.h"

#include <QPushButton>

#include <memory>

namespace flintel {

class VersionRow : public QWidget {
    Q_OBJECT
public:
    explicit VersionRow(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    /// Shows the model's current state.
    void refresh();

    /// "<version> (<word>)", the publication date (abbreviated, the user's
    /// locale) when known and the size, joined by " · ".
    static QString releaseLabel(const ReleaseAsset& release, const QString& word);
    /// A date as the abbreviated date style of the user's locale shows it.
    static QString abbreviatedDate(ReleaseDate date);

private:
    QUrl releasePage(const ReleaseAsset& release) const;

    std::shared_ptr<AppModel> model_;
    Spinner* spinner_;
    QComboBox* picker_;
    LinkLabel* pickerLink_;
    LinkLabel* releaseLink_;
    QLabel* releaseText_;
    QWidget* errorRow_;
    QPushButton* retry_;
};

} // namespace flintel
