#pragma once
// Readable test failures: gtest prints QString as its UTF-8 text instead of
// the bytes of each character.

#include <QString>

#include <ostream>

inline void PrintTo(const QString& ptText, std::ostream* pcOut) { *pcOut << '"' << ptText.toStdString() << '"'; }
