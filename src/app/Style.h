#pragma once
// The look shared by every view of the window: fonts sized from the desktop's
// own text size, the dimmed secondary text colour and the platform's green and
// orange. Texts given a look here follow the desktop when its palette (light or
// dark) or its font changes while the window is open.
#include <QColor>
#include <QFont>
#include <QPalette>

#include <initializer_list>

class QApplication;
class QKeyEvent;
class QLabel;
class QMessageBox;
class QPainter;
class QRect;
class QRectF;
class QStyle;
class QWidget;

namespace flintel::Style {

/// Names the application ("Flintel" and its version), sets its style and starts
/// following the desktop's palette and font. Called once, before any window is
/// built, by the program, the UI tests and the screenshot tool alike.
void applyAppearance(QApplication& app);
/// A new instance of the window's style: Fusion, with focus marks that stand
/// out in any palette. applyAppearance sets one.
QStyle* makeStyle();

/// The desktop's body font scaled to `points` of a 13-point body text: the
/// window's sizes are given against that body size, so a user who enlarged the
/// desktop's text gets every text enlarged alike.
QFont scaledFont(double points);
/// How many times larger the desktop's text is than the text size the window's
/// widths are laid out for, never below 1: a window laid out for that size keeps
/// its layout at a larger one when its widths grow by this much.
double textScale();
/// The font of footers and details, a step below the body font (12 of 13).
QFont calloutFont();
/// The colour of secondary (dimmed) text.
QColor secondaryText();
/// Secondary text of the label colour `label`.
QColor dimmed(QColor label);
/// The label colour of the current appearance.
QColor labelColor();
/// The platform's green and orange of the result symbols.
QColor green();
QColor orange();
/// The red of the footer's problem lines.
QColor red();

/// The contrast ratio of two colours, from 1 (the same) to 21 (black and white).
double contrastRatio(const QColor& a, const QColor& b);
/// `color` lighter or darker, its hue and saturation kept, by as little as
/// makes it stand out at `ratio`:1 or more from each of `grounds`; when no
/// shade does, the one that stands out most from the least distinct ground.
QColor contrasting(const QColor& color, std::initializer_list<QColor> grounds, double ratio);
/// The colour of keyboard focus marks: the palette's highlight, at 3:1 or more
/// against each of `grounds`, what the mark covers.
QColor focusColor(const QPalette& palette, std::initializer_list<QColor> grounds);

/// How a text is coloured; kept with the widget so that it is coloured again
/// from the new palette when the desktop switches between light and dark.
enum class TextColor { label, secondary, link, red };
/// Colours `widget`'s text now and after every palette change.
void setTextColor(QWidget* widget, TextColor color);
/// Keeps the frame of a text field inside a section visible in a dark palette,
/// now and after every palette change: the style draws the frame a shade darker
/// than the window colour, which vanishes against a dark field.
void keepFieldFrameVisible(QWidget* field);
/// Gives `widget` the font of `points` (see scaledFont) now and after every
/// change of the desktop's font; `weight` and `monospace` shape it further.
void setScaledFont(QWidget* widget, double points, QFont::Weight weight = QFont::Normal, bool monospace = false);

/// Draws the keyboard focus around `frame` of `widget` as the desktop's style
/// draws it around a text, while the widget has the focus; for texts that
/// paint themselves (links).
void drawFocusFrame(QPainter& painter, const QWidget* widget, const QRect& frame);
/// Draws the keyboard focus along the inside of a button of its own drawing,
/// `frame` rounded by `radius`, as the desktop's style marks a focused button:
/// its edge in the highlight colour. Only in a window that shows the keyboard's
/// focus, as every window of the application does from the time it shows.
/// The ring stands out at 3:1 from each colour it borders: its outer band from
/// the window around the button, its inner band from `covered`, the colours it
/// is drawn over (the button's fill, its edge). Where no one colour can do both,
/// the two bands differ.
void drawFocusRing(QPainter& painter, const QWidget* widget, const QRectF& frame, double radius,
                   std::initializer_list<QColor> covered);

/// Whether `event` is a key that opens a focused link: Return, Enter or Space.
bool isActivationKey(const QKeyEvent* event);

/// The most characters (UTF-16 code units) of one text the window shows.
constexpr qsizetype kLongestShownText = 2000;
/// `text` as the window may show it: whole up to kLongestShownText characters;
/// longer, cut there between whole characters and ended with "…". Every text
/// that comes from the model goes through it before a label, tip or screen
/// reader gets it: laid out whole, an answer of megabytes would hold the
/// window up for minutes, and no window could show it anyway.
QString bounded(const QString& text);

/// `text` with a break allowed between any two characters of each run of more
/// than 40 characters without a space (a long volume name, a path): no line of
/// the window could hold such a run whole. Other text still breaks at spaces only.
QString breakableText(const QString& text);
/// Shows `text`, bounded, in the word-wrapping `label`, breaking its long runs
/// where a line ends (breakableText); a screen reader and a copy of the
/// selection get the bounded text itself.
void setWrappingText(QLabel* label, const QString& text);

/// A label showing `text` verbatim (never as markup), in the secondary style
/// when `secondary` is true.
QLabel* plainLabel(const QString& text = {}, bool secondary = false, QWidget* parent = nullptr);
/// Shows `label` in the secondary colour, and in the callout font when `callout`.
void makeSecondary(QLabel* label, bool callout = true);

/// Shows `title` (verbatim, never as markup) in bold as the message of `box`,
/// as alerts read: a bold title over the informative text.
void setAlertTitle(QMessageBox& box, const QString& title);

/// The text of a std::string for Qt.
inline QString qs(const std::string& text) { return QString::fromStdString(text); }

} // namespace flintel::Style
