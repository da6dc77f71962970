#pragma once
// The Qt application object that the parsers' Qt types want, made once per
// fuzzing process from libFuzzer's initialiser and never torn down.

#include <QCoreApplication>

inline void StartQtForFuzzing(int* argc, char*** argv) {
  static QCoreApplication* lApp = new QCoreApplication(*argc, *argv);
  (void)lApp;
}
