/*
 * Builds and parses the byte form of one protocol command: a header of command byte, message ID,
 * timeout, answer byte and total parameter size, then each parameter's own bytes, with every
 * integer little-endian. Writes append to the buffer Active() returns, and reads take from its
 * front, raising the buffer's error when too few bytes remain. ReadParams builds each parameter
 * from the register by its kind byte and holds it to the read budget's refused kinds, parameter
 * count and value bytes, which ChargeValue counts per call. PushParams and PopParams run with
 * cbInPushPop set. SendData hands the buffered bytes to the write callback in chunks under
 * ccLockSema.
 */
#include "qorProtocolCommand.h"

#include "qorProtocolErrors.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

namespace {

// Date-times travel as the 8 raw bytes of an IEEE 754 double, so the build stops on a platform
// whose double has another layout.
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

// Lowest byte first: the uint32 0x01020304 is written as 04 03 02 01.
template <class TUInt>
void PutLittleEndian(std::uint8_t* ppOut, TUInt plValue) {
  for (std::size_t i = 0; i < sizeof(TUInt); ++i) ppOut[i] = static_cast<std::uint8_t>(plValue >> (8 * i));
}

// Inverse of PutLittleEndian: the bytes 04 03 02 01 give 0x01020304.
template <class TUInt>
TUInt GetLittleEndian(const std::uint8_t* ppIn) {
  TUInt lValue = 0;
  for (std::size_t i = 0; i < sizeof(TUInt); ++i) lValue |= static_cast<TUInt>(ppIn[i]) << (8 * i);
  return lValue;
}

// Clears a flag on every way out of a scope, exceptions included.
class TqorFlagGuard {
 public:
  explicit TqorFlagGuard(bool& pbFlag) : cbFlag(pbFlag) { cbFlag = true; }
  ~TqorFlagGuard() { cbFlag = false; }
  TqorFlagGuard(const TqorFlagGuard&) = delete;
  TqorFlagGuard& operator=(const TqorFlagGuard&) = delete;

 private:
  bool& cbFlag;
};

}  // namespace

TqorBaseProtocolCommand::TqorBaseProtocolCommand(std::uint8_t poCommand) : coCommand(poCommand) {}

TqorBaseProtocolCommand::~TqorBaseProtocolCommand() = default;

// A null parameter throws before the list changes; the parameter's back-pointer is set to this
// command.
void TqorBaseProtocolCommand::AddParam(std::unique_ptr<TqorBaseProtocolParam> pcParam) {
  if (!pcParam) throw std::invalid_argument("AddParam: no parameter");
  pcParam->ccCommand = this;
  ccParamList.push_back(std::move(pcParam));
}

// Valid indexes are 0 to ParamCount()-1; any other index throws std::out_of_range naming it.
TqorBaseProtocolParam& TqorBaseProtocolCommand::GetParam(int plIndex) const {
  if (plIndex < 0 || plIndex >= ParamCount()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(plIndex) + ")");
  }
  return *ccParamList[static_cast<std::size_t>(plIndex)];
}

// Sums in 64 bits so the total cannot wrap before the check: two parameters of 1.5 GB each throw a
// protocol error rather than being written as a negative size.
int TqorBaseProtocolCommand::ParamSize() const {
  std::int64_t lSum = 0;
  for (const auto& lParam : ccParamList) lSum += lParam->Size();
  if (lSum > std::numeric_limits<std::int32_t>::max()) {
    throw EqorProtocolError("protocol error: parameters of " + std::to_string(lSum) + " bytes do not fit a command");
  }
  return static_cast<int>(lSum);
}

void TqorBaseProtocolCommand::ClearParams() { ccParamList.clear(); }

// The moved-from vector is cleared explicitly because a moved-from std::vector is only valid, not
// known empty; each parameter's back-pointer is then turned to this command.
void TqorBaseProtocolCommand::TakeParamsFrom(TqorBaseProtocolCommand& pcSource) {
  ccParamList = std::move(pcSource.ccParamList);
  pcSource.ccParamList.clear();
  for (auto& lParam : ccParamList) lParam->ccCommand = this;
}

void TqorBaseProtocolCommand::Clear() {
  ClearParams();
  ccData.Clear();
}

