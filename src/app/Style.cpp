#include "app/Style.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QStyleFactory>

namespace flintel::Style {

void applyAppearance(QApplication& app) {
    QApplication::setApplicationName(QStringLiteral("Flintel"));
    QApplication::setApplicationVersion(QStringLiteral(FLINTEL_VERSION));
    // One style on every platform this build runs on, so the window and its
    // screenshots look alike everywhere.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
    QFont font = app.font();
    font.setPixelSize(13);
    app.setFont(font);
}

QFont calloutFont() {
    QFont font = QApplication::font();
    font.setPixelSize(12);
    return font;
}

QColor labelColor() { return QApplication::palette().color(QPalette::WindowText); }

QColor secondaryText() {
    QColor color = labelColor();
    color.setAlphaF(0.55f);
    return color;
}

QColor green() { return QColor(52, 199, 89); }
QColor orange() { return QColor(255, 149, 0); }

QLabel* plainLabel(const QString& text, bool secondary, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (secondary) makeSecondary(label, false);
    return label;
}

void makeSecondary(QLabel* label, bool callout) {
    if (callout) label->setFont(calloutFont());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondaryText());
    label->setPalette(palette);
}

} // namespace flintel::Style
