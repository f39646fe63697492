#include "app/Style.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QStyleFactory>
#include <QStyleOptionFocusRect>

namespace flintel::Style {

namespace {

const char* const kTextColor = "flintelTextColor";
const char* const kFontPoints = "flintelFontPoints";
const char* const kFontWeight = "flintelFontWeight";
const char* const kFontMonospace = "flintelFontMonospace";
const char* const kFieldFrame = "flintelFieldFrame";

// The body size the window's sizes are given against.
constexpr double kBodyPoints = 13;
// The desktop's usual text size, which the window's widths are laid out for:
// the body text of macOS, the default font of Qt's desktops elsewhere.
#ifdef Q_OS_MACOS
constexpr double kDefaultTextPoints = 13;
#else
constexpr double kDefaultTextPoints = 9;
#endif

// The palette a widget's derived colours come from: the one it inherits from
// its parent (the window's, as the desktop or its theme gave it), or the
// application's while it has none.
QPalette inheritedPalette(const QWidget* widget) {
    const QWidget* parent = widget->parentWidget();
    return parent ? parent->palette() : QApplication::palette();
}

QColor colorFor(TextColor color, const QPalette& from) {
    switch (color) {
    case TextColor::secondary: return dimmed(from.color(QPalette::WindowText));
    case TextColor::link: return from.color(QPalette::Link);
    case TextColor::red: return red();
    case TextColor::label: break;
    }
    return from.color(QPalette::WindowText);
}

// Sets `color` as `widget`'s `role` unless it is that already: setting a
// palette sends the widget a palette change, which brings it back here.
void setRole(QWidget* widget, QPalette::ColorRole role, const QColor& color) {
    if (widget->palette().color(role) == color && widget->palette().isBrushSet(QPalette::Active, role)) return;
    QPalette palette = widget->palette();
    palette.setColor(role, color);
    widget->setPalette(palette);
}

void applyTextColor(QWidget* widget) {
    setRole(widget, QPalette::WindowText,
            colorFor(TextColor(widget->property(kTextColor).toInt()), inheritedPalette(widget)));
}

void applyFieldFrame(QWidget* field) {
    const QPalette from = inheritedPalette(field);
    const QColor base = from.color(QPalette::Base);
    setRole(field, QPalette::Window, base.lightness() < 128 ? base.lighter(300) : from.color(QPalette::Window));
}

void applyFont(QWidget* widget) {
    QFont font = scaledFont(widget->property(kFontPoints).toDouble());
    font.setWeight(QFont::Weight(widget->property(kFontWeight).toInt()));
    if (widget->property(kFontMonospace).toBool()) {
        font.setFamilies({QStringLiteral("monospace")});
        font.setStyleHint(QFont::Monospace);
    }
    if (widget->font() != font) widget->setFont(font);
}

// Colours and fonts given here are explicit, so Qt keeps them when the desktop
// changes; they are made again from the new palette or font instead, whenever
// the application or the widget hears of a change: a desktop switching theme
// reaches the application (a new palette or font), the windows (a theme or
// style change) or a window alone (its own palette), and may do so many times
// while the window is open.
class AppearanceFollower : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        bool palette = false, font = false;
        switch (event->type()) {
        case QEvent::ApplicationPaletteChange:
        case QEvent::PaletteChange: palette = true; break;
        case QEvent::ApplicationFontChange:
        case QEvent::FontChange: font = true; break;
        case QEvent::StyleChange:
        case QEvent::ThemeChange:
        case QEvent::ParentChange: palette = font = true; break;
        default: return false;
        }
        if (object == QCoreApplication::instance()) {
            for (QWidget* widget : QApplication::allWidgets()) follow(widget, palette, font);
        } else if (object->isWidgetType()) {
            follow(static_cast<QWidget*>(object), palette, font);
        }
        return false;
    }

private:
    static void follow(QWidget* widget, bool palette, bool font) {
        if (palette && widget->property(kTextColor).isValid()) applyTextColor(widget);
        if (palette && widget->property(kFieldFrame).isValid()) applyFieldFrame(widget);
        if (font && widget->property(kFontPoints).isValid()) applyFont(widget);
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

double textScale() {
    // The size asked for, as scaledFont takes it, rather than the nearest size a
    // font file offers: every width then grows exactly as the texts do.
    const QFont font = QApplication::font();
    const double points = font.pointSizeF() > 0 ? font.pointSizeF() : QFontInfo(font).pointSizeF();
    return std::max(1.0, points / kDefaultTextPoints);
}

QFont calloutFont() { return scaledFont(12); }

QColor labelColor() { return QApplication::palette().color(QPalette::WindowText); }

QColor secondaryText() { return dimmed(labelColor()); }

QColor dimmed(QColor label) {
    label.setAlphaF(0.55f);
    return label;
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

void drawFocusFrame(QPainter& painter, const QWidget* widget, const QRect& frame) {
    if (!widget->hasFocus()) return;
    QStyleOptionFocusRect option;
    option.initFrom(widget);
    option.rect = frame;
    option.backgroundColor = widget->palette().color(QPalette::Window);
    widget->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, widget);
}

void drawFocusRing(QPainter& painter, const QWidget* widget, const QRectF& frame, double radius) {
    if (!widget->hasFocus() || !widget->window()->testAttribute(Qt::WA_KeyboardFocusChange)) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipping(false);
    painter.setPen(QPen(widget->palette().color(QPalette::Highlight), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame.adjusted(1, 1, -1, -1), std::max(0.0, radius - 1), std::max(0.0, radius - 1));
    painter.restore();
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
