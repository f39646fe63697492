#pragma once
// The application's own pixel-art identity: its fixed colours and the character
// maps its pictures are drawn from, one character per square cell.
#include <QColor>

#include <array>
#include <string_view>

namespace flintel::Brand {

/// #E78C45: the primary button, highlights and progress.
const QColor& accent();
/// #1D1F21: the label on the primary button.
const QColor& dark();
/// The five stripe colours of the card and the wordmark, in order.
const std::array<QColor, 5>& palette();

/// The SD card: 23 rows of 20 cells, row 0 at the top. "." is empty; the other
/// characters are greys (see cardGrey).
const std::array<std::string_view, 23>& cardMap();
/// The grey of a card-map character: "O" 0.28, "H" 0.86, "S" 0.56, "D" 0.42,
/// "K" 0.12, anything else 0.72 (white level).
QColor cardGrey(char cell);
/// The maker's initial on the card's label: 4 rows of 5 cells, "X" white.
const std::array<std::string_view, 4>& cardGlyph();
/// The maker's wordmark: 7 rows of 28 cells; rows 0 to 4 the name, row 5 empty,
/// row 6 the stripe whose digits name palette colours.
const std::array<std::string_view, 7>& wordmarkMap();

} // namespace flintel::Brand
