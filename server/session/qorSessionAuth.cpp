/*
 * Checks login and challenge codes by loading a TRCXEncoderDecoder with a key pair's fields and
 * the received code, then asking it to check or decode. Any std::exception it raises becomes a
 * negative result. The account test compares the decoded text with the fixed name, while the
 * password test only checks the code.
 */
#include "qorSessionAuth.h"

#include <cctype>
#include <exception>

#include "qorCodePage.h"
#include "qorRCXClass.h"
#include "qorRCXKeys.h"

namespace {

TRCXEncoderDecoder CoderFor(const TRCXKeyPair& pcPair, std::string_view ptCode) {
  TRCXEncoderDecoder lCoder;
  lCoder.SetKeyA(pcPair.KeyA);
  lCoder.SetKeyB(pcPair.KeyB);
  lCoder.SetFieldLen(pcPair.FieldLen);
  lCoder.SetEncoded(std::string(ptCode));
  return lCoder;
}

// The plain text of a code, or none; bytes from the network never make it throw.
std::optional<QString> Decoded(const TRCXKeyPair& pcPair, std::string_view ptCode) {
  try {
    TRCXEncoderDecoder lCoder = CoderFor(pcPair, ptCode);
    if (!lCoder.CheckCode()) return std::nullopt;
    lCoder.Decode();
    return lCoder.Data();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool IsSessionAccount(std::string_view ptCodedUser) {
  const std::optional<QString> lName = Decoded(CredentialKeyPair(), ptCodedUser);
  // AnsiToText converts the 8-bit constant, so both sides compare as QString.
  return lName.has_value() && *lName == AnsiToText(ctSessionAccountName);
}

bool IsSessionPassword(std::string_view ptCodedPassword) {
  try {
    return CoderFor(CredentialKeyPair(), ptCodedPassword).CheckCode();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> DecodeChallenge(std::string_view ptCode) {
  const std::optional<QString> lPlain = Decoded(ChallengeKeyPair(), ptCode);
  if (!lPlain) return std::nullopt;
  return TextToAnsi(*lPlain);
}

std::string MisspelledAnswer(const std::string& ptPlain) {
  std::string lAnswer = ptPlain;
  for (char& c : lAnswer) {
    const auto lByte = static_cast<unsigned char>(c);
    if (lByte < 0x80 && std::isalpha(lByte)) {
      c = static_cast<char>(std::islower(lByte) ? std::toupper(lByte) : std::tolower(lByte));
    }
  }
  // Swapping case leaves text without ASCII letters unchanged; "123" becomes "123!", so the answer
  // still differs. Bytes at 0x80 and above are never altered.
  if (lAnswer == ptPlain) lAnswer += '!';
  return lAnswer;
}
