#include "app/Style.h"

#include <QApplication>
#include <QClipboard>
#include <QFontInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionFocusRect>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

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
    // A problem must be read: red, at 4.5:1 on the window, light or dark.
    case TextColor::red: return contrasting(red(), {from.color(QPalette::Window)}, 4.5);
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
    if (base.lightness() < 128) {
        setRole(field, QPalette::Window, base.lighter(300));
        return;
    }
    // The style draws the frame a shade darker than the window colour it is
    // given: that shade is taken dark enough to stand out at 3:1 from the
    // field and the section around it.
    const QColor frame = contrasting(from.color(QPalette::Window).darker(140), {base}, 3.2);
    setRole(field, QPalette::Window, frame.lighter(140));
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
        case QEvent::Show:
            // A window shows the keyboard's focus from the start, as it does
            // once Tab has been pressed in it: the control that has the focus
            // when it opens (an alert's default button, OK, the window's first
            // control) or gets it by a shortcut shows so too.
            if (object->isWidgetType() && static_cast<QWidget*>(object)->isWindow()) {
                static_cast<QWidget*>(object)->setAttribute(Qt::WA_KeyboardFocusChange);
            }
            return false;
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

// Half of `a` and half of `b`.
QColor blend(const QColor& a, const QColor& b) {
    return QColor::fromRgbF((a.redF() + b.redF()) / 2, (a.greenF() + b.greenF()) / 2, (a.blueF() + b.blueF()) / 2);
}

// The two-band focus ring along the inside of `frame`: its outer band stands
// out at 3:1 from the window around, its inner band from `covered`, the colours
// it is drawn over. Where no one colour can do both (an accent-coloured button
// on a dark window), the two bands differ.
void drawRing(QPainter& painter, const QPalette& palette, const QRectF& frame, double radius,
              std::initializer_list<QColor> covered) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipping(false);
    painter.setBrush(Qt::NoBrush);
    const QColor outer = focusColor(palette, {palette.color(QPalette::Window)});
    const QColor inner = focusColor(palette, covered);
    auto band = [&](const QColor& color, double inset) {
        painter.setPen(QPen(color, 1.5));
        const double rounding = std::max(0.0, radius - inset);
        painter.drawRoundedRect(frame.adjusted(inset, inset, -inset, -inset), rounding, rounding);
    };
    band(inner, 2.25);
    band(outer, 0.75);
    painter.restore();
}

// Fusion with focus marks that stand out at 3:1 from what they cover in any
// palette: the style's own marks are the highlight colour faded or darkened,
// which on a dark window or a light field can all but vanish.
class WindowStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        const bool keyboardFocus = (option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange);
        if (element == PE_FrameFocusRect) {
            // Around a text: a check box's label, a link, the wordmark.
            if (!(option->state & State_KeyboardFocusChange)) return;
            const QPalette& palette = option->palette;
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(focusColor(palette, {palette.color(QPalette::Window), palette.color(QPalette::Base)}), 1.5));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(option->rect).adjusted(0.75, 0.75, -0.75, -0.75), 2, 2);
            painter->restore();
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        if (element == PE_PanelButtonCommand && keyboardFocus) {
            // Over the button's edge: the window around it on the outside, its
            // outline and its face (tinted when it is the default) inside.
            const QPalette& palette = option->palette;
            const QColor face = palette.color(QPalette::Button);
            drawRing(*painter, palette, QRectF(option->rect), 2,
                     {face, face.darker(140), palette.color(QPalette::Window).darker(140),
                      blend(face, palette.color(QPalette::Highlight))});
        }
    }
};

} // namespace

QStyle* makeStyle() {
    QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    return fusion ? new WindowStyle(fusion) : nullptr;
}

