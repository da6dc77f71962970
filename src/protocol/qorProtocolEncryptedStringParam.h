#pragma once
// A string parameter that travels as an RCX code made with the protocol key
// pair, so that its plain text is never on the wire. The object holds the
// plain text.

#include "qorProtocolParams.h"

#include <QString>
#include <string>

// The RCX code of ptText with the protocol key pair and field length plFieldLen.
std::string EncodeProtocolString(const QString& ptText, int plFieldLen);
// The decoded text, or the empty text when the code does not pass the check.
QString DecodeProtocolString(const std::string& ptCode);

class TqorProtocolEncryptedStringParam : public TqorBaseProtocolParam {
  QOR_PARAM_KIND(TqorProtocolEncryptedStringParam, "EncryptedString")
 public:
  explicit TqorProtocolEncryptedStringParam(std::string ptValue) : ctValue(std::move(ptValue)) {}
  const std::string& Value() const { return ctValue; }

 private:
  std::string ctValue;
};
