#pragma once
// The drawn identity: the pixel SD card, the maker's wordmark (a link to its
// home page) and the window's header. Each picture is painted cell by cell
// from its character map, so it stays crisp at any cell size.
#include <QColor>
#include <QImage>
#include <QRectF>
#include <QWidget>

#include <utility>
#include <vector>

class QPainter;

namespace flintel {

/// The pixel SD card with the maker's stripe and initial on its label.
class PixelCard : public QWidget {
    Q_OBJECT
public:
    /// A card of 20 by 23 cells of `pixel` points each.
    explicit PixelCard(double pixel, QWidget* parent = nullptr);
    /// Paints the card with its top left corner at the painter's origin.
    static void drawCard(QPainter& painter, double pixel);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double pixel_;
};

/// The maker's wordmark; clicking it opens the maker's home page.
class QuarvoLogo : public QWidget {
    Q_OBJECT
public:
    /// A wordmark of 28 by 7 cells of `pixel` points each.
    explicit QuarvoLogo(double pixel, QWidget* parent = nullptr);

    /// Every filled cell, row by row and left to right, with its colour.
    static std::vector<std::pair<QRectF, QColor>> logoRects(double pixel);
    /// Palette colour (digit - 1) for "1" to "5"; the label colour at 0.7 alpha
    /// for any other character, so the letters follow the appearance.
    static QColor logoColor(char cell);
    /// Paints the wordmark with its top left corner at the painter's origin.
    static void drawLogo(QPainter& painter, double pixel);
    /// The wordmark as an image of 28 by 7 cells (for the About panel), drawn
    /// anew on every call so it picks up the current label colour.
    static QImage logoImage(double pixel);
    /// Opens the maker's home page, as a click, Return or Space does.
    void activate();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    double pixel_;
};

/// The top of the window: the card, the product name and its tagline.
class Header : public QWidget {
    Q_OBJECT
public:
    explicit Header(QWidget* parent = nullptr);
};

} // namespace flintel
