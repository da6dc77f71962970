/*
 * Builds the process-wide registry that maps one-byte kind ids to parameter kinds, and implements
 * each kind's size, read and write. Writing appends the kind id and then the value to the owning
 * command; reading starts after the id, which the reader has already consumed. Variable-length
 * kinds carry a 32-bit length before their bytes. Compressed streams and bitmaps are deflated on
 * write, cached per object, and inflated on read within the command's remaining read budget.
 */
#include "qorProtocolParams.h"

#include "qorProtocolBufferedStreamParam.h"
#include "qorProtocolCommand.h"
#include "qorProtocolEncryptedStringParam.h"
#include "qorProtocolErrors.h"
#include "qorZlib.h"

#include <QBuffer>

#include <algorithm>

// ---- registry ----------------------------------------------------------------

void TqorProtocolParamsRegister::RegisterParam(int plID, const TqorParamClass& pcClass) {
  // Duplicates are not checked; ItemByID and ItemByClass return the first match in registration
  // order.
  ccItems.push_back(TqorProtocolParamsRegisterItem{plID, pcClass});
}

const TqorProtocolParamsRegisterItem* TqorProtocolParamsRegister::ItemByID(int plID) const {
  for (const auto& lItem : ccItems) {
    if (lItem.clID == plID) return &lItem;
  }
  return nullptr;
}

const TqorProtocolParamsRegisterItem* TqorProtocolParamsRegister::ItemByClass(std::type_index pcClass) const {
  for (const auto& lItem : ccItems) {
    if (lItem.ccClass.ccType == pcClass) return &lItem;
  }
  return nullptr;
}

const TqorProtocolParamsRegister& ParamsRegister() {
  // Built once in a function-local static, whose initialisation C++ makes thread-safe. The numbers
  // are the kind bytes on the wire, so both peers must use the same numbering to rebuild the same
  // kinds.
  static const TqorProtocolParamsRegister lRegister = [] {
    TqorProtocolParamsRegister r;
    r.RegisterParam(1, ParamClassOf<TqorProtocolByteParam>());
    r.RegisterParam(2, ParamClassOf<TqorProtocolIntegerParam>());
    r.RegisterParam(3, ParamClassOf<TqorProtocolStringParam>());
    r.RegisterParam(4, ParamClassOf<TqorProtocolStreamParam>());
    r.RegisterParam(5, ParamClassOf<TqorProtocolBitmapParam>());
    r.RegisterParam(6, ParamClassOf<TqorProtocolCompressedStreamParam>());
    r.RegisterParam(7, ParamClassOf<TqorProtocolBufferedStreamParam>());
    r.RegisterParam(8, ParamClassOf<TqorProtocolBooleanParam>());
    r.RegisterParam(9, ParamClassOf<TqorProtocolEncryptedStringParam>());
    r.RegisterParam(10, ParamClassOf<TqorProtocolDateTimeParam>());
    return r;
  }();
  return lRegister;
}

// ---- base --------------------------------------------------------------------

int TqorBaseProtocolParam::GetParamID() const {
  // typeid(*this) gives the dynamic kind, so a subclass that is not itself registered fails here
  // with logic_error instead of using its base's id.
  const TqorProtocolParamsRegisterItem* lItem = ParamsRegister().ItemByClass(typeid(*this));
  if (lItem == nullptr) throw std::logic_error("parameter kind is not registered");
  return lItem->clID;
}

TqorBaseProtocolCommand& TqorBaseProtocolParam::Command() const {
  // A parameter can read or write only after a command has set ccCommand.
  if (ccCommand == nullptr) throw std::logic_error("parameter belongs to no command");
  return *ccCommand;
}

namespace {

int ContentSize(qsizetype plBytes) {
  // Contents of INT32_MAX - 5 bytes or more are refused, so that 5 plus the content, a parameter's
  // size, still fits an int. For example, 2147483642 bytes throws, while 2147483641 passes and
  // gives a size of 2147483646.
  if (plBytes >= std::numeric_limits<std::int32_t>::max() - 5) {
    throw EqorProtocolError("protocol error: content of " + std::to_string(plBytes) + " bytes does not fit a parameter");
  }
  return static_cast<int>(plBytes);
}

void WriteContent(TqorBaseProtocolCommand& pcCommand, int plKind, const QByteArray& pcBytes) {
  // Shared layout of the stream-like kinds: the kind byte, a 32-bit length, then the raw bytes.
  pcCommand.WriteByte(static_cast<std::uint8_t>(plKind));
  pcCommand.WriteInteger(ContentSize(pcBytes.size()));
  pcCommand.WriteData(pcBytes.constData(), static_cast<std::size_t>(pcBytes.size()));
}

}  // namespace

// ---- fixed-width kinds -----------------------------------------------------------

int TqorProtocolByteParam::GetSize() const { return 2; }
void TqorProtocolByteParam::ReadParam() { coValue = Command().ReadByte(); }
void TqorProtocolByteParam::WriteParam() {
  Command().WriteByte(static_cast<std::uint8_t>(GetParamID()));
  Command().WriteByte(coValue);
}

// Sizes count the kind byte: 5 is the id plus a 32-bit integer, as Byte and Boolean are the id
// plus one byte.
int TqorProtocolIntegerParam::GetSize() const { return 5; }
void TqorProtocolIntegerParam::ReadParam() { clValue = Command().ReadInteger(); }
void TqorProtocolIntegerParam::WriteParam() {
  Command().WriteByte(static_cast<std::uint8_t>(GetParamID()));
  Command().WriteInteger(clValue);
}

