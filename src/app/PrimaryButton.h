#pragma once
// The primary button's look: a dark label on an accent rounded rectangle,
// dimmed when disabled and darkened a little while pressed.
#include <QPushButton>

namespace flintel {

class PrimaryButton : public QPushButton {
    Q_OBJECT
public:
    explicit PrimaryButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    /// The label's opacity: 1.0 enabled, 0.45 disabled.
    double labelOpacity() const { return isEnabled() ? 1.0 : 0.45; }
    /// The background's opacity: 1.0 enabled, 0.4 disabled.
    double backgroundOpacity() const { return isEnabled() ? 1.0 : 0.4; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace flintel
