/*
 * Builds the small widgets that forms are made of on top of Qt's own, mostly by painting over or
 * in place of what the style draws. Text that may not fit is cut by Style::bounded when it is set
 * and shortened to the current width by shownText when it is painted; the label and the picker
 * offer the whole text as a tool tip while the two differ. That answer depends on the width, so
 * both work it out again on a resize. The field, the picker and the link also settle which keys
 * they keep from the window's shortcuts and default button. setPickerRows fills a picker and may
 * be called again at any time, as it rebuilds the list only when the rows differ.
 */
#include "app/Controls.h"

#include "app/Links.h"
#include "app/Style.h"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QWheelEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace flintel {

// ---- FormSection ----------------------------------------------------------------

FormSection::FormSection(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // Made without a parent: the column is already this widget's layout, so adding the box to it
    // below makes the section its owner.
    auto* box = new SectionBox();
    form_ = new QFormLayout(box);
    form_->setContentsMargins(12, 8, 12, 8);
    form_->setHorizontalSpacing(12);
    form_->setVerticalSpacing(8);
    form_->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form_->setRowWrapPolicy(QFormLayout::DontWrapRows);
    column->addWidget(box);
    footer_ = new QVBoxLayout();
    // The same side margins as the form's, so footer text starts in line with the rows above it.
    footer_->setContentsMargins(12, 0, 12, 0);
    footer_->setSpacing(4);
    column->addLayout(footer_);
}

// Walks the label column only. A row without a label, or one whose widget spans both columns, has
// no item there and is skipped, as is a label that is not a QLabel.
QList<QLabel*> FormSection::labels() const {
    QList<QLabel*> found;
    for (int row = 0; row < form_->rowCount(); ++row) {
        QLayoutItem* item = form_->itemAt(row, QFormLayout::LabelRole);
        if (auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr) found << label;
    }
    return found;
}

SectionBox::SectionBox(QWidget* parent) : QWidget(parent) {}

void SectionBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Base);
    QColor edge = palette().color(QPalette::Mid);
    edge.setAlphaF(0.5f);
    painter.setPen(QPen(edge, 1));
    painter.setBrush(fill);
    // A one-pixel line is centred on its path, so the half-pixel inset puts it on whole pixels: in
    // a box 100 wide it runs from 0.5 to 99.5 and fills the first and last pixel columns instead
    // of blurring over two.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// ---- LinkLabel ------------------------------------------------------------------

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent) {
    // Without this, QLabel would guess the format and could render text that looks like markup.
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void LinkLabel::setLink(const QString& text, const QUrl& url, bool secondary) {
    setText(Style::bounded(text));
    url_ = url;
    Style::setTextColor(this, secondary ? Style::TextColor::secondary : Style::TextColor::link);
}

// A plain QLabel asks for the width of its whole text, so one long link would force the row wide.
// The sample text caps that demand, while a link shorter than the sample keeps its own width.
QSize LinkLabel::minimumSizeHint() const {
    QSize size = QLabel::minimumSizeHint();
    size.setWidth(std::min(size.width(), fontMetrics().horizontalAdvance(QStringLiteral("MMMM…MM ↗"))));
    return size;
}

QString LinkLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

void LinkLabel::paintEvent(QPaintEvent* event) {
    const QRect room = contentsRect();
    const QString shown = shownText();
    // Text that fits is left to QLabel. Shortened text is drawn by hand, because calling setText
    // with it would lose the whole text that the next, wider paint needs.
    if (shown == text()) {
        QLabel::paintEvent(event);
    } else {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(room, int(alignment()) | Qt::TextSingleLine, shown);
    }
    // Opened only now: a widget takes one active painter at a time, and both the one in the block
    // above and QLabel's own have ended here.
    QPainter painter(this);
    Style::drawFocusFrame(painter, this, rect());
}

void LinkLabel::activate() {
    // A label that was never given a link holds no valid address, so activating it does nothing.
    if (url_.isValid()) Links::open(url_);
}

// Acts on release, and only with the pointer still over the label, so a press can be called off by
// moving away before letting go.
void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) activate();
}

void LinkLabel::keyPressEvent(QKeyEvent* event) {
    // Return too: in a dialog it would otherwise press the default button.
    if (Style::isActivationKey(event)) {
        activate();
        // A key event arrives accepted, so returning without the base class keeps it from
        // travelling on to the parent.
        return;
    }
    QLabel::keyPressEvent(event);
}

// ---- CheckBox -------------------------------------------------------------------

CheckBox::CheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

