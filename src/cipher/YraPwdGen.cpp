#include "YraPwdGen.h"

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace {

// Letters 1-26 and 27-52, digits 53-62, marks 63-72 (positions from 1).
constexpr std::string_view ctTable = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*.:()/\\%&+";
static_assert(ctTable.size() == 72);

constexpr int clWorkLength = 20;

char TableChar(int plPosition) { return ctTable[static_cast<std::size_t>(plPosition - 1)]; }

// The passwords guard an SSH login, so every password starts from fresh
// operating-system entropy: two generators started in the same millisecond
// must not agree.
std::mt19937 SeededEngine() {
  std::random_device lDevice;
  std::array<std::uint32_t, 8> laSeed{};
  for (auto& lWord : laSeed) lWord = lDevice();
  std::seed_seq lSequence(laSeed.begin(), laSeed.end());
  return std::mt19937(lSequence);
}

}  // namespace

EWrongLength::EWrongLength() : std::runtime_error("Length of password must be greater than 2 and less than 16") {}

void TYraPwdGen::SetLength(int plValue) {
  if (plValue < 3 || plValue > 15) throw EWrongLength();
  FLength = plValue;
}

void TYraPwdGen::CreatePassword() {
  std::mt19937 lEngine = SeededEngine();
  auto lRandom = [&lEngine](int plRange) { return std::uniform_int_distribution<int>(0, plRange - 1)(lEngine); };

  // Positions count from 1; the slot after the last position stays a space.
  std::string lWork(clWorkLength + 2, ' ');
  lWork[1] = TableChar(lRandom(26) + 1);

  int lDigitPos = 0;
  if (FDigits) {
    lDigitPos = lRandom(FLength - 1) + 2;
    lWork[lDigitPos] = TableChar(lRandom(9) + 53);  // "0" to "8": nine choices
  }
  if (FSpecial) {
    int lMarkPos = 0;
    do {
      lMarkPos = lRandom(FLength - 1) + 2;
    } while (FDigits && lMarkPos == lDigitPos);
    lWork[lMarkPos] = TableChar(lRandom(10) + 63);
  }

  const int lPool = FDigits ? 62 : 52;
  for (int i = 2; i <= FLength; ++i) {
    if (lWork[i] != ' ') continue;
    char lChar = 0;
    do {
      lChar = TableChar(lRandom(lPool) + 1);
    } while (lChar == lWork[i - 1] || (i < FLength && lChar == lWork[i + 1]));
    lWork[i] = lChar;
  }

  std::string lPassword = lWork.substr(1, static_cast<std::size_t>(FLength));
  if (!FSmallLetters) {
    for (char& c : lPassword) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  FPassWord = QString::fromLatin1(lPassword.data(), static_cast<qsizetype>(lPassword.size()));
}
