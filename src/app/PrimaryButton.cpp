#include "app/PrimaryButton.h"

#include "app/Brand.h"
#include "app/Style.h"

#include <QPainter>
#include <QPainterPath>

namespace flintel {

namespace {
constexpr int kPaddingX = 12;
constexpr int kPaddingY = 4;

// Lowers every component by `amount` of full scale: a brightness adjustment.
QColor adjustedBrightness(QColor color, double amount) {
    auto shift = [amount](float component) { return std::clamp(component + float(amount), 0.0f, 1.0f); };
    return QColor::fromRgbF(shift(color.redF()), shift(color.greenF()), shift(color.blueF()), color.alphaF());
}
} // namespace

PrimaryButton::PrimaryButton(QWidget* parent) : QPushButton(parent) {
    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    setFont(bold);
    setCursor(Qt::PointingHandCursor);
}

QSize PrimaryButton::sizeHint() const {
    QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 2 * kPaddingX, metrics.height() + 2 * kPaddingY + 4};
}

void PrimaryButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Brand::accent();
    if (isDown()) fill = adjustedBrightness(fill, -0.08);
    fill.setAlphaF(float(backgroundOpacity()));
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(shape, fill);
    QColor label = Brand::dark();
    label.setAlphaF(float(labelOpacity()));
    painter.setPen(label);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
    // The keyboard focus reads as on every other button, in the highlight
    // colour: a ring of the accent's own colour could not be seen on it.
    Style::drawFocusRing(painter, this, QRectF(rect()), 6, {Brand::accent()});
}

} // namespace flintel
