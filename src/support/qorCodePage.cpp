/*
 * Converts between Windows-1252 bytes and Qt text one character at a time. A byte below 0x80 or
 * from 0xA0 up is its own code point, and the 32 bytes 0x80..0x9F go through the table in both
 * directions. The UTF-8 helpers only chain these conversions through a QString.
 */
#include "qorCodePage.h"

#include <QList>
#include <array>

namespace {

// Code points of the bytes 0x80..0x9F; the rest of the page equals Latin-1.
constexpr std::array<char16_t, 32> caHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char16_t ByteToChar(unsigned char pByte) {
  if (pByte >= 0x80 && pByte <= 0x9F) return caHighControls[pByte - 0x80];
  return pByte;
}

// The direct ranges are tested first and the table is searched only otherwise: U+20AC is entry 0
// and gives byte 0x80, while U+0100 is in neither and becomes '?'.
char CharToByte(char32_t pChar) {
  if (pChar < 0x80 || (pChar >= 0xA0 && pChar <= 0xFF)) return static_cast<char>(pChar);
  for (std::size_t i = 0; i < caHighControls.size(); ++i) {
    if (caHighControls[i] == pChar) return static_cast<char>(0x80 + i);
  }
  return '?';
}

}  // namespace

QString AnsiToText(std::string_view pBytes) {
  QString lText(static_cast<qsizetype>(pBytes.size()), Qt::Uninitialized);
  QChar* lOut = lText.data();
  for (char c : pBytes) *lOut++ = QChar(ByteToChar(static_cast<unsigned char>(c)));
  return lText;
}

std::string TextToAnsi(QStringView pText) {
  std::string lBytes;
  lBytes.reserve(static_cast<std::size_t>(pText.size()));
  // toUcs4 joins a surrogate pair into one code point, so a character outside the BMP yields a
  // single '?'.
  for (char32_t lChar : pText.toUcs4()) lBytes.push_back(CharToByte(lChar));
  return lBytes;
}

std::string Utf8ToAnsi(std::string_view pUtf8) {
  return TextToAnsi(QString::fromUtf8(pUtf8.data(), static_cast<qsizetype>(pUtf8.size())));
}

std::string AnsiToUtf8(std::string_view pBytes) {
  return AnsiToText(pBytes).toUtf8().toStdString();
}
