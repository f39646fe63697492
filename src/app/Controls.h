#pragma once
// Small controls the window is built from: a grouped-form section, a link, a
// spinner, a middle-truncated label, the result symbols, and a way to fill a
// picker without disturbing it when its rows are unchanged.
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QUrl>
#include <QVariant>
#include <QWidget>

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
    /// Opens the page, as a click does.
    void activate();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QUrl url_;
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

/// A one-line label that truncates its text in the middle.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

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
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind kind_ = Kind::success;
};

/// One row of a picker; a separator has no text and no value.
struct PickerRow {
    QString text;
    QVariant value;
    bool separator = false;
    bool operator==(const PickerRow&) const = default;
};

/// Replaces the picker's rows when they differ from `rows`, then selects the
/// row carrying `value` (none when no row does). Sends no change signals.
void setPickerRows(QComboBox* picker, const std::vector<PickerRow>& rows, const QVariant& value);

} // namespace flintel
