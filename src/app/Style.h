#pragma once
// The look shared by every view of the window: the base and callout fonts, the
// dimmed secondary text colour and the platform's green and orange.
#include <QColor>
#include <QFont>

class QApplication;
class QLabel;
class QWidget;

namespace flintel::Style {

/// Names the application ("Flintel" and its version) and sets its style, palette
/// and base font. Called once, before any window is built, by the program, the UI
/// tests and the screenshot tool alike.
void applyAppearance(QApplication& app);

/// The font of footers and details, a step below the base font.
QFont calloutFont();
/// The colour of secondary (dimmed) text.
QColor secondaryText();
/// The label colour of the current appearance.
QColor labelColor();
/// The platform's green and orange of the result symbols.
QColor green();
QColor orange();

/// A label showing `text` verbatim (never as markup), in the secondary style
/// when `secondary` is true.
QLabel* plainLabel(const QString& text = {}, bool secondary = false, QWidget* parent = nullptr);
/// Shows `label` in the callout font and the secondary colour.
void makeSecondary(QLabel* label, bool callout = true);

/// The text of a std::string for Qt.
inline QString qs(const std::string& text) { return QString::fromStdString(text); }

} // namespace flintel::Style
