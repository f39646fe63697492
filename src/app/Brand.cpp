/*
 * Supplies the fixed colours and character grids from which the card and the wordmark are drawn.
 * The tables and named colours are function-local statics, built once and returned by reference,
 * so a caller may keep the reference. The views take a picture's width from row 0 of its map, so
 * the rows of a map have to stay equally long.
 */
#include "app/Brand.h"

namespace flintel::Brand {

const QColor& accent() {
    static const QColor color(231, 140, 69);
    return color;
}

const QColor& dark() {
    static const QColor color(29, 31, 33);
    return color;
}

const std::array<QColor, 5>& palette() {
    // The second stripe has the same values as accent() but is a separate copy, so a change to one
    // does not reach the other.
    static const std::array<QColor, 5> colors{QColor(213, 78, 83), QColor(231, 140, 69), QColor(231, 197, 71),
                                              QColor(185, 202, 74), QColor(122, 166, 218)};
    return colors;
}

const std::array<std::string_view, 23>& cardMap() {
    // The "K" cells form the label, columns 8 to 16 of rows 4 to 13. PixelCard::drawCard puts the
    // stripe and the initial there by fixed cell numbers, so they must move together.
    static constexpr std::array<std::string_view, 23> rows{
        "OOOOOOOOOOOOOOO.....", "OHHHHHHHHHHHHHXO....", "OHDDDDDXXXXXXXXXO...", "OHDDDDDXXXXXXXXXXO..",
        "OHDDDDDXKKKKKKKKKXO.", "OHSSSSSXKKKKKKKKKXSO", "OHSXXXSXKKKKKKKKKXSO", "OHSSSSSXKKKKKKKKKXSO",
        "OHSXXXSXKKKKKKKKKXSO", "OHSSSSSXKKKKKKKKKXSO", "OHSXXXSXKKKKKKKKKXSO", "OHSSSSSXKKKKKKKKKXSO",
        "OHSXXXSXKKKKKKKKKXSO", "OHSSSSSXKKKKKKKKKXSO", "OHSXXXSXHHHHHHHHHXSO", "OHSSSSSXXXSSSSSXXXSO",
        "OHSXXXSXXXXSSSXXXXSO", "OHSSSSSXXXXXSXXXXXSO", "OHSXXXSXXXXXXXXXXXSO", "OSSSSSSSSSSSSSSSSSSO",
        ".OHXXXXXXXXXXXXXXSO.", ".OHXXXXXXXXXXXXXXSO.", ".OOOOOOOOOOOOOOOOOO.",
    };
    return rows;
}

QColor cardGrey(char cell) {
    // "X" relies on this value. A "." would get it too, so drawCard skips empty cells first.
    double white = 0.72;
    switch (cell) {
    case 'O': white = 0.28; break;
    case 'H': white = 0.86; break;
    case 'S': white = 0.56; break;
    case 'D': white = 0.42; break;
    case 'K': white = 0.12; break;
    default: break;
    }
    return QColor::fromRgbF(float(white), float(white), float(white));
}

const std::array<std::string_view, 4>& cardGlyph() {
    // A Q with its tail at the lower right.
    static constexpr std::array<std::string_view, 4> rows{".XXX.", "X...X", "X..X.", ".XX.X"};
    return rows;
}

const std::array<std::string_view, 7>& wordmarkMap() {
    // "Quarvo": Q five cells wide, u a o four, r v three, one empty column between letters.
    static constexpr std::array<std::string_view, 7> rows{
        ".XXX........................",
        "X...X.X..X..XXX.XXX.X.X..XX.",
        "X...X.X..X.X..X.X...X.X.X..X",
        "X..X..X..X.X..X.X...X.X.X..X",
        ".XX.X..XXX..XXX.X....X...XX.",
        "............................",
        "11111.2222.3333.4444.5555555",
    };
    return rows;
}

} // namespace flintel::Brand
