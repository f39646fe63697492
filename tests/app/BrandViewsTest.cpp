// The drawn identity: sizes, what covers what on the card, and the wordmark's
// letters following the appearance while its stripe keeps its colours.
#include "support/AppFixture.h"

#include "app/Brand.h"
#include "app/BrandViews.h"

#include <QAccessible>
#include <QPainter>

namespace flintel::test {
namespace FLINTEL_TEST_FILE {

TEST(BrandViews, DrawingsTakeTheirCellSize) {
    EXPECT_EQ(PixelCard(2).size(), QSize(40, 46));
    EXPECT_EQ(QuarvoLogo(2).size(), QSize(56, 14));
    QImage image = QuarvoLogo::logoImage(2);
    EXPECT_EQ(image.deviceIndependentSize().toSize(), QSize(56, 14));
    for (const auto& row : Brand::wordmarkMap()) EXPECT_EQ(row.size(), 28u);
    for (const auto& row : Brand::cardMap()) EXPECT_EQ(row.size(), 20u);
}

TEST(BrandViews, StripeAndInitialCoverTheCardsLabel) {
    QImage card(20, 23, QImage::Format_ARGB32);
    card.fill(Qt::transparent);
    {
        QPainter painter(&card);
        PixelCard::drawCard(painter, 1);
    }
    const auto& palette = Brand::palette();
    struct Cell {
        int x, y;
        QColor color;
    };
    const std::vector<Cell> cells{
        {0, 0, Brand::cardGrey('O')},   // the outline
        {1, 1, Brand::cardGrey('H')},   // a highlight
        {9, 5, Brand::cardGrey('K')},   // the dark label
        {8, 12, palette[0]},            // the stripe, over label cells
        {12, 13, palette[2]},
        {16, 13, palette[4]},
        {11, 6, QColor(Qt::white)},     // the initial, over label cells
        {10, 6, Brand::cardGrey('K')},  // beside it the label shows
        {19, 0, QColor(Qt::transparent)},
    };
    for (const Cell& cell : cells) {
        EXPECT_EQ(card.pixelColor(cell.x, cell.y).rgba(), cell.color.rgba()) << cell.x << "," << cell.y;
    }
}

TEST(BrandViews, WordmarkLettersFollowTheAppearance) {
    const QPalette original = QApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
    QApplication::setPalette(dark);
    QColor letter = QuarvoLogo::logoColor('X');
    QApplication::setPalette(original);
    EXPECT_EQ(letter.rgb(), QColor(240, 240, 240).rgb());
    EXPECT_NEAR(letter.alphaF(), 0.7, 0.001);
    for (char digit : {'1', '2', '3', '4', '5'}) EXPECT_EQ(QuarvoLogo::logoColor(digit), Brand::palette()[size_t(digit - '1')]);

    // Every filled cell once, row by row: the stripe's 24 cells come last.
    auto rects = QuarvoLogo::logoRects(2);
    ASSERT_GE(rects.size(), 24u);
    EXPECT_EQ(rects.back().first, QRectF(54, 12, 2, 2));
    EXPECT_EQ(rects.back().second, Brand::palette()[4]);
    EXPECT_EQ(std::count_if(rects.begin(), rects.end(), [](const auto& r) { return r.first.top() == 12; }), 24);
}

TEST(BrandViews, WordmarkReadsOnTheWindowInEitherPalette) {
    DesktopLook look;
    for (bool dark : {false, true}) {
        look.setPalette(dark ? darkPalette() : look.original());
        QImage sheet = brandSheet();
        // The wordmark follows the card and a 16-point gap; its first letter's
        // left stroke fills the cell of row 1, column 0.
        const QColor ground = sheet.pixelColor(sheet.width() - 1, sheet.height() - 1);
        const QColor letter = sheet.pixelColor(20 * 8 + 16 + 4, 8 + 4);
        EXPECT_EQ(ground, QApplication::palette().color(QPalette::Window)) << (dark ? "dark" : "light");
        EXPECT_GE(std::abs(letter.lightness() - ground.lightness()), 100) << (dark ? "dark" : "light");
    }
}

TEST(BrandViews, HeaderReadsAsOneElement) {
    Header header;
    EXPECT_EQ(header.accessibleName(), "Flintel, Make SD cards handheld-ready.");
    // Assistive technology finds one text and nothing inside it: not the card.
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&header);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->text(QAccessible::Name), "Flintel, Make SD cards handheld-ready.");
    EXPECT_EQ(element->childCount(), 0);
    EXPECT_EQ(element->role(), QAccessible::StaticText);
    auto* title = header.findChild<QLabel*>("headerTitle");
    ASSERT_NE(title, nullptr);
    // 22 points against a 13-point body, from the desktop's own text size.
    EXPECT_DOUBLE_EQ(title->font().pointSizeF(), QApplication::font().pointSizeF() * 22 / 13);
    EXPECT_EQ(title->text(), "Flintel");
}

} // namespace FLINTEL_TEST_FILE
} // namespace flintel::test