void applyAppearance(QApplication& app) {
    QApplication::setApplicationName(QStringLiteral("Flintel"));
    QApplication::setApplicationVersion(QStringLiteral(FLINTEL_VERSION));
    // One style on every platform this build runs on, so the window and its
    // screenshots look alike everywhere. The font and the palette stay the
    // desktop's.
    if (QStyle* style = makeStyle()) app.setStyle(style);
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

double contrastRatio(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

QColor contrasting(const QColor& color, std::initializer_list<QColor> grounds, double ratio) {
    auto least = [&](const QColor& shade) {
        double worst = 21;
        for (const QColor& ground : grounds) worst = std::min(worst, contrastRatio(shade, ground));
        return worst;
    };
    const QColor hsl = color.toHsl();
    auto shade = [&](double lightness) {
        QColor made = QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), float(std::clamp(lightness, 0.0, 1.0)));
        made.setAlphaF(color.alphaF());
        return made.convertTo(color.spec());
    };
    // Outward from the colour's own lightness, a step at a time both ways.
    const double lightness = hsl.lightnessF();
    QColor best = color;
    double bestContrast = least(color);
    for (int step = 0; step <= 100 && bestContrast < ratio; ++step) {
        for (double sign : {-1.0, 1.0}) {
            QColor candidate = shade(lightness + sign * step / 100.0);
            double contrast = least(candidate);
            if (contrast >= ratio) return candidate;
            if (contrast > bestContrast) {
                best = candidate;
                bestContrast = contrast;
            }
        }
    }
    return best;
}

QColor focusColor(const QPalette& palette, std::initializer_list<QColor> grounds) {
    return contrasting(palette.color(QPalette::Highlight), grounds, 3.0);
}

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
    // A text takes the focus from the keyboard alone, or as the first stop of a
    // dialog: whenever it holds the focus it shows so, even before any key moved
    // the focus in its window.
    option.state |= QStyle::State_KeyboardFocusChange;
    widget->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, widget);
}

void drawFocusRing(QPainter& painter, const QWidget* widget, const QRectF& frame, double radius,
                   std::initializer_list<QColor> covered) {
    if (!widget->hasFocus() || !widget->window()->testAttribute(Qt::WA_KeyboardFocusChange)) return;
    drawRing(painter, widget->palette(), frame, radius, covered);
}

bool isActivationKey(const QKeyEvent* event) {
    if (event->modifiers() & ~Qt::KeypadModifier) return false;
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space;
}

namespace {
constexpr QChar kBreak(0x200B); // zero width space: a break opportunity, unseen
constexpr qsizetype kLongestRun = 40;
} // namespace

QString bounded(const QString& text) {
    if (text.size() <= kLongestShownText) return text;
    // Cut where a character as the reader sees it ends, never inside one (a
    // surrogate pair, an accent on its letter). Whether one ends there depends
    // on its neighbours only: the finder reads a little past the cut, not the
    // megabytes that may follow.
    const QString head = text.left(kLongestShownText + 64);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, head);
    graphemes.setPosition(kLongestShownText);
    if (!graphemes.isAtBoundary()) graphemes.toPreviousBoundary();
    return head.left(std::max<qsizetype>(graphemes.position(), 0)) + QChar(0x2026);
}

QString breakableText(const QString& text) {
    QString made;
    qsizetype start = 0;
    auto flush = [&](qsizetype end) {
        const QString run = text.mid(start, end - start);
        if (run.size() <= kLongestRun) {
            made += run;
            return;
        }
        // Between characters as the reader sees them, never inside one.
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, run);
        qsizetype from = 0;
        for (qsizetype to = graphemes.toNextBoundary(); to != -1; to = graphemes.toNextBoundary()) {
            if (from > 0) made += kBreak;
            made += run.mid(from, to - from);
            from = to;
        }
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!text[i].isSpace()) continue;
        flush(i);
        made += text[i];
        start = i + 1;
    }
    flush(text.size());
    return made;
}

void setWrappingText(QLabel* label, const QString& whole) {
    const QString text = bounded(whole);
    const QString shown = breakableText(text);
    label->setText(shown);
    label->setAccessibleName(shown == text ? QString() : text);
    if (shown == text || label->property("copiesWithoutBreaks").isValid()) return;
    label->setProperty("copiesWithoutBreaks", true);
    // The breaks are the window's, not the text's: a copy of the selection
    // leaves them out.
    QClipboard* clipboard = QGuiApplication::clipboard();
    QObject::connect(clipboard, &QClipboard::dataChanged, label, [label, clipboard] {
        const QString copied = clipboard->text();
        if (copied.contains(kBreak) && label->hasSelectedText() && copied == label->selectedText()) {
            clipboard->setText(QString(copied).remove(kBreak));
        }
    });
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
