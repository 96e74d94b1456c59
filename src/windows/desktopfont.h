#pragma once

class QWidget;

// The windows' fonts and the sizes around them are designed in pixels for
// a desktop font of up to DesignedDesktopPointSize at 96 dots per inch. A
// larger desktop font (the application's font, as the desktop or qt6ct sets
// it, or a higher logical density) scales them by the same factor; a
// smaller one keeps the design:
//   size = max(designed, designed * desktop font points * dpi / 96 / 11).
inline constexpr double DesignedDesktopPointSize = 11.0;

// The factor for the desktop font now, at least 1.
double DesktopFontScale();
// A designed size in pixels as the desktop font asks for it.
int FollowingDesktopFont(int designedPixels);
// Sets the widget's font to a designed pixel size, following the desktop font.
void SetDesignedFontPixelSize(QWidget *widget, int designedPixelSize);
