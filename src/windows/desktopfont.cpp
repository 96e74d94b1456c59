#include "windows/desktopfont.h"

#include <QApplication>
#include <QFont>
#include <QScreen>
#include <QWidget>

#include <cmath>

namespace {

// The pixels a point takes at 96 dots per inch, the density the sizes are
// designed for.
constexpr double DesignedPixelsPerPoint = 96.0 / 72.0;

// The desktop font's height in pixels: its points at the screen's logical
// density (a desktop enlarges text by either), or its pixels when set so.
double DesktopFontPixels()
{
    const QFont font = QApplication::font();
    if (font.pointSizeF() <= 0)
        return font.pixelSize();
    const QScreen *screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return font.pointSizeF() * dpi / 72.0;
}

} // namespace

double DesktopFontScale()
{
    return std::max(1.0, DesktopFontPixels() / (DesignedDesktopPointSize * DesignedPixelsPerPoint));
}

int FollowingDesktopFont(int designedPixels)
{
    return std::max(designedPixels, int(std::lround(designedPixels * DesktopFontScale())));
}

void SetDesignedFontPixelSize(QWidget *widget, int designedPixelSize)
{
    QFont font = widget->font();
    font.setPixelSize(FollowingDesktopFont(designedPixelSize));
    widget->setFont(font);
}
