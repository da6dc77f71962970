#include "qorCodePage.h"
#include "qorRCX.h"
#include "qorRCXClass.h"
#include "qorRCXKeys.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

const QString ctLongKeyA = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
const QString ctLongKeyB = QStringLiteral("0123456789ABCDEFGHIJ");

TRCXEncoderDecoder Coder(const QString& ptKeyA, const QString& ptKeyB) {
  TRCXEncoderDecoder lCoder;
  lCoder.SetKeyA(ptKeyA);
  lCoder.SetKeyB(ptKeyB);
  return lCoder;
}

TRCXEncoderDecoder Coder(const TRCXKeyPair& pcPair) { return Coder(pcPair.KeyA, pcPair.KeyB); }

std::string Encode(TRCXEncoderDecoder pcCoder, const QString& ptText, int plFieldLen) {
  pcCoder.SetData(ptText);
  pcCoder.SetFieldLen(plFieldLen);
  pcCoder.Encode();
  return pcCoder.Encoded();
}

// Check and decode as a caller does; a null text when the check fails.
QString Decode(TRCXEncoderDecoder pcCoder, const std::string& ptCode) {
  pcCoder.SetEncoded(ptCode);
  if (!pcCoder.CheckCode()) return QString();
  pcCoder.Decode();
  return pcCoder.Data();
}

// A code assembled by hand, for headers that Encode never writes.
std::string Assemble(std::string_view ptHeader, std::string_view ptPad, std::string_view ptText) {
  const std::string lA = TextToAnsi(ctLongKeyA);
  const std::string lB = TextToAnsi(ctLongKeyB);
  return BytesToHex(EncryptWithKey(EncryptWithKey(ptHeader, lB) + std::string(ptPad) + EncryptWithKey(ptText, lB), lA));
}

bool IsUpperHex(const std::string& ptText) {
  return ptText.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

}  // namespace

TEST(RcxCode, MaxDataLenAndCodeSize) {
  struct TCase {
    int clFieldLen;
    int clMaxDataLen;
    int clCodeSize;
  };
  for (const TCase& c : {TCase{128, 60, 64}, TCase{64, 28, 32}, TCase{7, 0, 3}, TCase{0, -4, 0},
                         TCase{255, 123, 127}}) {
    TRCXEncoderDecoder lCoder;
    lCoder.SetFieldLen(c.clFieldLen);
    EXPECT_EQ(lCoder.MaxDataLen(), c.clMaxDataLen) << c.clFieldLen;
    EXPECT_EQ(lCoder.GetCodeSize(), c.clCodeSize) << c.clFieldLen;
  }
}

TEST(RcxCode, CodeSizeAboveByteRangeFollowsTheText) {
  TRCXEncoderDecoder lCoder;
  lCoder.SetFieldLen(256);
  EXPECT_EQ(lCoder.GetCodeSize(), 255);  // raised to 255, capped by FieldLen above it
  lCoder.SetFieldLen(2000);
  lCoder.SetData(QString(300, u'x'));
  for (int n = 0; n < 50; ++n) {
    const int lSize = lCoder.GetCodeSize();
    ASSERT_GE(lSize, 608);
    ASSERT_LE(lSize, 617);
  }
  lCoder.SetFieldLen(610);
  for (int n = 0; n < 50; ++n) ASSERT_LE(lCoder.GetCodeSize(), 610);
}

// With FieldLen 128 the code is 64 bytes until the text no longer fits; then
// it grows to the header and the text with no pad and no filler.
TEST(RcxCode, CodeLengthsForFieldLen128) {
  struct TCase {
    int clTextLength;
    std::size_t clCodeLength;
  };
  const TRCXEncoderDecoder lCoder = Coder(CredentialKeyPair());
  for (const TCase& c : {TCase{0, 128}, TCase{15, 128}, TCase{42, 128}, TCase{52, 128}, TCase{60, 128},
                         TCase{64, 136}, TCase{200, 408}}) {
    const QString lText = QString(c.clTextLength, u'k');
    for (int n = 0; n < 10; ++n) {
      const std::string lCode = Encode(lCoder, lText, 128);
      ASSERT_GE(lCode.size(), c.clCodeLength) << c.clTextLength;
      // Only texts that leave no room for the largest pad reach the nominal size exactly.
      if (c.clTextLength <= 52 || c.clTextLength >= 64) {
        ASSERT_EQ(lCode.size(), c.clCodeLength) << c.clTextLength;
      }
      ASSERT_TRUE(IsUpperHex(lCode)) << lCode;
      ASSERT_EQ(Decode(lCoder, lCode), lText) << c.clTextLength;
    }
  }
}