void CheckBox::paintEvent(QPaintEvent* event) {
    QCheckBox::paintEvent(event);
    QStyleOptionButton option;
    initStyleOption(&option);
    // A focused box keeps the style's focus edge.
    if ((option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_KeyboardFocusChange)) return;
    // Asks the style where it put the indicator, so the extra edge lands on the box just painted
    // whatever the style's metrics are.
    QRectF box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    QColor edge = palette().color(QPalette::Text);
    edge.setAlphaF(isEnabled() ? 0.45f : 0.25f);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(edge, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
}

// ---- TextField ------------------------------------------------------------------

TextField::TextField(QWidget* parent) : QLineEdit(parent) {}

std::span<const QKeySequence::StandardKey> TextField::editingKeys() {
    // What a line edit does with a key it is given; Return is not among them: it
    // still presses the window's default button.
    static constexpr QKeySequence::StandardKey kEditing[] = {
        QKeySequence::Undo, QKeySequence::Redo, QKeySequence::SelectAll, QKeySequence::Copy, QKeySequence::Paste,
        QKeySequence::Cut, QKeySequence::Delete, QKeySequence::DeleteEndOfLine, QKeySequence::DeleteStartOfWord,
        QKeySequence::DeleteEndOfWord, QKeySequence::DeleteCompleteLine, QKeySequence::MoveToStartOfLine,
        QKeySequence::MoveToEndOfLine, QKeySequence::MoveToStartOfBlock, QKeySequence::MoveToEndOfBlock,
        QKeySequence::MoveToNextChar, QKeySequence::MoveToPreviousChar, QKeySequence::MoveToNextWord,
        QKeySequence::MoveToPreviousWord, QKeySequence::SelectStartOfLine, QKeySequence::SelectEndOfLine,
        QKeySequence::SelectStartOfBlock, QKeySequence::SelectEndOfBlock, QKeySequence::SelectNextChar,
        QKeySequence::SelectPreviousChar, QKeySequence::SelectNextWord, QKeySequence::SelectPreviousWord,
    };
    // The array is static, so the span stays valid after the call.
    return kEditing;
}

bool TextField::isEditingKey(const QKeyEvent& key) {
    auto keys = editingKeys();
    // Matching goes by the platform's own bindings, so one list serves desktops with different
    // keys for the same action.
    return std::any_of(keys.begin(), keys.end(), [&](QKeySequence::StandardKey standard) { return key.matches(standard); });
}

bool TextField::event(QEvent* event) {
    // A key claimed at its shortcut override is given to the field as an
    // ordinary key press, and no shortcut sees it.
    if (event->type() == QEvent::ShortcutOverride && !isReadOnly() && isEditingKey(*static_cast<QKeyEvent*>(event))) {
        // The claim holds even if the key would change nothing, such as Undo in an untouched
        // field; otherwise a window shortcut on the same key would run while the user is typing. A
        // read-only field skips this and gets the line edit's own handling.
        event->accept();
        return true;
    }
    return QLineEdit::event(event);
}

// ---- Spinner --------------------------------------------------------------------

Spinner::Spinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setFixedSize(16, 16);
    // Twelve steps of 80 ms make one turn in 960 ms.
    timer_->setInterval(80);
    connect(timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    QColor color = Style::labelColor();
    for (int i = 0; i < 12; ++i) {
        // The spoke at the current step is darkest; the others fade behind it.
        int age = (step_ - i + 12) % 12;
        // With step_ at 3, spoke 3 has age 0 and alpha 0.8, spoke 2 has age 1, and spoke 4, next
        // to be lit, has age 11 and alpha of about 0.12.
        color.setAlphaF(float(1.0 - age / 13.0) * 0.8f);
        painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
        // Each spoke is drawn pointing straight up; the painter turns 30 degrees after each, so
        // twelve of them close the circle.
        painter.drawLine(QPointF(0, -3.5), QPointF(0, -7));
        painter.rotate(30);
    }
}

// The timer runs only while the spinner is visible, so a hidden one causes no wake-ups. step_ is
// kept, and the motion resumes where it stopped.
void Spinner::showEvent(QShowEvent*) { timer_->start(); }
void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

// ---- ElidedLabel ----------------------------------------------------------------

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ElidedLabel::setText(const QString& whole) {
    const QString text = Style::bounded(whole);
    if (text_ == text) return;
    // Stored before updateToolTip, which compares the shown text with text_.
    text_ = text;
    // Painted by hand, the text is the label's name for a screen reader, whole
    // where the screen shows it shortened.
    setAccessibleName(text);
    // The label takes the width its row gives it, whatever the text: no new
    // layout, only a repaint.
    updateToolTip();
    update();
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(text_, Qt::ElideMiddle, width()); }

// Neither hint depends on the text, which is why setText can skip a new layout. The row's width
// comes from the expanding size policy instead.
QSize ElidedLabel::sizeHint() const { return minimumSizeHint(); }
QSize ElidedLabel::minimumSizeHint() const { return {fontMetrics().horizontalAdvance(QStringLiteral("M…M")), fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), int(alignment_ | Qt::AlignVCenter) | Qt::TextSingleLine, shownText());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateToolTip();
}

