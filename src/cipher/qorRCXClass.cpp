#include "qorRCXClass.h"

#include "qorCodePage.h"
#include "qorRCX.h"
#include "qorRCXKeys.h"

#include <algorithm>
#include <optional>

// Every length here counts bytes of the 8-bit form of Data: one byte per
// character, so the header always describes exactly the bytes that follow.

namespace {

constexpr int clMaxTextLength = 999;
constexpr int clMaxPadLength = 9;  // the pad draw is 0 .. room - 1, so at most 8
constexpr int clHeaderSize = 4;

struct TRCXKeyBytes {
  std::string ctA;
  std::string ctB;
};

// Keys of 16 characters or fewer are too weak to use; both are replaced then.
TRCXKeyBytes KeyBytes(const QString& ptKeyA, const QString& ptKeyB) {
  std::string lA = TextToAnsi(ptKeyA);
  std::string lB = TextToAnsi(ptKeyB);
  if (lA.size() > 16 && lB.size() > 16) return {std::move(lA), std::move(lB)};
  return {std::string(FallbackKeyA()), std::string(FallbackKeyB())};
}

struct TRCXHeader {
  int clPad;
  int clLength;
};

// ptCode is the code after removing the outer layer (key A).
std::optional<TRCXHeader> ReadHeader(const std::string& ptCode, const std::string& ptKeyB) {
  if (ptCode.size() < clHeaderSize) return std::nullopt;
  const std::string lHeader = DecryptWithKey(std::string_view(ptCode).substr(0, clHeaderSize), ptKeyB);
  const int lPadByte = static_cast<std::uint8_t>(lHeader[0]);
  if (lPadByte >= 40 || !TRCXEncoderDecoder::IsNumber(AnsiToText(std::string_view(lHeader).substr(1)))) {
    return std::nullopt;
  }
  return TRCXHeader{lPadByte / 4, (lHeader[1] - '0') * 100 + (lHeader[2] - '0') * 10 + (lHeader[3] - '0')};
}

}  // namespace

int TRCXEncoderDecoder::MaxDataLen() const {
  // Widened so that a FieldLen near the lower limit cannot overflow.
  return static_cast<int>((static_cast<long long>(clFieldLen) - 8) / 2);
}

int TRCXEncoderDecoder::GetCodeSize() const {
  if (clFieldLen <= 255) return clFieldLen / 2;
  const int lLength = static_cast<int>(TextToAnsi(ctData).size());
  // Long fields get a length that follows the text, so a short text does not
  // cost hundreds of filler bytes, yet never less than 255.
  const long long lSize = std::max(2LL * lLength + RCXRandomInt(10) + 8, 255LL);
  return static_cast<int>(std::min<long long>(lSize, clFieldLen));
}

void TRCXEncoderDecoder::Encode() {
  RCXRandomize();
  const std::string lData = TextToAnsi(ctData);
  const int lLength = static_cast<int>(lData.size());
  if (lData.size() > static_cast<std::size_t>(clMaxTextLength)) {
    throw ERCXConversionError("Text too long for an RCX code");
  }
  const int lRoom = std::min(GetCodeSize() - lLength, clMaxPadLength);
  const int lPad = RCXRandomInt(lRoom);
  const TRCXKeyBytes lKeys = KeyBytes(ctKeyA, ctKeyB);

  const char laHeader[clHeaderSize] = {static_cast<char>(4 * lPad), static_cast<char>('0' + lLength / 100),
                                       static_cast<char>('0' + lLength / 10 % 10), static_cast<char>('0' + lLength % 10)};
  std::string lInner = EncryptWithKey(std::string_view(laHeader, clHeaderSize), lKeys.ctB);
  lInner += RCXRandomBytes(lPad);
  lInner += EncryptWithKey(lData, lKeys.ctB);
  // A second size: above 255 it draws a new random part.
  lInner += RCXRandomBytes(GetCodeSize() - lPad - lLength - clHeaderSize);
  ctEncoded = BytesToHex(EncryptWithKey(lInner, lKeys.ctA));
}

bool TRCXEncoderDecoder::CheckCode() const {
  if (ctEncoded.size() < 9) return false;
  const TRCXKeyBytes lKeys = KeyBytes(ctKeyA, ctKeyB);
  return ReadHeader(DecryptWithKey(HexToBytes(ctEncoded), lKeys.ctA), lKeys.ctB).has_value();
}

void TRCXEncoderDecoder::Decode() {
  if (ctEncoded.size() <= 8) return;
  const TRCXKeyBytes lKeys = KeyBytes(ctKeyA, ctKeyB);
  const std::string lCode = DecryptWithKey(HexToBytes(ctEncoded), lKeys.ctA);
  const std::optional<TRCXHeader> lHeader = ReadHeader(lCode, lKeys.ctB);
  if (!lHeader) throw ERCXConversionError("Not a valid RCX code");
  // The header is not trusted: a code cut short yields the shorter rest.
  const std::size_t lStart = static_cast<std::size_t>(clHeaderSize + lHeader->clPad);
  const std::string_view lRest = lStart < lCode.size() ? std::string_view(lCode).substr(lStart) : std::string_view();
  ctData = AnsiToText(DecryptWithKey(lRest.substr(0, static_cast<std::size_t>(lHeader->clLength)), lKeys.ctB));
}

bool TRCXEncoderDecoder::IsNumber(const QString& ptText) {
  return std::all_of(ptText.cbegin(), ptText.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

std::string RCXEncodeWith(const QString& ptKeyA, const QString& ptKeyB, const QString& ptText, int plFieldLen) {
  TRCXEncoderDecoder lEncoder;
  lEncoder.SetKeyA(ptKeyA);
  lEncoder.SetKeyB(ptKeyB);
  lEncoder.SetData(ptText);
  lEncoder.SetFieldLen(plFieldLen);
  lEncoder.Encode();
  return lEncoder.Encoded();
}
