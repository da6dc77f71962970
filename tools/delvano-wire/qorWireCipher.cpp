// rcx and pwgen: the text cipher and the password generator from the command line.
#include "YraPwdGen.h"
#include "qorCodePage.h"
#include "qorRCXClass.h"
#include "qorRCXKeys.h"
#include "qorWireCommands.h"

#include <charconv>
#include <iostream>
#include <optional>

namespace {

// Accepts only a complete decimal number with an optional leading minus. An empty string, "12x", "
// 5", "+5" or a value outside int range gives nullopt.
std::optional<int> ParseInt(const std::string& ptText) {
  int lValue = 0;
  const auto [lEnd, lError] = std::from_chars(ptText.data(), ptText.data() + ptText.size(), lValue);
  if (lError != std::errc() || lEnd != ptText.data() + ptText.size()) return std::nullopt;
  return lValue;
}

// The explicit length keeps embedded NUL bytes in the converted text.
QString FromUtf8(const std::string& ptText) { return QString::fromUtf8(ptText.data(), static_cast<qsizetype>(ptText.size())); }

}  // namespace

// The action must be the first argument. Options may follow in any order, with exactly one
// operand. The keys come either from a named pair or from both --key-a and --key-b.
int WireRcx(const TqorArgs& pcArgs, std::ostream& pcOut, std::ostream& pcErr) {
  const char* lUsage =
      "usage: delvano-wire rcx encode|check|decode (--pair protocol|credential|challenge | --key-a TEXT --key-b TEXT)"
      " [--field-len N] TEXT|CODE\n";
  if (pcArgs.empty()) {
    pcErr << lUsage;
    return 2;
  }
  const std::string& lAction = pcArgs[0];
  if (lAction != "encode" && lAction != "check" && lAction != "decode") {
    pcErr << "delvano-wire rcx: unknown action " << lAction << "\n" << lUsage;
    return 2;
  }
  std::optional<TRCXKeyPair> lPair;
  std::optional<QString> lKeyA, lKeyB;
  std::optional<int> lFieldLen;
  std::optional<std::string> lOperand;
  // An option given as the last argument has no value, so it falls through to the later branches.
  // A trailing "--pair" starts with '-' and is longer than one character, so it is reported as
  // unexpected.
  for (std::size_t i = 1; i < pcArgs.size(); ++i) {
    const std::string& a = pcArgs[i];
    const bool lHasValue = i + 1 < pcArgs.size();
    if (a == "--pair" && lHasValue) {
      const std::string& n = pcArgs[++i];
      if (n == "protocol") {
        lPair = ProtocolKeyPair();
      } else if (n == "credential") {
        lPair = CredentialKeyPair();
      } else if (n == "challenge") {
        lPair = ChallengeKeyPair();
      } else {
        pcErr << "delvano-wire rcx: unknown key pair " << n << "\n";
        return 2;
      }
    } else if (a == "--key-a" && lHasValue) {
      lKeyA = FromUtf8(pcArgs[++i]);
    } else if (a == "--key-b" && lHasValue) {
      lKeyB = FromUtf8(pcArgs[++i]);
    } else if (a == "--field-len" && lHasValue) {
      lFieldLen = ParseInt(pcArgs[++i]);
      if (!lFieldLen || *lFieldLen < 0) {
        pcErr << "delvano-wire rcx: --field-len needs a number of 0 or more\n";
        return 2;
      }
    } else if (!lOperand && (a.empty() || a[0] != '-' || a.size() == 1)) {
      lOperand = a;
    } else {
      pcErr << "delvano-wire rcx: unexpected argument " << a << "\n" << lUsage;
      return 2;
    }
  }
  // Rejects a missing operand, a pair mixed with any key option, and a lone key without a pair.
  // For example, "--key-a X" alone passes the middle test (false == true is false) but fails the
  // last one, because there is no pair and no key B.
  if (!lOperand || (lPair.has_value() == (lKeyA.has_value() || lKeyB.has_value())) ||
      (!lPair && !(lKeyA && lKeyB))) {
    pcErr << lUsage;
    return 2;
  }

  TRCXEncoderDecoder lRcx;
  lRcx.SetKeyA(lPair ? lPair->KeyA : *lKeyA);
  lRcx.SetKeyB(lPair ? lPair->KeyB : *lKeyB);
  if (lAction == "encode") {
    const QString lText = FromUtf8(*lOperand);
    // The protocol pair's field length follows the value, at most 64.
    const int lDefault = lPair && lPair->FieldLen == 0
                             ? std::min(static_cast<int>(TextToAnsi(lText).size()), 64)
                             : (lPair ? lPair->FieldLen : 128);
    // An explicit --field-len, even 0, overrides the default.
    lRcx.SetFieldLen(lFieldLen.value_or(lDefault));
    lRcx.SetData(lText);
    lRcx.Encode();
    pcOut << lRcx.Encoded() << "\n";
    return 0;
  }
  // Check and decode both validate the code first. An invalid code exits with 1; only check prints
  // "invalid", and decode prints nothing.
  lRcx.SetEncoded(*lOperand);
  if (!lRcx.CheckCode()) {
    if (lAction == "check") pcOut << "invalid\n";
    return 1;
  }
  if (lAction == "check") {
    pcOut << "valid\n";
    return 0;
  }
  lRcx.Decode();
  // The decoded QString is written out as UTF-8.
  pcOut << lRcx.Data().toStdString() << "\n";
  return 0;
}

// Options are applied to the generator in argument order, so a later --length overrides an earlier
// one. An EWrongLength thrown by any setter becomes exit code 2.
int WirePwgen(const TqorArgs& pcArgs, std::ostream& pcOut, std::ostream& pcErr) {
  TYraPwdGen lGenerator;
  try {
    for (std::size_t i = 0; i < pcArgs.size(); ++i) {
      const std::string& a = pcArgs[i];
      if (a == "--length" && i + 1 < pcArgs.size()) {
        const auto lLength = ParseInt(pcArgs[++i]);
        if (!lLength) {
          pcErr << "delvano-wire pwgen: --length needs a number\n";
          return 2;
        }
        lGenerator.SetLength(*lLength);
      } else if (a == "--no-digits") {
        lGenerator.SetDigits(false);
      } else if (a == "--special") {
        lGenerator.SetSpecial(true);
      } else if (a == "--upper") {
        lGenerator.SetSmallLetters(false);
      } else {
        pcErr << "usage: delvano-wire pwgen [--length N] [--no-digits] [--special] [--upper]\n";
        return 2;
      }
    }
  } catch (const EWrongLength& e) {
    pcErr << "delvano-wire pwgen: " << e.what() << "\n";
    return 2;
  }
  // The password is created only after every option has been applied.
  lGenerator.CreatePassword();
  pcOut << lGenerator.PassWord().toStdString() << "\n";
  return 0;
}
