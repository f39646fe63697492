#include "app/AboutPanel.h"

#include "app/BrandViews.h"
#include "app/Controls.h"
#include "app/Links.h"
#include "app/Style.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace flintel {

namespace {

// The wordmark as an image in the credits, a link to the maker's home page.
class LogoImageLink : public QLabel {
public:
    LogoImageLink() {
        setObjectName(QStringLiteral("aboutLogoLink"));
        setPixmap(QPixmap::fromImage(QuarvoLogo::logoImage(2)));
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("quarvo"));
        setAlignment(Qt::AlignCenter);
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    void mouseReleaseEvent(QMouseEvent*) override { Links::open(Links::makerHome()); }
    // Return opens the link rather than close the panel by its default button.
    void keyPressEvent(QKeyEvent* event) override {
        if (Style::isActivationKey(event)) {
            Links::open(Links::makerHome());
            return;
        }
        QLabel::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent* event) override {
        QLabel::paintEvent(event);
        QPainter painter(this);
        Style::drawFocusFrame(painter, this, rect());
    }
};

} // namespace

AboutPanel::AboutPanel(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("aboutPanel"));
    setWindowTitle(QStringLiteral("About Flintel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 20, 28, 20);
    column->setSpacing(6);

    auto* icon = new PixelCard(3);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    auto* name = Style::plainLabel(QStringLiteral("Flintel"));
    Style::setScaledFont(name, 15, QFont::Bold);
    column->addWidget(name, 0, Qt::AlignHCenter);
    // The version alone: no build number beside it.
    auto* version = Style::plainLabel(QStringLiteral("Version ") + QApplication::applicationVersion(), true);
    Style::setScaledFont(version, 12);
    column->addWidget(version, 0, Qt::AlignHCenter);

    column->addSpacing(8);
    auto* firmware = new LinkLabel();
    firmware->setObjectName(QStringLiteral("aboutFirmwareLink"));
    Style::setScaledFont(firmware, 12);
    firmware->setLink(firmwareLinkText(), Links::firmwareList(), false);
    column->addWidget(firmware, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    column->addWidget(new LogoImageLink(), 0, Qt::AlignHCenter);

    column->addSpacing(8);
    auto* ok = new QPushButton(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("aboutOK"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    column->addWidget(ok, 0, Qt::AlignHCenter);
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    // The panel opens on OK, so Return closes it as it closes any About box;
    // the links come first in the Tab order and would otherwise take the
    // focus, and Return with it.
    ok->setFocus(Qt::OtherFocusReason);
}

} // namespace flintel
