#pragma once
// Small controls the window is built from: a grouped-form section, a link, a
// spinner, a middle-truncated label, the result symbols, and a way to fill a
// picker without disturbing it when its rows are unchanged.
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QKeySequence>
#include <QLineEdit>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include <span>
#include <vector>

class QTimer;
class QVBoxLayout;

namespace flintel {

/// One section of the grouped form: a rounded box of labelled rows, and an
/// optional footer under it.
class FormSection : public QWidget {
    Q_OBJECT
public:
    explicit FormSection(QWidget* parent = nullptr);
    /// The rows of the box.
    QFormLayout* form() const { return form_; }
    /// The footer under the box (empty by default).
    QVBoxLayout* footer() const { return footer_; }
    /// The labels of every row, shown or not.
    QList<QLabel*> labels() const;

private:
    QFormLayout* form_;
    QVBoxLayout* footer_;
};

/// The rounded box of a section.
class SectionBox : public QWidget {
    Q_OBJECT
public:
    explicit SectionBox(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// A text that opens a web page when clicked; "↗" may follow the text.
class LinkLabel : public QLabel {
    Q_OBJECT
public:
    explicit LinkLabel(QWidget* parent = nullptr);
    /// Shows `text` (verbatim) leading to `url`; `secondary` dims it.
    void setLink(const QString& text, const QUrl& url, bool secondary);
    const QUrl& url() const { return url_; }
    /// The text as drawn at the link's current width.
    QString shownText() const;
    /// Opens the page, as a click does.
    void activate();
    /// Room for a few characters: a long link is shortened in the middle, keeping
    /// its end (a size, the arrow) in view, rather than widen the window.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QUrl url_;
};

/// A check box whose box keeps an edge that can be seen, checked or not, in a
/// light or a dark palette: the style draws the edge a shade off the window
/// colour, which vanishes against a dark section.
class CheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit CheckBox(const QString& text, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// A one-line text field whose editing keys win over the window's shortcuts
/// while it has the focus: on X11, Ctrl+K deletes to the end of the line here
/// rather than clean the card, as Ctrl+Backspace deletes a word.
class TextField : public QLineEdit {
    Q_OBJECT
public:
    explicit TextField(QWidget* parent = nullptr);
    /// The editing actions of a line of text; their keys are the platform's.
    static std::span<const QKeySequence::StandardKey> editingKeys();
    /// Whether `key` is one of the platform's editing keys of a line of text.
    static bool isEditingKey(const QKeyEvent& key);

protected:
    bool event(QEvent* event) override;
};

/// A small indeterminate progress indicator.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* timer_;
    int step_ = 0;
};

/// A one-line label that truncates its text in the middle, and shows the
/// whole text as its tooltip while it does. Its height never changes with its
/// text, so a new text repaints it without laying the window out again.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    /// The text as drawn at the label's current width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

public:
    /// Where the text sits: at the right (the default) or the left.
    void setAlignment(Qt::Alignment alignment) { alignment_ = alignment; update(); }

private:
    void updateToolTip();
    Qt::Alignment alignment_ = Qt::AlignRight;

private:
    QString text_;
};

/// The filled check-mark circle of a success or the filled warning triangle of
/// a failure.
class StatusSymbol : public QWidget {
    Q_OBJECT
public:
    enum class Kind { success, failure };
    explicit StatusSymbol(QWidget* parent = nullptr);
    void setKind(Kind kind);
    Kind kind() const { return kind_; }
    /// What the symbol of `kind` says, as a screen reader reads it.
    static QString accessibleText(Kind kind);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind kind_ = Kind::success;
};

/// A picker of the window. It changes only when the user chooses a row: a
/// mouse wheel passing over it while another control has the focus scrolls
/// nothing, so a card or a device can't be switched by accident.
///
/// A chosen row too long for the picker is shortened in the middle, keeping its
/// end (a size, a date) in view, and the whole row shows as its tooltip. A row
/// may protect its last characters (a card's size) from shortening.
class Picker : public QComboBox {
    Q_OBJECT
public:
    /// The item data role holding how many trailing characters of a row are
    /// never shortened.
    static constexpr int kKeptEndRole = Qt::UserRole + 1;

    explicit Picker(QWidget* parent = nullptr);
    /// The chosen row as drawn at the picker's current width.
    QString shownText() const;
    /// Room for a few characters: the picker takes the width its row gives it
    /// and shortens its text rather than widen the window.
    QSize minimumSizeHint() const override;
    /// Shows the whole chosen row as the tooltip while it is shortened.
    void updateToolTip();

    /// Opens the list no wider than the window (nor the screen): a long row is
    /// shortened in the middle there too.
    void showPopup() override;

protected:
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    /// Keeps Return and Enter in the open list from reaching the window.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QRect textRect() const;
};

/// One row of a picker; a separator has no text and no value. `keptEnd`
/// trailing characters of the text are never shortened.
struct PickerRow {
    QString text;
    QVariant value;
    bool separator = false;
    int keptEnd = 0;
    bool operator==(const PickerRow&) const = default;
};

/// Replaces the picker's rows when they differ from `rows`, then selects the
/// row carrying `value` (none when no row does). Sends no change signals.
void setPickerRows(QComboBox* picker, const std::vector<PickerRow>& rows, const QVariant& value);

} // namespace flintel
