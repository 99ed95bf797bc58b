// A window's screenshot as saved to a file, and what a test can ask of its
// pixels: the colour at a point, whether anything is drawn in an area (text
// on a label or a button), and how dark the darkest pixel there is (enabled
// text is drawn darker than disabled text).
#pragma once

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <filesystem>
#include <string>

namespace kvl::test {

// A button's text lies this far inside its frame.
inline constexpr int kButtonFrame = 6;
// The darkest pixel of an enabled caption is at most this light; a greyed
// one is lighter than an enabled one by at least kGreyedLighter.
inline constexpr int kDarkText = 80;
inline constexpr int kGreyedLighter = 48;

// Saves the window's picture as PNG under name in the working directory and
// gives the picture read back from that file.
inline QImage SavedScreenshot(QWidget &window, const std::string &name) {
  const QString file = QString::fromStdString((std::filesystem::current_path() / name).string());
  if (!window.grab().save(file, "PNG"))
    return {};
  return QImage(file).convertToFormat(QImage::Format_RGB32);
}

// The area of a widget of the window, in window pixels, shrunk by inset on each side.
inline QRect AreaOf(const QWidget &widget, int inset = 0) {
  return widget.geometry().adjusted(inset, inset, -inset, -inset);
}

// The colour at the middle of the widget's area.
inline QColor ColourInside(const QImage &image, const QWidget &widget) {
  return image.pixelColor(AreaOf(widget).center());
}

// Pixels in area that differ from background by more than a shade.
inline int InkIn(const QImage &image, const QRect &area, const QColor &background) {
  constexpr int kShade = 24;
  int ink = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      const int difference = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                             std::abs(c.blue() - background.blue());
      ink += difference > kShade ? 1 : 0;
    }
  return ink;
}

// The lightness of the darkest pixel in area, 0 (black) to 255.
inline int DarkestIn(const QImage &image, const QRect &area) {
  int darkest = 255;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      darkest = std::min(darkest, image.pixelColor(x, y).lightness());
  return darkest;
}

} // namespace kvl::test
