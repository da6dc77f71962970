/*
 * Checks the fixed key texts of the three key pairs and the fallback pair: their lengths, that
 * each converts to Windows-1252 bytes and back unchanged, which classes of byte each holds, and
 * that no two are equal. ClassOf maps each byte to one bit of TKeyClass. A key's repertoire is the
 * OR of the bits it may use, so one AND tests a byte against it, and the OR of all classes seen is
 * compared with the repertoire.
 */
#include "qorCodePage.h"
#include "qorRCXKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Character classes of the key texts, by their Windows-1252 byte.
enum TKeyClass : unsigned {
  // Each class is its own bit, so a set of classes is their OR and testing membership takes one
  // AND.
  kcUpper = 1,
  kcLower = 2,
  kcDigit = 4,
  kcPunct = 8,
  kcSpace = 16,
  kcLatinLetter = 32,
  kcLatinSign = 64,
  kcTypographic = 128,  // 0x80 to 0x9F
  kcControl = 256,      // anything no key may hold
};

// Returns exactly one class bit per byte, so the order of the tests matters: the space 0x20 is
// caught before the printable-ASCII test, which starts above 0x20, and 0x7F and all bytes below
// 0x20 fall through every test to kcControl.
unsigned ClassOf(std::uint8_t pbByte) {
  if (pbByte >= 'A' && pbByte <= 'Z') return kcUpper;
  if (pbByte >= 'a' && pbByte <= 'z') return kcLower;
  if (pbByte >= '0' && pbByte <= '9') return kcDigit;
  if (pbByte == ' ') return kcSpace;
  if (pbByte > 0x20 && pbByte < 0x7F) return kcPunct;
  // The five bytes Windows-1252 leaves undefined are C1 controls.
  if (pbByte >= 0x80 && pbByte <= 0x9F) {
    return (pbByte == 0x81 || pbByte == 0x8D || pbByte == 0x8F || pbByte == 0x90 || pbByte == 0x9D) ? kcControl
                                                                                                      : kcTypographic;
  }
  if (pbByte == 0xA0 || pbByte == 0xAD) return kcControl;  // no-break space and soft hyphen: invisible
  if (pbByte > 0xA0 && pbByte < 0xC0) return kcLatinSign;
  // The multiplication and division signs sit among the letters from 0xC0 up, so they are taken
  // out before the letter test.
  if (pbByte == 0xD7 || pbByte == 0xF7) return kcLatinSign;
  if (pbByte >= 0xC0) return kcLatinLetter;
  return kcControl;
}

}  // namespace

TEST(RcxKeys, PairsHaveTheAgreedForm) {
  struct TCase {
    const char* ctName;
    QString ctKey;
    std::size_t clLength;
    unsigned clAllowed;
  };
  // Even the widest repertoire leaves out kcSpace and kcControl, so only a key that names kcSpace
  // may hold a space.
  constexpr unsigned clAscii = kcUpper | kcLower | kcDigit | kcPunct;
  constexpr unsigned clEverything = clAscii | kcLatinLetter | kcLatinSign | kcTypographic;
  const std::vector<TCase> laCases = {
      {"protocol A", ProtocolKeyPair().KeyA, 105, clEverything},
      {"protocol B", ProtocolKeyPair().KeyB, 105, kcLower | kcDigit | kcPunct | kcLatinLetter | kcLatinSign},
      {"credential A", CredentialKeyPair().KeyA, 105, clEverything},
      {"credential B", CredentialKeyPair().KeyB, 105, clAscii | kcLatinLetter},
      {"challenge A", ChallengeKeyPair().KeyA, 92, clAscii | kcSpace | kcLatinLetter},
      {"challenge B", ChallengeKeyPair().KeyB, 92, clAscii | kcLatinLetter | kcLatinSign},
  };
  for (const auto& c : laCases) {
    // Length is checked in characters and again in converted bytes, so a key whose conversion
    // changes the count fails the second check before its bytes are classified.
    ASSERT_EQ(static_cast<std::size_t>(c.ctKey.size()), c.clLength) << c.ctName;
    const std::string lBytes = TextToAnsi(c.ctKey);
    ASSERT_EQ(lBytes.size(), c.clLength) << c.ctName;
    EXPECT_EQ(AnsiToText(lBytes), c.ctKey) << c.ctName;
    unsigned lUsed = 0;
    for (char b : lBytes) {
      const unsigned lClass = ClassOf(static_cast<std::uint8_t>(b));
      EXPECT_TRUE(lClass & c.clAllowed) << c.ctName << ": byte " << static_cast<int>(static_cast<std::uint8_t>(b));
      lUsed |= lClass;
    }
    // The repertoire is a description of each key, so every class it names occurs.
    EXPECT_EQ(lUsed, c.clAllowed) << c.ctName;
    // A key whose repertoire names kcSpace must hold exactly one space, and every other key none.
    EXPECT_EQ(std::count(lBytes.begin(), lBytes.end(), ' '), (c.clAllowed & kcSpace) ? 1 : 0) << c.ctName;
  }
  EXPECT_EQ(ProtocolKeyPair().FieldLen, 0);
  EXPECT_EQ(CredentialKeyPair().FieldLen, 128);
  EXPECT_EQ(ChallengeKeyPair().FieldLen, 128);
}

TEST(RcxKeys, AllKeysDiffer) {
  const std::vector<QString> laKeys = {ProtocolKeyPair().KeyA,   ProtocolKeyPair().KeyB,  CredentialKeyPair().KeyA,
                                       CredentialKeyPair().KeyB, ChallengeKeyPair().KeyA, ChallengeKeyPair().KeyB};
  for (std::size_t a = 0; a < laKeys.size(); ++a) {
    for (std::size_t b = a + 1; b < laKeys.size(); ++b) EXPECT_NE(laKeys[a], laKeys[b]) << a << "/" << b;
  }
  EXPECT_NE(FallbackKeyA(), FallbackKeyB());
}

TEST(RcxKeys, FallbackPairAndStartValue) {
  EXPECT_EQ(FallbackKeyA().size(), 108u);
  EXPECT_EQ(FallbackKeyB().size(), 108u);
  EXPECT_EQ(RandomStartValue().size(), 16u);
  // The fallback keys are byte strings, unlike the QString pairs, and each must hold at least one
  // byte below 0x20 and one at 0x80 or above.
  for (std::string_view lKey : {FallbackKeyA(), FallbackKeyB()}) {
    EXPECT_TRUE(std::any_of(lKey.begin(), lKey.end(), [](char c) { return static_cast<std::uint8_t>(c) < 0x20; }));
    EXPECT_TRUE(std::any_of(lKey.begin(), lKey.end(), [](char c) { return static_cast<std::uint8_t>(c) >= 0x80; }));
  }
}