int TqorProtocolBooleanParam::GetSize() const { return 2; }
// Any nonzero byte reads as true; writing always gives 1 or 0, so a round trip turns, say, 7 into
// 1.
void TqorProtocolBooleanParam::ReadParam() { cbValue = Command().ReadByte() != 0; }
void TqorProtocolBooleanParam::WriteParam() {
  Command().WriteByte(static_cast<std::uint8_t>(GetParamID()));
  Command().WriteByte(cbValue ? 1 : 0);
}

// 9 is the id plus the 8 bytes of the double.
int TqorProtocolDateTimeParam::GetSize() const { return 9; }
void TqorProtocolDateTimeParam::ReadParam() { cdtValue = Command().ReadDateTime(); }
void TqorProtocolDateTimeParam::WriteParam() {
  Command().WriteByte(static_cast<std::uint8_t>(GetParamID()));
  Command().WriteDateTime(cdtValue);
}

// ---- String ----------------------------------------------------------------------

int TqorProtocolStringParam::GetSize() const { return 5 + ContentSize(static_cast<qsizetype>(ctValue.size())); }

// The length precedes the text on the wire. For example, "abc" takes 1 + 4 + 3 = 8 bytes, matching
// GetSize's 5 + 3.
void TqorProtocolStringParam::ReadParam() {
  const std::int32_t lLength = Command().ReadInteger();
  ctValue = Command().ReadString(lLength);
}

void TqorProtocolStringParam::WriteParam() {
  Command().WriteByte(static_cast<std::uint8_t>(GetParamID()));
  Command().WriteInteger(ContentSize(static_cast<qsizetype>(ctValue.size())));
  Command().WriteString(ctValue);
}

// ---- Stream ----------------------------------------------------------------------

int TqorProtocolStreamParam::GetSize() const { return 5 + ContentSize(ccValue.size()); }
void TqorProtocolStreamParam::ReadParam() { ccValue = Command().ReadContent(); }
void TqorProtocolStreamParam::WriteParam() { WriteContent(Command(), GetParamID(), ccValue); }

// ---- CompressedStream ------------------------------------------------------------

const QByteArray& TqorProtocolCompressedStreamParam::Compressed() const {
  // Deflated once on first need; GetSize and WriteParam then reuse the same bytes, so the reported
  // size matches what is written.
  if (!ccCompressed) ccCompressed = ZlibCompress(ccValue);
  return *ccCompressed;
}

int TqorProtocolCompressedStreamParam::GetSize() const { return 5 + ContentSize(Compressed().size()); }

namespace {

// Inflates a compressed content within what the command's read budget has
// left, and charges what it took.
QByteArray InflateCharged(TqorBaseProtocolCommand& pcCommand) {
  const QByteArray lPacked = pcCommand.ReadPackedContent();
  // The limit passed to ZlibInflate is the smaller of the global cap and the budget left. With the
  // 256 MiB cap and 10 MiB left, the limit is 10 MiB. Charging the plain size afterwards lowers
  // what later parameters of the same command may use.
  QByteArray lPlain = ZlibInflate(lPacked, std::min(clMaxContentSize, pcCommand.ValueBytesLeft()));
  pcCommand.ChargeValue(lPlain.size());
  return lPlain;
}

}  // namespace

void TqorProtocolCompressedStreamParam::ReadParam() {
  ccValue = InflateCharged(Command());
  // The cache is dropped because it would belong to an earlier value; the next Compressed call
  // deflates the value just read.
  ccCompressed.reset();
}

void TqorProtocolCompressedStreamParam::WriteParam() { WriteContent(Command(), GetParamID(), Compressed()); }

// ---- Bitmap ----------------------------------------------------------------------

QByteArray TqorProtocolBitmapParam::BmpImage() const {
  QByteArray lBmp;
  // A null image gives an empty byte array rather than a BMP, and ReadParam maps empty content
  // back to a null image.
  if (ccValue.isNull()) return lBmp;
  QBuffer lBuffer(&lBmp);
  lBuffer.open(QIODevice::WriteOnly);
  if (!ccValue.save(&lBuffer, "BMP")) throw EqorProtocolError("bitmap cannot be saved as BMP");
  return lBmp;
}

const QByteArray& TqorProtocolBitmapParam::Compressed() const {
  if (!ccCompressed) ccCompressed = ZlibCompress(BmpImage());
  return *ccCompressed;
}

int TqorProtocolBitmapParam::GetSize() const { return 5 + ContentSize(Compressed().size()); }

void TqorProtocolBitmapParam::ReadParam() {
  const QByteArray lBmp = InflateCharged(Command());
  QImage lImage;
  // Empty inflated content stands for the null image. Non-empty bytes that do not load as BMP
  // throw before ccValue is touched.
  if (!lBmp.isEmpty() && !lImage.loadFromData(lBmp, "BMP")) {
    throw EqorProtocolError("protocol error: bitmap parameter holds no valid BMP image");
  }
  ccValue = std::move(lImage);
  ccCompressed.reset();
}

// Same content layout as a stream, carrying the deflated BMP image.
void TqorProtocolBitmapParam::WriteParam() { WriteContent(Command(), GetParamID(), Compressed()); }
