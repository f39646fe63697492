#pragma once
// The bar under the form: the maker's wordmark, "Clean", "Eject" and the
// primary button, whose title names the job the current choices make.
#include "app/PrimaryButton.h"
#include "model/AppModel.h"

#include <QWidget>

#include <memory>

namespace flintel {

class ActionBar : public QWidget {
    Q_OBJECT
public:
    explicit ActionBar(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    /// Shows the model's current state.
    void refresh();

    /// The primary button (the window's default button).
    PrimaryButton* primaryButton() const { return primary_; }

    /// "Format…", "Format & Install…" or "Flash…".
    static QString buttonTitle(AppModel::Action action);
    /// The primary button's help text for `action`.
    static QString buttonHelp(AppModel::Action action);

private:
    std::shared_ptr<AppModel> model_;
    QPushButton* clean_;
    QPushButton* eject_;
    PrimaryButton* primary_;
};

} // namespace flintel