TEST(RcxCode, SameTextTwiceGivesDifferentCodesThatBothDecode) {
  const TRCXEncoderDecoder lCoder = Coder(ChallengeKeyPair());
  const QString lText = QStringLiteral("Abc1de(fGhIjKl");
  const std::string lFirst = Encode(lCoder, lText, 128);
  const std::string lSecond = Encode(lCoder, lText, 128);
  EXPECT_NE(lFirst, lSecond);
  EXPECT_EQ(Decode(lCoder, lFirst), lText);
  EXPECT_EQ(Decode(lCoder, lSecond), lText);
}

TEST(RcxCode, NoRoomForPadMeansNoRandomBytes) {
  const TRCXEncoderDecoder lCoder = Coder(CredentialKeyPair());
  const QString lText(64, u'q');
  EXPECT_EQ(Encode(lCoder, lText, 128), Encode(lCoder, lText, 128));
}

// Codes without pad or filler are fixed; they pin the whole construction and,
// for the system's pairs, the key texts the server shares.
TEST(RcxCode, KnownCodes) {
  struct TCase {
    const char* ctName;
    QString ctKeyA;
    QString ctKeyB;
    QString ctText;
    int clFieldLen;
    std::string ctCode;
  };
  const QString lMueller = QStringLiteral("M\u00FCller");
  const std::vector<TCase> laCases = {
      {"plain", ctLongKeyA, ctLongKeyB, QStringLiteral("Hello"), 5, "7746D3C3AB4916176C"},
      {"empty", ctLongKeyA, ctLongKeyB, QString(), 0, "7746D3C6"},
      {"fallback", QStringLiteral("short"), QStringLiteral("keys"), QStringLiteral("x"), 1, "F235A7F975"},
      {"protocol", ProtocolKeyPair().KeyA, ProtocolKeyPair().KeyB, lMueller, 6, "0A0827BF4AA9D6AEC19B"},
      {"credential", CredentialKeyPair().KeyA, CredentialKeyPair().KeyB, lMueller, 6, "B92196B2503D7B013487"},
      {"challenge", ChallengeKeyPair().KeyA, ChallengeKeyPair().KeyB, lMueller, 6, "97157F18769EBB7F9B07"},
  };
  for (const auto& c : laCases) {
    const TRCXEncoderDecoder lCoder = Coder(c.ctKeyA, c.ctKeyB);
    EXPECT_EQ(Encode(lCoder, c.ctText, c.clFieldLen), c.ctCode) << c.ctName;
    EXPECT_EQ(Decode(lCoder, c.ctCode), c.ctText) << c.ctName;
  }
}

TEST(RcxCode, EmptyTextHeader) {
  const TRCXEncoderDecoder lCoder = Coder(ctLongKeyA, ctLongKeyB);
  const std::string lCode = Encode(lCoder, QString(), 128);
  ASSERT_EQ(lCode.size(), 128u);
  const std::string lInner = DecryptWithKey(HexToBytes(lCode), TextToAnsi(ctLongKeyA));
  const std::string lHeader = DecryptWithKey(lInner.substr(0, 4), TextToAnsi(ctLongKeyB));
  EXPECT_EQ(static_cast<std::uint8_t>(lHeader[0]) % 4, 0);
  EXPECT_LE(static_cast<std::uint8_t>(lHeader[0]) / 4, 8);
  EXPECT_EQ(lHeader.substr(1), "000");
  EXPECT_EQ(Decode(lCoder, lCode), QString(""));
}

TEST(RcxCode, LowerCaseCodeDecodes) {
  const TRCXEncoderDecoder lCoder = Coder(CredentialKeyPair());
  const std::string lCode = Encode(lCoder, QStringLiteral("user@example.org"), 128);
  EXPECT_EQ(Decode(lCoder, QString::fromLatin1(lCode).toLower().toStdString()), QStringLiteral("user@example.org"));
}

