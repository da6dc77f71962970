/*
 * Converts protocol commands to and from JSON objects. In the decoding direction, HeaderToJson
 * writes the four header fields, and CommandToJson adds one object per already parsed parameter.
 * ParamToJson builds each object, taking the kind name from the parameter register and the value
 * according to the parameter's dynamic type. In the encoding direction, CommandFromJson checks the
 * header fields through IntField and builds each parameter with the ParamMakers table, which is
 * keyed by kind name. Stream bytes travel as hex through HexEncode and HexDecode. Bad input raises
 * EqorWireInput.
 */
#include "qorWireJson.h"

#include "qorCodePage.h"
#include "qorProtocolBufferedStreamParam.h"
#include "qorProtocolEncryptedStringParam.h"

#include <QImage>

#include <climits>
#include <functional>
#include <map>

// Each byte becomes two uppercase digits, optionally separated by a space; bytes 0x1E 0x05 give
// "1E 05" or "1E05". Reserving three characters per byte covers the spaced form.
std::string HexEncode(std::string_view ptBytes, bool pbSpaced) {
  static constexpr char lDigits[] = "0123456789ABCDEF";
  std::string lText;
  lText.reserve(ptBytes.size() * 3);
  for (std::size_t i = 0; i < ptBytes.size(); ++i) {
    if (pbSpaced && i > 0) lText.push_back(' ');
    const auto b = static_cast<unsigned char>(ptBytes[i]);
    lText.push_back(lDigits[b >> 4]);
    lText.push_back(lDigits[b & 15]);
  }
  return lText;
}

// Digits of either case are accepted. lHigh holds a pending high nibble, or -1 when there is none,
// so white space may even split a byte: "1 E" still gives 0x1E.
std::string HexDecode(std::string_view ptText) {
  std::string lBytes;
  int lHigh = -1;
  for (char c : ptText) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      continue;
    } else {
      throw EqorWireInput(std::string("not a hexadecimal digit: '") + c + "'");
    }
    if (lHigh < 0) {
      lHigh = v;
    } else {
      lBytes.push_back(static_cast<char>(lHigh << 4 | v));
      lHigh = -1;
    }
  }
  // A leftover high nibble means the text held an odd number of digits.
  if (lHigh >= 0) throw EqorWireInput("odd number of hexadecimal digits");
  return lBytes;
}

