#include "app/Style.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QStyleFactory>

namespace flintel::Style {

namespace {

const char* const kTextColor = "flintelTextColor";
const char* const kFontPoints = "flintelFontPoints";
const char* const kFontWeight = "flintelFontWeight";
const char* const kFontMonospace = "flintelFontMonospace";
const char* const kFieldFrame = "flintelFieldFrame";

// The body size the window's sizes are given against.
constexpr double kBodyPoints = 13;

QColor colorFor(TextColor color) {
    switch (color) {
    case TextColor::secondary: return secondaryText();
    case TextColor::link: return QApplication::palette().color(QPalette::Link);
    case TextColor::red: return red();
    case TextColor::label: break;
    }
    return labelColor();
}

void applyTextColor(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colorFor(TextColor(widget->property(kTextColor).toInt())));
    widget->setPalette(palette);
}

void applyFieldFrame(QWidget* field) {
    const QPalette app = QApplication::palette();
    const QColor base = app.color(QPalette::Base);
    QPalette palette = field->palette();
    palette.setColor(QPalette::Window, base.lightness() < 128 ? base.lighter(300) : app.color(QPalette::Window));
    field->setPalette(palette);
}

void applyFont(QWidget* widget) {
    QFont font = scaledFont(widget->property(kFontPoints).toDouble());
    font.setWeight(QFont::Weight(widget->property(kFontWeight).toInt()));
    if (widget->property(kFontMonospace).toBool()) {
        font.setFamilies({QStringLiteral("monospace")});
        font.setStyleHint(QFont::Monospace);
    }
    widget->setFont(font);
}

// Colours and fonts given here are explicit, so Qt keeps them when the desktop
// changes; they are made again from the new palette or font instead, as soon
// as the application hears of the change.
class AppearanceFollower : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (object != QCoreApplication::instance()) return false;
        const bool palette = event->type() == QEvent::ApplicationPaletteChange;
        const bool font = event->type() == QEvent::ApplicationFontChange;
        if (!palette && !font) return false;
        for (QWidget* widget : QApplication::allWidgets()) {
            if (palette && widget->property(kTextColor).isValid()) applyTextColor(widget);
            if (palette && widget->property(kFieldFrame).isValid()) applyFieldFrame(widget);
            if (font && widget->property(kFontPoints).isValid()) applyFont(widget);
        }
        return false;
    }
};

} // namespace

void applyAppearance(QApplication& app) {
    QApplication::setApplicationName(QStringLiteral("Flintel"));
    QApplication::setApplicationVersion(QStringLiteral(FLINTEL_VERSION));
    // One style on every platform this build runs on, so the window and its
    // screenshots look alike everywhere. The font and the palette stay the
    // desktop's.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
    app.installEventFilter(new AppearanceFollower(&app));
}

QFont scaledFont(double points) {
    QFont font = QApplication::font();
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * points / kBodyPoints);
    } else {
        font.setPixelSize(std::max(1, int(std::lround(font.pixelSize() * points / kBodyPoints))));
    }
    return font;
}

QFont calloutFont() { return scaledFont(12); }

QColor labelColor() { return QApplication::palette().color(QPalette::WindowText); }

QColor secondaryText() {
    QColor color = labelColor();
    color.setAlphaF(0.55f);
    return color;
}

QColor green() { return QColor(52, 199, 89); }
QColor orange() { return QColor(255, 149, 0); }
QColor red() { return QColor(255, 59, 48); }

void setTextColor(QWidget* widget, TextColor color) {
    widget->setProperty(kTextColor, int(color));
    applyTextColor(widget);
}

void keepFieldFrameVisible(QWidget* field) {
    field->setProperty(kFieldFrame, true);
    applyFieldFrame(field);
}

void setScaledFont(QWidget* widget, double points, QFont::Weight weight, bool monospace) {
    widget->setProperty(kFontPoints, points);
    widget->setProperty(kFontWeight, int(weight));
    widget->setProperty(kFontMonospace, monospace);
    applyFont(widget);
}

QLabel* plainLabel(const QString& text, bool secondary, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (secondary) makeSecondary(label, false);
    return label;
}

void makeSecondary(QLabel* label, bool callout) {
    if (callout) setScaledFont(label, 12);
    setTextColor(label, TextColor::secondary);
}

void setAlertTitle(QMessageBox& box, const QString& title) {
    box.setTextFormat(Qt::RichText);
    box.setText(QStringLiteral("<b>") + title.toHtmlEscaped() + QStringLiteral("</b>"));
}

} // namespace flintel::Style