// The order must match the reader: 1 byte, 4-byte ID, 4-byte timeout, 1-byte answer flag, 4-byte
// parameter size, then the parameters. If ParamSize throws, the first four fields are already
// appended.
void TqorBaseProtocolCommand::Write() {
  WriteByte(coCommand);
  WriteInteger(clMessageID);
  WriteInteger(clTimeout);
  WriteByte(cbIsAnswer ? 1 : 0);
  WriteInteger(ParamSize());
  WriteParams();
}

void TqorBaseProtocolCommand::WriteParams() {
  for (const auto& lParam : ccParamList) lParam->WriteParam();
}

// Each parameter starts with one kind byte, and reading runs until the active buffer is empty. The
// kind must be registered, not refused, and the count below clMaxParams: with clMaxParams 2, a
// third kind byte throws before a third parameter is made.
void TqorBaseProtocolCommand::ReadParams() {
  clValueBytesRead = 0;
  int lRead = 0;
  while (Active().Size() > 0) {
    const int lKind = ReadByte();
    const TqorProtocolParamsRegisterItem* lItem = ParamsRegister().ItemByID(lKind);
    if (lItem == nullptr) {
      throw EqorProtocolError("protocol error: unknown parameter kind " + std::to_string(lKind));
    }
    if (ccReadBudget.ccRefusedKinds.test(static_cast<std::size_t>(lKind))) {
      throw EqorProtocolError("protocol error: command " + std::to_string(coCommand) + " carries a " +
                              lItem->ParamClass().ctName + " parameter, which is not accepted here");
    }
    if (lRead >= ccReadBudget.clMaxParams) {
      throw EqorProtocolError("protocol error: command " + std::to_string(coCommand) + " carries more than " +
                              std::to_string(ccReadBudget.clMaxParams) + " parameters");
    }
    std::unique_ptr<TqorBaseProtocolParam> lParam = CreateParam(lItem->ParamClass());
    lParam->ccCommand = this;
    lParam->ReadParam();
    ccParamList.push_back(std::move(lParam));
    ++lRead;
  }
}

// With a budget of 100 and 60 already read, 40 passes and 41 throws; a negative amount also
// throws.
void TqorBaseProtocolCommand::ChargeValue(std::int64_t plBytes) {
  // clValueBytesRead never passes the budget, so the difference cannot overflow.
  if (plBytes < 0 || plBytes > ccReadBudget.clMaxValueBytes - clValueBytesRead) {
    throw EqorProtocolError("protocol error: the parameters of command " + std::to_string(coCommand) +
                            " hold more than " + std::to_string(ccReadBudget.clMaxValueBytes) + " bytes");
  }
  clValueBytesRead += plBytes;
}

// Zero or negative sizes append nothing.
void TqorBaseProtocolCommand::AssignData(const void* ppData, int plSize) {
  if (plSize > 0) Active().Append(ppData, static_cast<std::size_t>(plSize));
}

void TqorBaseProtocolCommand::PushParams() {
  TqorFlagGuard lGuard(cbInPushPop);
  WriteParams();
}

// Clear empties the parameters and ccData before the flag is raised, so the parameters are rebuilt
// only from what the active buffer holds.
void TqorBaseProtocolCommand::PopParams() {
  Clear();
  ClearParams();
  TqorFlagGuard lGuard(cbInPushPop);
  ReadParams();
}

void TqorBaseProtocolCommand::WriteData(const void* ppData, std::size_t plCount) { Active().Append(ppData, plCount); }

void TqorBaseProtocolCommand::WriteByte(std::uint8_t poValue) { Active().Append(&poValue, 1); }

void TqorBaseProtocolCommand::WriteInteger(std::int32_t plValue) {
  std::uint8_t lBytes[4];
  PutLittleEndian(lBytes, static_cast<std::uint32_t>(plValue));
  Active().Append(lBytes, sizeof lBytes);
}

void TqorBaseProtocolCommand::WriteDateTime(double pdtValue) {
  std::uint8_t lBytes[8];
  PutLittleEndian(lBytes, std::bit_cast<std::uint64_t>(pdtValue));
  Active().Append(lBytes, sizeof lBytes);
}

void TqorBaseProtocolCommand::WriteString(std::string_view ptValue) { Active().Append(ptValue.data(), ptValue.size()); }

void TqorBaseProtocolCommand::ReadData(void* ppDest, std::size_t plCount) { Active().Take(ppDest, plCount); }

std::uint8_t TqorBaseProtocolCommand::ReadByte() {
  std::uint8_t lValue = 0;
  Active().Take(&lValue, 1);
  return lValue;
}