void ElidedLabel::updateToolTip() {
    QString tip = shownText() != text_ ? text_ : QString();
    if (toolTip() != tip) setToolTip(tip);
}

// ---- StatusSymbol ---------------------------------------------------------------

StatusSymbol::StatusSymbol(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    // Set here as well because setKind returns early for the kind the symbol already has, which
    // would leave the first one unnamed.
    setAccessibleName(accessibleText(kind_));
}

QString StatusSymbol::accessibleText(Kind kind) {
    return kind == Kind::success ? QStringLiteral("Succeeded") : QStringLiteral("Failed");
}

void StatusSymbol::setKind(Kind kind) {
    if (kind_ == kind) return;
    kind_ = kind;
    // What the symbol tells a sighted user, for a screen reader.
    setAccessibleName(accessibleText(kind));
    update();
}

void StatusSymbol::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPen mark(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // The platform's green and orange, a shade darker or lighter where they
    // would not stand out at 3:1 from the section or from the white mark.
    const QColor ground = palette().color(QPalette::Base);
    if (kind_ == Kind::success) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Style::contrasting(Style::green(), {ground, Qt::white}, 3.0));
        painter.drawEllipse(box);
        painter.setPen(mark);
        painter.setBrush(Qt::NoBrush);
        QPainterPath check;
        // The coordinates of both marks are for the fixed 16 by 16 size; changing that size means
        // changing them too.
        check.moveTo(4.5, 8.3);
        check.lineTo(7, 10.8);
        check.lineTo(11.5, 5.5);
        painter.drawPath(check);
    } else {
        QPainterPath triangle;
        triangle.moveTo(box.center().x(), box.top() + 0.5);
        triangle.lineTo(box.right(), box.bottom() - 0.5);
        triangle.lineTo(box.left(), box.bottom() - 0.5);
        triangle.closeSubpath();
        const QColor orange = Style::contrasting(Style::orange(), {ground, Qt::white}, 3.0);
        // Stroking in the fill's colour with round joins softens the triangle's corners.
        painter.setPen(QPen(orange, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(orange);
        painter.drawPath(triangle);
        painter.setPen(mark);
        painter.drawLine(QPointF(8, 5.8), QPointF(8, 10));
        painter.drawPoint(QPointF(8, 12.6));
    }
}

// ---- Pickers --------------------------------------------------------------------

Picker::Picker(QWidget* parent) : QComboBox(parent) {
    // Tab and a click give the focus; the wheel alone never does.
    setFocusPolicy(Qt::StrongFocus);
    // Watched after the list's own popup, which installed its watch when the
    // list was made: ours sees the keys first.
    view()->installEventFilter(this);
    view()->setTextElideMode(Qt::ElideMiddle);
}

void Picker::showPopup() {
    // The base class must open the popup first: its geometry is what gets trimmed below.
    QComboBox::showPopup();
    QWidget* popup = view()->window();
    if (!popup || popup == window()) return;
    QRect place = popup->geometry();
    const int room = std::max(width(), window()->width());
    if (place.width() <= room) return;
    // The popup's right edge is lined up with the picker's, but its left edge never starts left of
    // the window. With a window at x 100, 480 wide, and a picker from 300 to 560, a 700-wide popup
    // shrinks to 480; 560 - 480 gives 80, so it starts at 100.
    place.setWidth(room);
    // Still under the picker, and on the screen.
    place.moveLeft(std::max(mapToGlobal(QPoint()).x() + width() - room, window()->mapToGlobal(QPoint()).x()));
    if (QScreen* shown = screen()) {
        const QRect available = shown->availableGeometry();
        // Right edge first, then left: if the popup is wider than the screen, the start of the
        // rows stays visible.
        if (place.right() > available.right()) place.moveRight(available.right());
        if (place.left() < available.left()) place.moveLeft(available.left());
    }
    popup->setGeometry(place);
}

bool Picker::eventFilter(QObject* watched, QEvent* event) {
    // Return and Enter in the open list choose the row, and the popup closes
    // before the key has been offered as a shortcut: unclaimed, it would then
    // also reach the window's own Return and start a job. Claimed here, it does
    // nothing more; the popup still chooses the row.
    if (watched == view() && event->type() == QEvent::ShortcutOverride && view()->isVisible()) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) key->accept();
    }
    return QComboBox::eventFilter(watched, event);
}

