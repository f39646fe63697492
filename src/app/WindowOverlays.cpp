/*
 * Paints two widgets by hand with QPainter, taking the accent colour from Brand and the button's
 * other colours from its palette. The button's size hint and its painting rely on the same
 * constants, font and text, so a layout change in one must be matched in the other.
 */
#include "app/WindowOverlays.h"

#include "app/Brand.h"
#include "app/Style.h"

#include <QPainter>
#include <QPainterPath>

namespace flintel {

namespace {
constexpr int kDot = 7;
constexpr int kSpacing = 5;
constexpr int kPaddingX = 9;
constexpr int kPaddingY = 3;
} // namespace

UpdateButton::UpdateButton(QWidget* parent) : QPushButton(QStringLiteral("Update Available"), parent) {
    Style::setScaledFont(this, 11);
    setCursor(Qt::PointingHandCursor);
}

void UpdateButton::setVersion(const QString& version) {
    setToolTip(QStringLiteral("Flintel ") + version + QStringLiteral(" is available."));
}

// The fixed part of the width is 9 + 7 + 5 + 9 = 30; painting starts the text at 21, which leaves
// 9 free on its right.
QSize UpdateButton::sizeHint() const {
    QFontMetrics metrics(font());
    return {2 * kPaddingX + kDot + kSpacing + metrics.horizontalAdvance(text()), metrics.height() + 2 * kPaddingY};
}

void UpdateButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen is centred on its path, so the half-unit inset keeps the outline of width 1 inside the
    // widget.
    QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = palette().color(QPalette::Button);
    if (isDown()) fill = fill.darker(110);
    QColor edge = palette().color(QPalette::Mid);
    painter.setPen(QPen(edge, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);

    const double dotX = kPaddingX;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Brand::accent());
    painter.drawEllipse(QRectF(dotX, (height() - kDot) / 2.0, kDot, kDot));
    painter.setPen(palette().color(QPalette::ButtonText));
    painter.setFont(font());
    painter.drawText(QRectF(dotX + kDot + kSpacing, 0, width() - dotX - kDot - kSpacing, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text());
    Style::drawFocusRing(painter, this, capsule, capsule.height() / 2, {fill, edge});
}

DropHighlight::DropHighlight(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(QStringLiteral("dropHighlight"));
}

void DropHighlight::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 3 pt line drawn along the inside of a frame inset 4 pt from the edges.
    constexpr double inset = 4, line = 3;
    // Half the pen lies on each side of the path: at 5.5 from the edge, the stroke covers 4 to 7.
    QRectF frame = QRectF(rect()).adjusted(inset + line / 2, inset + line / 2, -inset - line / 2, -inset - line / 2);
    painter.setPen(QPen(Brand::accent(), line));
    painter.setBrush(Qt::NoBrush);
    // A path radius of 6.5 gives the stroke's outer edge a radius of 8.
    painter.drawRoundedRect(frame, 8 - line / 2, 8 - line / 2);
}

} // namespace flintel
