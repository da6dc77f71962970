#pragma once
// The 8-bit code page of the protocol and the cipher keys: Windows-1252 on every
// platform, because the server and the key texts expect exactly those bytes.
// The five bytes that 1252 leaves undefined map to the C1 controls with the same
// value (as Windows does), so every byte survives a round trip through text.

#include <QString>
#include <QStringView>
#include <string>
#include <string_view>

// Bytes to text, one character per byte; never fails.
QString AnsiToText(std::string_view pBytes);

// Text to bytes, one byte per character (a surrogate pair is one character);
// characters outside the code page become '?'.
std::string TextToAnsi(QStringView pText);

// Convenience for command-line texts and JSON, which arrive as UTF-8.
std::string Utf8ToAnsi(std::string_view pUtf8);
std::string AnsiToUtf8(std::string_view pBytes);
