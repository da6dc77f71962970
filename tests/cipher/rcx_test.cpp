#include "qorRCX.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::string Pattern(int plCount) {
  std::string lBytes;
  for (int n = 0; n < plCount; ++n) lBytes.push_back(static_cast<char>(n * 7 + 3));
  return lBytes;
}

TRCXContext Keyed(std::string_view ptKey) {
  TRCXContext lContext;
  RCXInit(lContext, reinterpret_cast<const std::uint8_t*>(ptKey.data()), static_cast<int>(ptKey.size()));
  return lContext;
}

std::uint8_t* Raw(std::string& pcBytes) { return reinterpret_cast<std::uint8_t*>(pcBytes.data()); }

}  // namespace

// Computed with an independent model of the cipher; a change in the key
// schedule or in the order of the steps of one cipher step breaks them, and
// so would every code the server has to read.
TEST(RcxCipher, KnownAnswers) {
  struct TCase {
    std::string ctKey;
    std::string ctPlain;
    std::string ctHex;
  };
  const std::vector<TCase> laCases = {
      {"Key", "Plaintext", "4D44451BA8CA25D933"},
      {std::string(1, '\0'), std::string(16, '\0'), "850B750BB3A4AA865EB065C143E53479"},
      {"Secret", "Attack at dawn", "D36E3230F6E3993F2211429257E7"},
  };
  for (const auto& c : laCases) {
    EXPECT_EQ(BytesToHex(EncryptWithKey(c.ctPlain, c.ctKey)), c.ctHex) << c.ctKey;
    EXPECT_EQ(DecryptWithKey(HexToBytes(c.ctHex), c.ctKey), c.ctPlain) << c.ctKey;
  }
}

// The feedback byte makes the key stream depend on the text, so a stream
// split over several calls must match one call over the whole.
TEST(RcxCipher, ChunkedAndInPlaceProcessingMatchOneCall) {
  for (int lCount : {0, 1, 255, 256, 1000}) {
    const std::string lPlain = Pattern(lCount);
    const std::string lExpected = EncryptWithKey(lPlain, "a key of some length");

    std::string lBuffer = lPlain;
    TRCXContext lContext = Keyed("a key of some length");
    const int lHalf = lCount / 3;
    RCXEncrypt(lContext, Raw(lBuffer), Raw(lBuffer), lHalf);
    RCXEncrypt(lContext, Raw(lBuffer) + lHalf, Raw(lBuffer) + lHalf, lCount - lHalf);
    EXPECT_EQ(lBuffer, lExpected) << lCount;

    lContext = Keyed("a key of some length");
    RCXDecrypt(lContext, Raw(lBuffer), Raw(lBuffer), lCount);
    EXPECT_EQ(lBuffer, lPlain) << lCount;
  }
}

TEST(RcxCipher, DecryptWithWrongKeyDoesNotRestore) {
  const std::string lCipher = EncryptWithKey("some plain text", "key one");
  EXPECT_NE(DecryptWithKey(lCipher, "key two"), "some plain text");
}

TEST(RcxCipher, BurnZeroesTheWholeContext) {
  TRCXContext lContext = Keyed("key");
  RCXBurn(lContext);
  for (std::uint8_t b : lContext.S) ASSERT_EQ(b, 0);
  EXPECT_EQ(lContext.i, 0);
  EXPECT_EQ(lContext.j, 0);
  EXPECT_EQ(lContext.f, 0);
}

TEST(RcxCipher, EmptyKeyActsAsOneZeroByte) {
  EXPECT_EQ(EncryptWithKey("abc", ""), EncryptWithKey("abc", std::string(1, '\0')));
}

TEST(RcxHex, BytesToHexIsUpperCaseHighHalfFirst) {
  EXPECT_EQ(BytesToHex(std::string("\x00\x0F\xA0\xFF\x5c", 5)), "000FA0FF5C");
  EXPECT_EQ(BytesToHex(""), "");
}

TEST(RcxHex, HexToBytes) {
  struct TCase {
    std::string ctText;
    std::string ctBytes;
  };
  const std::vector<TCase> laCases = {
      {"", ""},
      {"0", std::string(1, '\0')},
      {"4", "\x04"},
      {"ABC", "\x0A\xBC"},          // odd: read as "0ABC"
      {"abcdEF", "\xAB\xCD\xEF"},   // both cases
      {"41zz42", "A"},              // stops at the first bad pair
      {"4142G", "\x04\x14"},        // padded to "04142G": the last pair is bad
      {"G1", ""},
      {"1G", ""},
      {" 41", ""},                  // padded to "0 41": the first pair is bad
      {"41-42", "\x04"},
  };
  for (const auto& c : laCases) EXPECT_EQ(HexToBytes(c.ctText), c.ctBytes) << c.ctText;
}

TEST(RcxHex, RoundTripsEveryByteValue) {
  std::string lAll;
  for (int n = 0; n < 256; ++n) lAll.push_back(static_cast<char>(n));
  EXPECT_EQ(HexToBytes(BytesToHex(lAll)), lAll);
}

TEST(RcxRandom, ByteCounts) {
  RCXRandomize();
  EXPECT_TRUE(RCXRandomBytes(0).empty());
  EXPECT_TRUE(RCXRandomBytes(-3).empty());
  EXPECT_EQ(RCXRandomBytes(37).size(), 37u);
  EXPECT_NE(RCXRandomBytes(16), RCXRandomBytes(16));
}

TEST(RcxRandom, IntStaysInRangeAndReachesBothEnds) {
  for (int lRange : {-5, 0, 1}) EXPECT_EQ(RCXRandomInt(lRange), 0) << lRange;
  std::set<int> lSeen;
  for (int n = 0; n < 500; ++n) {
    const int lValue = RCXRandomInt(10);
    ASSERT_GE(lValue, 0);
    ASSERT_LE(lValue, 9);
    lSeen.insert(lValue);
  }
  EXPECT_EQ(lSeen.size(), 10u);
}