// Each character is one byte, so the header counts what the 8-bit form holds:
// a character outside the code page and a surrogate pair each become one '?'.
TEST(RcxCode, CharactersBeyondTheCodePageCountOnce) {
  const TRCXEncoderDecoder lCoder = Coder(ctLongKeyA, ctLongKeyB);
  const QString lText = QStringLiteral("\u20AC\U0001F600\u4E2Dx\u00FF");
  const std::string lCode = Encode(lCoder, lText, 0);
  EXPECT_EQ(lCode.size(), 2u * (4 + 5));
  EXPECT_EQ(Decode(lCoder, lCode), QStringLiteral("\u20AC??x\u00FF"));
}

TEST(RcxCode, TextLengthLimit) {
  const TRCXEncoderDecoder lCoder = Coder(ctLongKeyA, ctLongKeyB);
  const QString lLongest(999, u'z');
  EXPECT_EQ(Decode(lCoder, Encode(lCoder, lLongest, 0)), lLongest);
  EXPECT_THROW(Encode(lCoder, QString(1000, u'z'), 0), ERCXConversionError);
}

// Both keys are replaced by the fallback pair as soon as either has 16
// characters or fewer, so such a code decodes with any other short keys.
TEST(RcxCode, FallbackPairReplacesShortKeys) {
  struct TCase {
    int clLengthA;
    int clLengthB;
    bool cbFallback;
  };
  const TRCXEncoderDecoder lShort = Coder(QString(), QStringLiteral("x"));
  for (const TCase& c : {TCase{16, 40, true}, TCase{40, 16, true}, TCase{0, 0, true}, TCase{17, 17, false}}) {
    const TRCXEncoderDecoder lCoder = Coder(QString(c.clLengthA, u'a'), QString(c.clLengthB, u'b'));
    const std::string lCode = Encode(lCoder, QStringLiteral("fallback test"), 0);
    EXPECT_EQ(Decode(lCoder, lCode), QStringLiteral("fallback test")) << c.clLengthA << "/" << c.clLengthB;
    EXPECT_EQ(Decode(lShort, lCode) == QStringLiteral("fallback test"), c.cbFallback)
        << c.clLengthA << "/" << c.clLengthB;
  }
}

TEST(RcxCode, CodeOfAnotherPairFailsTheCheck) {
  const std::vector<TRCXKeyPair> laPairs = {ProtocolKeyPair(), CredentialKeyPair(), ChallengeKeyPair()};
  for (std::size_t lMaker = 0; lMaker < laPairs.size(); ++lMaker) {
    // No pad, no filler: the same code on every run.
    const std::string lCode = Encode(Coder(laPairs[lMaker]), QStringLiteral("4F0A9B3E7C21D58A"), 0);
    for (std::size_t lReader = 0; lReader < laPairs.size(); ++lReader) {
      TRCXEncoderDecoder lCoder = Coder(laPairs[lReader]);
      lCoder.SetEncoded(lCode);
      EXPECT_EQ(lCoder.CheckCode(), lMaker == lReader) << lMaker << " read by " << lReader;
    }
  }
}

TEST(RcxCode, ShortCodeIsRejectedAndDecodeLeavesDataAlone) {
  for (const std::string lCode : {"", "7746D3C6", "ZZZZZZZZ"}) {
    TRCXEncoderDecoder lCoder = Coder(ctLongKeyA, ctLongKeyB);
    lCoder.SetData(QStringLiteral("kept"));
    lCoder.SetEncoded(lCode);
    EXPECT_FALSE(lCoder.CheckCode()) << lCode;
    EXPECT_NO_THROW(lCoder.Decode()) << lCode;
    EXPECT_EQ(lCoder.Data(), QStringLiteral("kept")) << lCode;
  }
}

