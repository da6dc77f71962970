/*
 * Checks that AnsiToText and TextToAnsi convert between single bytes and Qt text as Windows-1252
 * does, and that all 256 byte values come back unchanged.
 */
#include "qorCodePage.h"

#include <gtest/gtest.h>

TEST(CodePage, EveryByteSurvivesTheRoundTrip) {
  std::string lAll;
  for (int i = 0; i < 256; ++i) lAll.push_back(static_cast<char>(i));
  const QString lText = AnsiToText(lAll);
  ASSERT_EQ(lText.size(), 256);
  EXPECT_EQ(TextToAnsi(lText), lAll);
}

TEST(CodePage, MapsLikeWindows1252) {
  struct Case { unsigned char byte; char16_t unit; };
  // The bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no Windows-1252 character and map to the code
  // point of the same value, which lets the full round trip succeed.
  const Case lCases[] = {{0x80, 0x20AC}, {0x81, 0x0081}, {0x8D, 0x008D}, {0x8F, 0x008F},
                         {0x90, 0x0090}, {0x9D, 0x009D}, {0x9F, 0x0178}, {0xE4, 0x00E4},
                         {0x41, 0x0041}, {0x00, 0x0000}};
  for (const Case& c : lCases) {
    const std::string lByte(1, static_cast<char>(c.byte));
    EXPECT_EQ(AnsiToText(lByte), QString(QChar(c.unit))) << int(c.byte);
    EXPECT_EQ(TextToAnsi(QString(QChar(c.unit))), lByte) << int(c.byte);
  }
}

TEST(CodePage, CharactersOutsideThePageBecomeQuestionMarks) {
  // One '?' per character: a surrogate pair is one character, not two.
  EXPECT_EQ(TextToAnsi(QStringLiteral(u"a\u0142b")), "a?b");
  EXPECT_EQ(TextToAnsi(QString::fromUtf8("x\xF0\x9F\x98\x80y")), "x?y");
  EXPECT_EQ(Utf8ToAnsi("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"), "Gr\xFC\xDF" "e \x80");
  EXPECT_EQ(AnsiToUtf8("Gr\xFC\xDF" "e \x80"), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
}
