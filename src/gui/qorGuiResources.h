#pragma once
// Where the window's compiled-in resources live (qt_add_resources in
// CMakeLists.txt), and how they are loaded.

#include <QIcon>
#include <QString>

inline const QString ctLogoResource = QStringLiteral(":/gui/logo.png");
inline const QString ctLogo2xResource = QStringLiteral(":/gui/logo@2x.png");

// Both sizes, named: QIcon looks for "@2x" by itself only when the whole
// program runs at twice the scale, not for a window on a second, denser
// screen. Draw with pixmap(size, devicePixelRatio).
inline QIcon LogoIcon() {
  QIcon lIcon;
  lIcon.addFile(ctLogoResource);
  lIcon.addFile(ctLogo2xResource);
  return lIcon;
}