TEST(RcxCode, DecodeOfAnInvalidCodeThrows) {
  const std::string lValid = "7746D3C3AB4916176C";  // "Hello" under the long keys
  const std::string lForeign = Encode(Coder(ChallengeKeyPair()), QStringLiteral("Hello"), 0);
  for (const std::string& lCode : {std::string("not a hex code"), "77XX" + lValid.substr(4), lValid.substr(0, 6) + "ZZZ",
                                  lForeign, std::string(40, 'F')}) {
    TRCXEncoderDecoder lCoder = Coder(ctLongKeyA, ctLongKeyB);
    lCoder.SetData(QStringLiteral("kept"));
    lCoder.SetEncoded(lCode);
    EXPECT_FALSE(lCoder.CheckCode()) << lCode;
    EXPECT_THROW(lCoder.Decode(), ERCXConversionError) << lCode;
    EXPECT_EQ(lCoder.Data(), QStringLiteral("kept")) << lCode;
  }
}

// The header is not trusted: a length or pad beyond the end of the code gives
// whatever follows, never a read past it.
TEST(RcxCode, DecodeTakesTheShorterRest) {
  struct TCase {
    std::string ctHeader;
    std::string ctPad;
    std::string ctStored;
    QString ctText;
  };
  const std::vector<TCase> laCases = {
      {std::string("\x00" "050", 4), "", "Hello", QStringLiteral("Hello")},
      {std::string("\x04" "999", 4), "p", "", QString()},                  // pad 1, then nothing
      {std::string("\x24" "003", 4), "12345678", "", QString()},           // pad 9 beyond the end
      {std::string("\x08" "003", 4), "12", "abcdef", QStringLiteral("abc")},  // pad 2, then 3 bytes
      {std::string("\x27" "002", 4), "123456789", "XYZ", QStringLiteral("XY")},  // 39 / 4 = pad 9
  };
  for (const auto& c : laCases) {
    TRCXEncoderDecoder lCoder = Coder(ctLongKeyA, ctLongKeyB);
    lCoder.SetEncoded(Assemble(c.ctHeader, c.ctPad, c.ctStored));
    ASSERT_TRUE(lCoder.CheckCode()) << c.ctStored;
    lCoder.Decode();
    EXPECT_EQ(lCoder.Data(), c.ctText) << c.ctStored;
  }
  // A valid code cut inside its data, and one with a bad pair there.
  const std::string lValid = "7746D3C3AB4916176C";
  EXPECT_EQ(Decode(Coder(ctLongKeyA, ctLongKeyB), lValid.substr(0, 12)), QStringLiteral("He"));
  EXPECT_EQ(Decode(Coder(ctLongKeyA, ctLongKeyB), lValid.substr(0, 14) + "G" + lValid.substr(15)),
            QStringLiteral("Hel"));
}

TEST(RcxCode, IsNumber) {
  struct TCase {
    QString ctText;
    bool cbNumber;
  };
  for (const auto& c : {TCase{QString(), true}, TCase{QStringLiteral("0123456789"), true},
                        TCase{QStringLiteral("12a"), false}, TCase{QStringLiteral(" 1"), false},
                        TCase{QStringLiteral("-1"), false}, TCase{QStringLiteral("\u0661"), false},
                        TCase{QStringLiteral("/:"), false}}) {
    EXPECT_EQ(TRCXEncoderDecoder::IsNumber(c.ctText), c.cbNumber) << c.ctText.toStdString();
  }
}

// Several threads encode at once through the shared random source.
TEST(RcxCode, ConcurrentEncodesStayDecodable) {
  constexpr int clThreads = 4;
  constexpr int clRounds = 40;
  std::vector<int> laFailures(clThreads, 0);
  std::vector<std::thread> laThreads;
  for (int t = 0; t < clThreads; ++t) {
    laThreads.emplace_back([t, &laFailures] {
      const TRCXEncoderDecoder lCoder = Coder(CredentialKeyPair());
      for (int n = 0; n < clRounds; ++n) {
        const QString lText = QStringLiteral("thread %1 round %2").arg(t).arg(n);
        if (Decode(lCoder, Encode(lCoder, lText, 128)) != lText) ++laFailures[t];
      }
    });
  }
  for (auto& lThread : laThreads) lThread.join();
  for (int t = 0; t < clThreads; ++t) EXPECT_EQ(laFailures[t], 0) << t;
}
