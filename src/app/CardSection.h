#pragma once
// The first section of the window: the card picker and, under it, one line
// about the selected card (or why there is none).
#include "app/Controls.h"
#include "model/AppModel.h"

#include <memory>

namespace flintel {

class CardSection : public FormSection {
    Q_OBJECT
public:
    explicit CardSection(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    /// Shows the model's current state.
    void refresh();

    /// A card's row in the picker: its name and its size, "SDCARD (31.91 GB)".
    static QString rowText(const Card& card);
    /// The footer line: the listing error while no card is listed, "Insert an SD
    /// card." without a selected card, else what is known of the selected card.
    static QString footerText(const AppModel& model);

    QComboBox* picker() const { return picker_; }

private:
    std::shared_ptr<AppModel> model_;
    QComboBox* picker_;
    QLabel* footer_;
};

/// The card of `model.cards()` whose id is the selected one; none without a match.
std::optional<Card> selectedListedCard(const AppModel& model);

} // namespace flintel
