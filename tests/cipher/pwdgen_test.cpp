/*
 * Checks the password generator: its defaults, the length range 3 to 15 whose violations throw
 * EWrongLength and leave the length unchanged, and the shape of created passwords for every
 * combination of digits, marks and small letters. Passwords always start with a capital; with
 * digits on, one digit from 0 to 8 is placed, and with marks on, exactly one mark from ctMarks
 * sits on a position after the first. Further tests look at where the mark lands and whether
 * successive passwords repeat.
 */
#include "YraPwdGen.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

namespace {

// Every mark the generator may place; the length-3 test expects each of them to appear.
const std::string ctMarks = "*.:()/\\%&+";

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsMark(char c) { return ctMarks.find(c) != std::string::npos; }

}  // namespace

TEST(PwdGen, Defaults) {
  const TYraPwdGen lGenerator;
  EXPECT_EQ(lGenerator.Length(), 6);
  EXPECT_FALSE(lGenerator.Special());
  EXPECT_TRUE(lGenerator.Digits());
  EXPECT_TRUE(lGenerator.SmallLetters());
  EXPECT_TRUE(lGenerator.PassWord().isEmpty());
}

TEST(PwdGen, LengthRange) {
  TYraPwdGen lGenerator;
  for (int lLength : {2, 16, 0, -1, INT_MIN, INT_MAX}) {
    try {
      lGenerator.SetLength(lLength);
      ADD_FAILURE() << lLength << " accepted";
    } catch (const EWrongLength& e) {
      // Both ends 2 and 16 lie outside the range the message names, as do 0, the negative values
      // and INT_MAX.
      EXPECT_STREQ(e.what(), "Length of password must be greater than 2 and less than 16");
    }
    EXPECT_EQ(lGenerator.Length(), 6) << lLength;
  }
  for (int lLength : {3, 15}) {
    lGenerator.SetLength(lLength);
    EXPECT_EQ(lGenerator.Length(), lLength);
  }
}

// Every combination of the settings, every length, many draws.
TEST(PwdGen, PasswordsFollowTheRules) {
  // Bits 0, 1 and 2 of lFlags switch digits, marks and small letters, so 0 to 7 covers every
  // combination.
  for (int lFlags = 0; lFlags < 8; ++lFlags) {
    const bool lDigits = lFlags & 1;
    const bool lSpecial = lFlags & 2;
    const bool lSmall = lFlags & 4;
    for (int lLength = 3; lLength <= 15; ++lLength) {
      TYraPwdGen lGenerator;
      lGenerator.SetLength(lLength);
      lGenerator.SetDigits(lDigits);
      lGenerator.SetSpecial(lSpecial);
      lGenerator.SetSmallLetters(lSmall);
      for (int n = 0; n < 30; ++n) {
        lGenerator.CreatePassword();
        const std::string p = lGenerator.PassWord().toStdString();
        const auto lContext = ::testing::Message() << "flags " << lFlags << " length " << lLength << ": " << p;
        ASSERT_EQ(p.size(), static_cast<std::size_t>(lLength)) << lContext;
        ASSERT_TRUE(IsUpper(p[0])) << lContext;
        int lMarks = 0;
        bool lPlacedDigit = false;
        for (std::size_t i = 1; i < p.size(); ++i) {
          const char c = p[i];
          ASSERT_TRUE(IsUpper(c) || (IsLower(c) && lSmall) || (IsDigit(c) && lDigits) || (IsMark(c) && lSpecial))
              << lContext;
          lMarks += IsMark(c);
          // Only 0 to 8 count as the placed digit, since it is never a 9; a 9 can only be a filler
          // digit.
          lPlacedDigit |= c >= '0' && c <= '8';
          // Equal neighbours can only come from upper-casing a letter beside its capital.
          if (p[i] == p[i - 1]) {
            ASSERT_TRUE(!lSmall && IsUpper(c)) << lContext;
          }
        }
        // Marks are never filled in, so there is exactly one with marks on and none without.
        ASSERT_EQ(lMarks, lSpecial ? 1 : 0) << lContext;
        if (lDigits) {
          ASSERT_TRUE(lPlacedDigit) << lContext;
        }
      }
    }
  }
}

// At length 3 with both extras nothing is filled: positions 2 and 3 are the
// placed digit, which is never a 9, and the mark, in either order.
TEST(PwdGen, ShortestPasswordHoldsDigitAndMarkOnly) {
  TYraPwdGen lGenerator;
  lGenerator.SetLength(3);
  lGenerator.SetSpecial(true);
  std::set<char> lDigits;
  std::set<char> lMarks;
  std::set<bool> lOrders;
  // 400 draws make it near certain that all nine digits, every mark and both orders turn up.
  for (int n = 0; n < 400; ++n) {
    lGenerator.CreatePassword();
    const std::string p = lGenerator.PassWord().toStdString();
    ASSERT_EQ(p.size(), 3u);
    const bool lDigitFirst = IsDigit(p[1]);
    const char lDigit = lDigitFirst ? p[1] : p[2];
    const char lMark = lDigitFirst ? p[2] : p[1];
    ASSERT_TRUE(lDigit >= '0' && lDigit <= '8') << p;
    ASSERT_TRUE(IsMark(lMark)) << p;
    lDigits.insert(lDigit);
    lMarks.insert(lMark);
    lOrders.insert(lDigitFirst);
  }
  EXPECT_EQ(lDigits.size(), 9u);
  EXPECT_EQ(lMarks.size(), ctMarks.size());
  EXPECT_EQ(lOrders.size(), 2u);
}

// The mark is placed uniformly on positions 2 .. Length.
TEST(PwdGen, MarkReachesEveryPlaceButTheFirst) {
  TYraPwdGen lGenerator;
  lGenerator.SetLength(5);
  lGenerator.SetDigits(false);
  lGenerator.SetSpecial(true);
  std::set<std::size_t> lPlaces;
  for (int n = 0; n < 200; ++n) {
    lGenerator.CreatePassword();
    // The single mark's zero-based index; 1 to 4 are positions 2 to 5.
    lPlaces.insert(lGenerator.PassWord().toStdString().find_first_of(ctMarks));
  }
  EXPECT_EQ(lPlaces, (std::set<std::size_t>{1, 2, 3, 4}));
}

TEST(PwdGen, ConsecutivePasswordsDiffer) {
  TYraPwdGen lGenerator;
  lGenerator.SetLength(10);
  std::set<QString> lSeen;
  for (int n = 0; n < 200; ++n) {
    lGenerator.CreatePassword();
    EXPECT_TRUE(lSeen.insert(lGenerator.PassWord()).second) << lGenerator.PassWord().toStdString();
  }
  // Two generators used back to back, well within one millisecond.
  TYraPwdGen lFirst;
  TYraPwdGen lSecond;
  lFirst.SetLength(15);
  lSecond.SetLength(15);
  lFirst.CreatePassword();
  lSecond.CreatePassword();
  // Equal passwords here would mean both generators drew the same sequence.
  EXPECT_NE(lFirst.PassWord(), lSecond.PassWord());
}