std::int32_t TqorBaseProtocolCommand::ReadInteger() {
  std::uint8_t lBytes[4];
  Active().Take(lBytes, sizeof lBytes);
  return static_cast<std::int32_t>(GetLittleEndian<std::uint32_t>(lBytes));
}

double TqorBaseProtocolCommand::ReadDateTime() {
  std::uint8_t lBytes[8];
  Active().Take(lBytes, sizeof lBytes);
  return std::bit_cast<double>(GetLittleEndian<std::uint64_t>(lBytes));
}

// The length is checked against the buffered bytes before it is charged, so a short buffer raises
// the buffer's error, not a budget error. The value ends at the first zero byte, but all plCount
// bytes are taken: "ab\0cd" with count 5 gives "ab" and consumes 5 bytes.
std::string TqorBaseProtocolCommand::ReadString(std::int64_t plCount) {
  if (plCount < 0) throw EqorProtocolError("protocol error: negative length " + std::to_string(plCount));
  const std::size_t lCount = static_cast<std::size_t>(plCount);
  if (lCount > Active().Size()) Active().Take(nullptr, lCount);  // raises the error
  ChargeValue(plCount);
  const auto* lBegin = reinterpret_cast<const char*>(Active().Data());
  const void* lZero = lCount > 0 ? std::memchr(lBegin, 0, lCount) : nullptr;
  std::string lValue(lBegin, lZero != nullptr ? static_cast<const char*>(lZero) - lBegin : lCount);
  Active().Take(nullptr, lCount);
  return lValue;
}

// Returns the length but leaves the content in the buffer for the caller to take.
std::size_t TqorBaseProtocolCommand::ReadContentLength() {
  const std::int32_t lCount = ReadInteger();
  if (lCount < 0) throw EqorProtocolError("protocol error: negative length " + std::to_string(lCount));
  if (static_cast<std::size_t>(lCount) > Active().Size()) Active().Take(nullptr, static_cast<std::size_t>(lCount));
  return static_cast<std::size_t>(lCount);
}

QByteArray TqorBaseProtocolCommand::ReadContent() {
  const std::size_t lCount = ReadContentLength();
  ChargeValue(static_cast<std::int64_t>(lCount));
  QByteArray lValue(reinterpret_cast<const char*>(Active().Data()), static_cast<qsizetype>(lCount));
  Active().Take(nullptr, lCount);
  return lValue;
}

// Unlike ReadContent, nothing is charged against the value budget.
QByteArray TqorBaseProtocolCommand::ReadPackedContent() {
  const std::size_t lCount = ReadContentLength();
  QByteArray lValue(reinterpret_cast<const char*>(Active().Data()), static_cast<qsizetype>(lCount));
  Active().Take(nullptr, lCount);
  return lValue;
}

std::unique_ptr<TqorBaseProtocolParam> TqorBaseProtocolCommand::CreateParam(const TqorParamClass& pcClass) {
  return pcClass.CreateEmpty();
}

// With no write callback, 0 bytes are reported taken, which SendData treats as a transport that
// took nothing.
int TqorBaseProtocolCommand::DoWriteData(const std::uint8_t* ppData, int plSize) {
  if (!chOnWriteData) return 0;
  return chOnWriteData(*this, ppData, plSize, ccConnectionData);
}

// ccLockSema is held for the whole send. Each call offers at most clBufferSize bytes: 10000 bytes
// with a buffer size of 4096 go as 4096, 4096 and 1808. When nothing is taken, it sleeps 10 ms and
// tries again until clSendTimeoutMs passes. The result is true only once the buffer is empty, and
// an empty buffer returns true at once.
bool TqorBaseProtocolCommand::SendData() {
  using namespace std::chrono;
  std::lock_guard lLock(ccLockSema);
  if (ccData.Empty()) return true;
  const auto lStart = steady_clock::now();
  const auto lLimit = milliseconds(clSendTimeoutMs);
  while (!ccData.Empty() && steady_clock::now() - lStart < lLimit) {
    const int lOffer = static_cast<int>(std::min<std::size_t>(ccData.Size(), static_cast<std::size_t>(clBufferSize)));
    const int lTaken = DoWriteData(ccData.Data(), lOffer);
    if (lTaken <= 0) {
      std::this_thread::sleep_for(milliseconds(10));
    } else {
      // A transport that claims more than it was offered took the offer.
      ccData.Take(nullptr, static_cast<std::size_t>(std::min(lTaken, lOffer)));
    }
  }
  return ccData.Empty();
}