namespace {

std::string ToStd(const QByteArray& pcBytes) { return std::string(pcBytes.constData(), static_cast<std::size_t>(pcBytes.size())); }

// A class missing from the register gets kind "?", which ParamMakers cannot encode back. The first
// matching cast decides the fields. A parameter of none of the listed types gets only "kind".
TqorJson ParamToJson(const TqorBaseProtocolParam& pcParam) {
  const auto* lItem = ParamsRegister().ItemByClass(typeid(pcParam));
  TqorJson lJson;
  lJson["kind"] = lItem != nullptr ? lItem->ParamClass().ctName : "?";
  if (auto* p = dynamic_cast<const TqorProtocolByteParam*>(&pcParam)) {
    lJson["value"] = p->Value();
  } else if (auto* p = dynamic_cast<const TqorProtocolIntegerParam*>(&pcParam)) {
    lJson["value"] = p->Value();
  } else if (auto* p = dynamic_cast<const TqorProtocolStringParam*>(&pcParam)) {
    // Texts are converted from the wire code page to UTF-8.
    lJson["value"] = AnsiToUtf8(p->Value());
  } else if (auto* p = dynamic_cast<const TqorProtocolEncryptedStringParam*>(&pcParam)) {
    lJson["value"] = AnsiToUtf8(p->Value());
  } else if (auto* p = dynamic_cast<const TqorProtocolStreamParam*>(&pcParam)) {
    lJson["hex"] = HexEncode(ToStd(p->Value()), false);
  } else if (auto* p = dynamic_cast<const TqorProtocolCompressedStreamParam*>(&pcParam)) {
    lJson["hex"] = HexEncode(ToStd(p->Value()), false);
  } else if (auto* p = dynamic_cast<const TqorProtocolBufferedStreamParam*>(&pcParam)) {
    QByteArray lContent;
    // The file is read whole from the start and then rewound to 0, so later readers of the same
    // file also begin at the start. A null file gives an empty "hex".
    if (QFile* lFile = p->Value()) {
      lFile->seek(0);
      lContent = lFile->readAll();
      lFile->seek(0);
    }
    lJson["hex"] = HexEncode(ToStd(lContent), false);
  } else if (auto* p = dynamic_cast<const TqorProtocolBitmapParam*>(&pcParam)) {
    // Width and height are output only; the Bitmap maker reads nothing but "hex".
    lJson["hex"] = HexEncode(ToStd(p->BmpImage()), false);
    lJson["width"] = p->Value().width();
    lJson["height"] = p->Value().height();
  } else if (auto* p = dynamic_cast<const TqorProtocolBooleanParam*>(&pcParam)) {
    lJson["value"] = p->Value();
  } else if (auto* p = dynamic_cast<const TqorProtocolDateTimeParam*>(&pcParam)) {
    lJson["value"] = p->Value();
  }
  return lJson;
}

const TqorJson& Field(const TqorJson& pcJson, const char* ptName) {
  auto it = pcJson.find(ptName);
  if (it == pcJson.end()) throw EqorWireInput(std::string("missing field \"") + ptName + "\"");
  return *it;
}

// A missing field gives the default. A present field must be a JSON integer, and its range is
// checked as int64 before narrowing, so a Byte with "value":256 raises "out of range: 256" instead
// of wrapping to 0.
template <class TInt>
TInt IntField(const TqorJson& pcJson, const char* ptName, TInt plDefault, std::int64_t plMin, std::int64_t plMax) {
  auto it = pcJson.find(ptName);
  if (it == pcJson.end()) return plDefault;
  if (!it->is_number_integer()) throw EqorWireInput(std::string("\"") + ptName + "\" must be an integer");
  const auto lValue = it->get<std::int64_t>();
  if (lValue < plMin || lValue > plMax) {
    throw EqorWireInput(std::string("\"") + ptName + "\" out of range: " + std::to_string(lValue));
  }
  return static_cast<TInt>(lValue);
}

// The text is required and is converted from UTF-8 to the wire code page.
std::string TextField(const TqorJson& pcJson) {
  const TqorJson& lValue = Field(pcJson, "value");
  if (!lValue.is_string()) throw EqorWireInput("\"value\" must be a text");
  return Utf8ToAnsi(lValue.get<std::string>());
}

QByteArray HexField(const TqorJson& pcJson) {
  const TqorJson& lValue = Field(pcJson, "hex");
  if (!lValue.is_string()) throw EqorWireInput("\"hex\" must be a text");
  const std::string lBytes = HexDecode(lValue.get<std::string>());
  return QByteArray(lBytes.data(), static_cast<qsizetype>(lBytes.size()));
}

using TParamMaker = std::function<std::unique_ptr<TqorBaseProtocolParam>(const TqorJson&)>;

// The table is built once, on the first call. A decoded kind encodes back only when it equals one
// of these keys.
const std::map<std::string, TParamMaker>& ParamMakers() {
  static const std::map<std::string, TParamMaker> lMakers = {
      {"Byte", [](const TqorJson& j) {
         return std::make_unique<TqorProtocolByteParam>(IntField<std::uint8_t>(j, "value", 0, 0, 255));
       }},
      {"Integer", [](const TqorJson& j) {
         return std::make_unique<TqorProtocolIntegerParam>(
             IntField<std::int32_t>(j, "value", 0, INT32_MIN, INT32_MAX));
       }},
      {"String", [](const TqorJson& j) { return std::make_unique<TqorProtocolStringParam>(TextField(j)); }},
      {"EncryptedString",
       [](const TqorJson& j) { return std::make_unique<TqorProtocolEncryptedStringParam>(TextField(j)); }},
      {"Stream", [](const TqorJson& j) { return std::make_unique<TqorProtocolStreamParam>(HexField(j)); }},
      {"CompressedStream",
       [](const TqorJson& j) { return std::make_unique<TqorProtocolCompressedStreamParam>(HexField(j)); }},
      {"BufferedStream",
       [](const TqorJson& j) { return std::make_unique<TqorProtocolBufferedStreamParam>(HexField(j)); }},
      {"Bitmap", [](const TqorJson& j) {
         // An empty "hex" gives a null QImage without error. Non-empty bytes must load as a BMP
         // image.
         const QByteArray lBmp = HexField(j);
         QImage lImage;
         if (!lBmp.isEmpty() && !lImage.loadFromData(lBmp, "BMP")) throw EqorWireInput("\"hex\" is no BMP file image");
         return std::make_unique<TqorProtocolBitmapParam>(lImage);
       }},
      {"Boolean", [](const TqorJson& j) {
         const TqorJson& v = Field(j, "value");
         if (!v.is_boolean()) throw EqorWireInput("\"value\" of a Boolean must be true or false");
         return std::make_unique<TqorProtocolBooleanParam>(v.get<bool>());
       }},
      {"DateTime", [](const TqorJson& j) {
         const TqorJson& v = Field(j, "value");
         if (!v.is_number()) throw EqorWireInput("\"value\" of a DateTime must be a number");
         // Any JSON number is accepted and read as a double.
         return std::make_unique<TqorProtocolDateTimeParam>(v.get<double>());
       }},
  };
  return lMakers;
}

}  // namespace