void Picker::wheelEvent(QWheelEvent* event) {
    if (!hasFocus()) {
        // An ignored wheel event goes on to the parent, so scrolling a form with the pointer over
        // a picker moves the form and leaves the choice alone.
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

QSize Picker::minimumSizeHint() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    QSize content(fontMetrics().horizontalAdvance(QStringLiteral("MMMM…MM")), fontMetrics().height());
    // The sample is only the text's share; the style adds its frame and arrow. Longer rows are
    // shortened by shownText rather than widening the layout.
    return style()->sizeFromContents(QStyle::CT_ComboBox, &option, content, this);
}

QRect Picker::textRect() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The label is drawn a pixel in from each side of the edit field.
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).adjusted(1, 0, -1, 0);
}

QString Picker::shownText() const {
    int index = currentIndex();
    if (index < 0) return {};
    const QString text = itemText(index);
    const QFontMetrics metrics = fontMetrics();
    const int room = textRect().width();
    if (metrics.horizontalAdvance(text) <= room) return text;
    // A row may name how many of its last characters must survive shortening. For 20 characters
    // with 5 kept, the first 15 are shortened into the room the last 5 leave. A row without the
    // number reads as 0 and is shortened as a whole; the clamp covers a number beyond the text's
    // length.
    const int kept = std::clamp(itemData(index, kKeptEndRole).toInt(), 0, int(text.size()));
    const QString end = text.right(kept);
    return metrics.elidedText(text.left(text.size() - kept), Qt::ElideMiddle,
                              std::max(0, room - metrics.horizontalAdvance(end))) + end;
}

void Picker::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // Only the painted copy is changed; the item keeps its whole text, which the tool tip is taken
    // from.
    option.currentText = shownText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void Picker::resizeEvent(QResizeEvent* event) {
    QComboBox::resizeEvent(event);
    updateToolTip();
}

void Picker::updateToolTip() {
    QString full = currentIndex() >= 0 ? itemText(currentIndex()) : QString();
    QString tip = shownText() != full ? full : QString();
    if (toolTip() != tip) setToolTip(tip);
}

void setPickerRows(QComboBox* picker, const std::vector<PickerRow>& asked, const QVariant& value) {
    std::vector<PickerRow> rows = asked;
    // Cut before the comparison, because the picker holds the cut texts: comparing with uncut ones
    // would find a difference on every call and rebuild the list each time.
    for (PickerRow& row : rows) row.text = Style::bounded(row.text);
    // Clearing, adding and selecting would each announce a changed index; blocked, a refresh is
    // not mistaken for a choice by the user.
    QSignalBlocker blocker(picker);
    std::vector<PickerRow> current;
    for (int i = 0; i < picker->count(); ++i) {
        // Qt marks the rows made by insertSeparator with this description, and it is the only way
        // to tell them apart when reading the list back.
        bool separator = picker->itemData(i, Qt::AccessibleDescriptionRole).toString() == QStringLiteral("separator");
        current.push_back(separator ? PickerRow{{}, {}, true} : PickerRow{picker->itemText(i), picker->itemData(i), false});
    }
    auto* ours = qobject_cast<Picker*>(picker);
    for (int i = 0; i < picker->count() && i < int(current.size()); ++i) {
        if (ours) current[size_t(i)].keptEnd = picker->itemData(i, Picker::kKeptEndRole).toInt();
    }
    if (current != rows) {
        picker->clear();
        for (const PickerRow& row : rows) {
            if (row.separator) {
                picker->insertSeparator(picker->count());
            } else {
                picker->addItem(row.text, row.value);
                // Zero is not stored, since missing data reads back as 0 and still compares equal.
                if (row.keptEnd) picker->setItemData(picker->count() - 1, row.keptEnd, Picker::kKeptEndRole);
            }
        }
    }
    // Separators count as rows here as they do in the picker: for A, separator, B, the value of B
    // gives 2. The first of several equal values wins; an invalid value, or one not in the rows,
    // leaves nothing selected.
    int index = -1;
    for (int i = 0; i < int(rows.size()); ++i) {
        if (!rows[size_t(i)].separator && value.isValid() && rows[size_t(i)].value == value) {
            index = i;
            break;
        }
    }
    // Needed after a rebuild even for -1, because a combo box selects the first row added to an
    // empty list by itself.
    if (picker->currentIndex() != index) picker->setCurrentIndex(index);
    // New rows or a new choice can change the shown text without any resize, so the tool tip is
    // brought up to date here.
    if (ours) ours->updateToolTip();
}

} // namespace flintel
