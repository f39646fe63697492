/*
 * Paints the card and the wordmark by filling one square for each non-empty map cell, and builds
 * the header from the card and two labels. Both pixel widgets fix their size from their map when
 * constructed and later paint at that same scale. The wordmark widget and logoImage() share
 * drawLogo(), so the two pictures cannot drift apart, and a click or a key on the widget ends in
 * activate(). The header gets its own accessible element from a factory, which must be installed
 * before the header is named.
 */
#include "app/BrandViews.h"

#include "app/Brand.h"
#include "app/Links.h"
#include "app/Style.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace flintel {

// ---- PixelCard --------------------------------------------------------------

PixelCard::PixelCard(double pixel, QWidget* parent) : QWidget(parent), pixel_(pixel) {
    // Rounding up keeps a fractional scale from cutting off the last column or row: 20 by 23 cells
    // at 1.5 need 30 by 34.5, so the widget is 30 by 35.
    setFixedSize(int(std::ceil(double(Brand::cardMap()[0].size()) * pixel)),
                 int(std::ceil(double(Brand::cardMap().size()) * pixel)));
    setAttribute(Qt::WA_TranslucentBackground);
}

void PixelCard::drawCard(QPainter& painter, double p) {
    const auto& map = Brand::cardMap();
    for (size_t r = 0; r < map.size(); ++r) {
        for (size_t c = 0; c < map[r].size(); ++c) {
            char cell = map[r][c];
            if (cell == '.') continue;
            painter.fillRect(QRectF(double(c) * p, double(r) * p, p, p), Brand::cardGrey(cell));
        }
    }
    // The stripe and the initial lie on the dark label, over its cells.
    const double width = 9 * p / 5;
    // Five equal bars share the label's nine columns, so each is 1.8 cells wide and their edges
    // need not meet cell borders. At p = 2 they start at x = 16, 19.6, 23.2, 26.8 and 30.4, and
    // the last ends at 34, the label's right edge.
    for (int k = 0; k < 5; ++k) {
        painter.fillRect(QRectF(8 * p + k * width, 12 * p, width, 2 * p), Brand::palette()[size_t(k)]);
    }
    const auto& glyph = Brand::cardGlyph();
    for (size_t g = 0; g < glyph.size(); ++g) {
        for (size_t c = 0; c < glyph[g].size(); ++c) {
            if (glyph[g][c] != 'X') continue;
            // The offsets put the initial in columns 10 to 14 and rows 6 to 9, inside the label
            // and clear of the stripe, which begins at row 12.
            painter.fillRect(QRectF(double(c + 10) * p, double(g + 6) * p, p, p), Qt::white);
        }
    }
}

void PixelCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawCard(painter, pixel_);
}

// ---- QuarvoLogo ---------------------------------------------------------------

QuarvoLogo::QuarvoLogo(double pixel, QWidget* parent) : QWidget(parent), pixel_(pixel) {
    setFixedSize(int(std::ceil(double(Brand::wordmarkMap()[0].size()) * pixel)),
                 int(std::ceil(double(Brand::wordmarkMap().size()) * pixel)));
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
    setToolTip(Links::makerHost());
    setAccessibleName(QStringLiteral("Made by Quarvo"));
    // A link like any other: the keyboard reaches it too.
    setFocusPolicy(Qt::TabFocus);
}

std::vector<std::pair<QRectF, QColor>> QuarvoLogo::logoRects(double p) {
    std::vector<std::pair<QRectF, QColor>> rects;
    const auto& map = Brand::wordmarkMap();
    for (size_t r = 0; r < map.size(); ++r) {
        for (size_t c = 0; c < map[r].size(); ++c) {
            char cell = map[r][c];
            if (cell == '.') continue;
            rects.emplace_back(QRectF(double(c) * p, double(r) * p, p, p), logoColor(cell));
        }
    }
    return rects;
}

QColor QuarvoLogo::logoColor(char cell) {
    // Digits count from 1 and the palette from 0, so "3" takes palette()[2].
    if (cell >= '1' && cell <= '5') return Brand::palette()[size_t(cell - '1')];
    // The colour is asked for on each call, so a repaint uses the current one, while an image from
    // logoImage() keeps the colour it was drawn with.
    QColor color = Style::labelColor();
    color.setAlphaF(0.7f);
    return color;
}

void QuarvoLogo::drawLogo(QPainter& painter, double p) {
    for (const auto& [rect, color] : logoRects(p)) painter.fillRect(rect, color);
}

QImage QuarvoLogo::logoImage(double p) {
    const auto& map = Brand::wordmarkMap();
    // Without an application object there is no screen ratio to ask for, and one point is one
    // pixel.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QSizeF points(double(map[0].size()) * p, double(map.size()) * p);
    // The image is sized in device pixels but drawn in points: at p = 2 the 28 by 7 map covers 56
    // by 14 points, which at a ratio of 2 makes 112 by 28 pixels. The ratio must be set before the
    // painter is opened, or the drawing would fill only a corner.
    QImage image((points * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    // A new QImage holds undefined pixels, and drawLogo() leaves the empty cells untouched.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    drawLogo(painter, p);
    return image;
}

void QuarvoLogo::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawLogo(painter, pixel_);
    // Drawn last, so that the cells do not cover the frame.
    Style::drawFocusFrame(painter, this, rect());
}

void QuarvoLogo::activate() { Links::open(Links::makerHome()); }

void QuarvoLogo::mouseReleaseEvent(QMouseEvent* event) {
    // The release arrives here even when the pointer was dragged off after the press, so checking
    // the position lets the person back out of a click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) activate();
}

void QuarvoLogo::keyPressEvent(QKeyEvent* event) {
    if (Style::isActivationKey(event)) {
        activate();
        // The key stops here; handed on, it could also set off something in a parent, such as a
        // dialog's default button.
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- Header -------------------------------------------------------------------

namespace {

// The header as assistive technology reads it: one text element combining the
// product name and the tagline, with no children, so the drawn card is not read.
class HeaderAccessible : public QAccessibleWidget {
public:
    explicit HeaderAccessible(QWidget* header) : QAccessibleWidget(header, QAccessible::StaticText) {}
    // These overrides have to agree: a reader that counts children, walks them or looks one up by
    // position must find none each time.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
};

QAccessibleInterface* headerAccessible(const QString&, QObject* object) {
    // Qt asks the factory about other objects as well; a null answer leaves those to their usual
    // elements.
    if (auto* header = qobject_cast<Header*>(object)) return new HeaderAccessible(header);
    return nullptr;
}

} // namespace

Header::Header(QWidget* parent) : QWidget(parent) {
    // Before anything asks for the header's accessible element (naming it does).
    static const bool installed = [] {
        // The static's initialiser runs once, so further headers do not install the factory again.
        QAccessible::installFactory(headerAccessible);
        return true;
    }();
    (void)installed;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new PixelCard(2), 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    auto* title = Style::plainLabel(tr("Flintel"));
    Style::setScaledFont(title, 22, QFont::ExtraBold, true);
    title->setObjectName(QStringLiteral("headerTitle"));
    auto* tagline = Style::plainLabel(tr("Make SD cards handheld-ready."));
    Style::makeSecondary(tagline);
    tagline->setObjectName(QStringLiteral("headerTagline"));
    texts->addWidget(title);
    texts->addWidget(tagline);
    // The labels joined a column that belonged to no widget yet; this call gives the column and
    // its labels to the header.
    row->addLayout(texts);
    row->addStretch(1);

    // Read as one element: the title and the tagline.
    setAccessibleName(title->text() + QStringLiteral(", ") + tagline->text());
}

} // namespace flintel
