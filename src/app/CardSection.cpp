/*
 * Shows the model's cards in a picker and sums up the selected one in a footer line. Data flows in
 * through refresh(), which builds the rows and the footer anew from the model, while a user's
 * choice goes back to it as a card id. The section doesn't subscribe to the model itself: its
 * owner has to call refresh(), the first time included, as the constructor leaves the picker
 * unfilled.
 */
#include "app/CardSection.h"

#include "app/Style.h"
#include "base/ByteCount.h"
#include "base/Text.h"

#include <algorithm>

namespace flintel {

using Style::qs;

// An unset id and one that matches no listed card both give nothing. The card is returned by copy,
// so it stays usable after the model's list changes.
std::optional<Card> selectedListedCard(const AppModel& model) {
    if (!model.selectedCardID()) return std::nullopt;
    for (const Card& card : model.cards()) {
        if (card.id() == *model.selectedCardID()) return card;
    }
    return std::nullopt;
}

CardSection::CardSection(std::shared_ptr<AppModel> model, QWidget* parent)
    : FormSection(parent), model_(std::move(model)), picker_(new Picker()), footer_(Style::plainLabel()) {
    picker_->setObjectName(QStringLiteral("cardPicker"));
    form()->addRow(QStringLiteral("Card"), picker_);
    footer_->setObjectName(QStringLiteral("cardFooter"));
    footer_->setWordWrap(true);
    Style::makeSecondary(footer_);
    footer()->addWidget(footer_);

    // This signal comes only from a user's choice, not from setCurrentIndex, so refresh() doesn't
    // write a selection back to the model through it. A row without data clears the selection.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        QVariant value = picker_->itemData(index);
        model_->setSelectedCardID(value.isValid() ? std::optional(value.toString().toStdString()) : std::nullopt);
    });
}

QString CardSection::rowText(const Card& card) {
    return qs(card.displayName() + " (" + formatByteCount(card.disk.size, ByteCountStyle::decimal) + ")");
}

QString CardSection::footerText(const AppModel& model) {
    if (model.listError() && model.cards().empty()) return qs(*model.listError());
    auto card = selectedListedCard(model);
    if (!card) return QStringLiteral("Insert an SD card.");

    std::vector<std::string> parts;
    if (auto detected = model.detectedFirmware()) parts.push_back(detected->first.name);
    parts.push_back(card->disk.busProtocol);
    parts.push_back(card->partitionSummary());
    PartitionScheme scheme = partitionScheme(card->disk.content);
    switch (scheme.kind) {
    case PartitionScheme::Kind::mbr: parts.push_back("MBR"); break;
    case PartitionScheme::Kind::gpt: parts.push_back("GPT"); break;
    case PartitionScheme::Kind::apm: parts.push_back("APM"); break;
    case PartitionScheme::Kind::none: parts.push_back("No partition map"); break;
    case PartitionScheme::Kind::other: parts.push_back(scheme.otherText); break;
    }
    parts.push_back(card->disk.identifier);
    if (!card->disk.isWritable) parts.push_back("Locked");
    // A part the disk tool left blank is left out rather than shown as a gap.
    std::erase_if(parts, [](const std::string& part) { return part.empty(); });
    return qs(join(parts, kDot));
}

void CardSection::refresh() {
    const AppModel& model = *model_;
    std::vector<PickerRow> rows;
    if (model.cards().empty()) {
        rows.push_back({model.hasLoaded() ? QStringLiteral("No Card Inserted") : QStringLiteral("Looking for Cards…"),
                        QVariant(), false});
    } else {
        // Two cards that read the same (two readers of one make and size) are
        // told apart by their disk identifiers: the chosen one is erased.
        std::vector<QString> texts;
        for (const Card& card : model.cards()) texts.push_back(rowText(card));
        // A long name is shortened in its middle; the size and the identifier
        // always show.
        for (size_t i = 0; i < texts.size(); ++i) {
            const Card& card = model.cards()[i];
            QString text = texts[i];
            // The count runs over the plain texts, not the extended ones, so each of two "SDCARD
            // (31.91 GB)" rows gets its identifier.
            if (std::count(texts.begin(), texts.end(), texts[i]) > 1) text += qs(std::string(kDot) + card.disk.identifier);
            // The last value is the length of what follows the name: "SDCARD (31.91 GB)" has 17
            // characters and the name 6, so the last 11 are kept whole.
            rows.push_back({text, qs(card.id()), false, int(text.size() - qs(card.displayName()).size())});
        }
    }
    QVariant selected = model.selectedCardID() ? QVariant(qs(*model.selectedCardID())) : QVariant();
    if (model.cards().empty()) {
        setPickerRows(picker_, rows, QVariant());
        // The placeholder has no id to be selected by, so it is made current by its index.
        picker_->setCurrentIndex(0);
    } else {
        setPickerRows(picker_, rows, selected);
    }
    // While a job works, the selection can't be changed from this picker.
    picker_->setEnabled(!model.cards().empty() && !model.phase().isWorking());
    Style::setWrappingText(footer_, footerText(model));
}

} // namespace flintel