// Used on its own when a command's parameters fail to parse, so the error line still identifies
// the command.
TqorJson HeaderToJson(const TqorBaseProtocolCommand& pcCommand) {
  TqorJson lJson;
  lJson["command"] = pcCommand.Command();
  lJson["message_id"] = pcCommand.MessageID();
  lJson["timeout"] = pcCommand.Timeout();
  lJson["answer"] = pcCommand.IsAnswer();
  return lJson;
}

TqorJson CommandToJson(const TqorBaseProtocolCommand& pcCommand) {
  TqorJson lJson = HeaderToJson(pcCommand);
  TqorJson lParams = TqorJson::array();
  for (int i = 0; i < pcCommand.ParamCount(); ++i) lParams.push_back(ParamToJson(pcCommand.GetParam(i)));
  lJson["params"] = std::move(lParams);
  return lJson;
}

std::unique_ptr<TqorProtocolCommand> CommandFromJson(const TqorJson& pcJson) {
  if (!pcJson.is_object()) throw EqorWireInput("a command must be a JSON object");
  // A missing "command" first yields the default 0, which the check on the next line then rejects.
  // A present value is range-checked to 0..255 before that check.
  auto lCommand = std::make_unique<TqorProtocolCommand>(IntField<std::uint8_t>(pcJson, "command", 0, 0, 255));
  if (!pcJson.contains("command")) throw EqorWireInput("missing field \"command\"");
  lCommand->SetMessageID(IntField<std::int32_t>(pcJson, "message_id", 0, INT32_MIN, INT32_MAX));
  // Absent fields default to message id 0 and timeout 120. An absent "answer" leaves the value set
  // by the constructor.
  lCommand->SetTimeout(IntField<std::int32_t>(pcJson, "timeout", 120, INT32_MIN, INT32_MAX));
  if (auto it = pcJson.find("answer"); it != pcJson.end()) {
    if (!it->is_boolean()) throw EqorWireInput("\"answer\" must be true or false");
    lCommand->SetIsAnswer(it->get<bool>());
  }
  if (auto it = pcJson.find("params"); it != pcJson.end()) {
    if (!it->is_array()) throw EqorWireInput("\"params\" must be an array");
    for (const TqorJson& lParam : *it) {
      if (!lParam.is_object()) throw EqorWireInput("a parameter must be a JSON object");
      const TqorJson& lKind = Field(lParam, "kind");
      // A kind that is not a string maps to end(), so it is reported as unknown with its JSON
      // text; for example, "kind":5 gives "unknown parameter kind 5".
      auto lMaker = lKind.is_string() ? ParamMakers().find(lKind.get<std::string>()) : ParamMakers().end();
      if (lMaker == ParamMakers().end()) throw EqorWireInput("unknown parameter kind " + lKind.dump());
      // Parameters are added in array order.
      lCommand->AddParam(lMaker->second(lParam));
    }
  }
  return lCommand;
}
