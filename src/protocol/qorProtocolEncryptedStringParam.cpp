#include "qorProtocolEncryptedStringParam.h"

#include "qorCodePage.h"
#include "qorProtocolCommand.h"
#include "qorRCXClass.h"
#include "qorRCXKeys.h"

#include <algorithm>

std::string EncodeProtocolString(const QString& ptText, int plFieldLen) {
  return RCXEncodeWith(ProtocolKeyPair().KeyA, ProtocolKeyPair().KeyB, ptText, plFieldLen);
}

QString DecodeProtocolString(const std::string& ptCode) {
  TRCXEncoderDecoder lDecoder;
  lDecoder.SetKeyA(ProtocolKeyPair().KeyA);
  lDecoder.SetKeyB(ProtocolKeyPair().KeyB);
  lDecoder.SetEncoded(ptCode);
  if (!lDecoder.CheckCode()) return QString();
  lDecoder.Decode();
  return lDecoder.Data();
}

// The field length never exceeds the value's length, so the code has no room
// for pad or filler: it is the 4 header bytes and the data, 2 * (L + 4) digits,
// and the same value always gives the same code.
int TqorProtocolEncryptedStringParam::GetSize() const { return 5 + 2 * (static_cast<int>(ctValue.size()) + 4); }

void TqorProtocolEncryptedStringParam::ReadParam() {
  const std::int32_t lLength = Command().ReadInteger();
  ctValue = TextToAnsi(DecodeProtocolString(Command().ReadString(lLength)));
}

void TqorProtocolEncryptedStringParam::WriteParam() {
  const int lFieldLen = std::min(static_cast<int>(ctValue.size()), 64);
  const std::string lCode = EncodeProtocolString(AnsiToText(ctValue), lFieldLen);
  Command().WriteByte(static_cast<std::uint8_t>(GetParamID()));
  Command().WriteInteger(static_cast<std::int32_t>(lCode.size()));
  Command().WriteString(lCode);
}
