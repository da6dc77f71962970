#pragma once
// Where the window's compiled-in resources live (qt_add_resources in
// CMakeLists.txt). Load images through QIcon so that the @2x file is taken on
// hi-DPI screens.

#include <QString>

inline const QString ctLogoResource = QStringLiteral(":/gui/logo.png");
