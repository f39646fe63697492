#pragma once
// What the window draws over its content: the "Update Available" capsule near
// the top right corner and the accent frame shown while a file is dragged over.
#include <QPushButton>
#include <QWidget>

namespace flintel {

/// A small capsule button: an accent dot and "Update Available".
class UpdateButton : public QPushButton {
    Q_OBJECT
public:
    explicit UpdateButton(QWidget* parent = nullptr);
    /// Shows `version` in the help text, "Flintel <version> is available.".
    void setVersion(const QString& version);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// The accent frame around the window while a drag it accepts hovers over it;
/// clicks and drops pass through it.
class DropHighlight : public QWidget {
    Q_OBJECT
public:
    explicit DropHighlight(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace flintel
