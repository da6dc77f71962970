#pragma once
// A command of the protocol: a request or the answer to it, its parameters, and
// the bytes of its own wire form.
//
// Wire form: command id (1 byte), message id (int32 LE), timeout (int32 LE),
// answer flag (1 byte), parameter size P (int32 LE), then P parameter bytes.

#include "qorByteBuffer.h"
#include "qorProtocolParams.h"

#include <QObject>

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TqorBaseProtocolCommand;

// Byte sink for SendData: returns the number of bytes the transport accepted,
// 0 or less when it accepted none.
using TqorOnWriteDataEvent =
    std::function<int(TqorBaseProtocolCommand& Sender, const std::uint8_t* ppData, int plSize, void* Data)>;

inline constexpr int clCommandHeaderSize = 14;

// What the parameters of one received command may cost once read: a few
// hundred bytes of deflated zeros or millions of two-byte parameters must not
// make a peer's command cost gigabytes. Checked while reading, before the
// memory is taken; a command over budget is refused with EqorProtocolError.
struct TqorReadBudget {
  // The values of all parameters of the command together: strings and
  // streams as sent, compressed kinds inflated.
  std::int64_t clMaxValueBytes = 256 * 1024 * 1024;
  int clMaxParams = 4096;
  // Kind ids refused on sight, before any byte of their value is read.
  std::bitset<256> ccRefusedKinds;

  template <class TKind>
  TqorReadBudget& Refuse() {
    const TqorProtocolParamsRegisterItem* lItem = ParamsRegister().ItemByClass(typeid(TKind));
    if (lItem == nullptr) throw std::logic_error("Refuse: parameter kind is not registered");
    ccRefusedKinds.set(static_cast<std::size_t>(lItem->ID()));
    return *this;
  }
};

class TqorBaseProtocolCommand {
 public:
  explicit TqorBaseProtocolCommand(std::uint8_t poCommand);
  virtual ~TqorBaseProtocolCommand();
  TqorBaseProtocolCommand(const TqorBaseProtocolCommand&) = delete;
  TqorBaseProtocolCommand& operator=(const TqorBaseProtocolCommand&) = delete;

  std::uint8_t Command() const { return coCommand; }
  // The data buffer (not the save buffer).
  const std::uint8_t* Data() const { return ccData.Data(); }
  int Size() const { return static_cast<int>(ccData.Size()); }

  int Timeout() const { return clTimeout; }
  void SetTimeout(int plTimeout) { clTimeout = plTimeout; }
  int MessageID() const { return clMessageID; }
  void SetMessageID(int plMessageID) { clMessageID = plMessageID; }
  bool IsAnswer() const { return cbIsAnswer; }
  void SetIsAnswer(bool pbIsAnswer) { cbIsAnswer = pbIsAnswer; }
  bool Keep() const { return cbKeep; }
  void SetKeep(bool pbKeep) { cbKeep = pbKeep; }
  int BufferSize() const { return clBufferSize; }
  void SetBufferSize(int plBufferSize) { clBufferSize = plBufferSize > 0 ? plBufferSize : 1; }
  const TqorOnWriteDataEvent& OnWriteData() const { return chOnWriteData; }
  void SetOnWriteData(TqorOnWriteDataEvent phOnWriteData) { chOnWriteData = std::move(phOnWriteData); }
  void* ConnectionData() const { return ccConnectionData; }
  void SetConnectionData(void* pcData) { ccConnectionData = pcData; }
  QObject* Owner() const { return ccOwner; }
  void SetOwner(QObject* pcOwner) { ccOwner = pcOwner; }
  // Limits ReadParams applies; the reader stamps every command it cuts.
  const TqorReadBudget& ReadBudget() const { return ccReadBudget; }
  void SetReadBudget(const TqorReadBudget& pcBudget) { ccReadBudget = pcBudget; }
  // How long SendData keeps offering bytes to a transport that takes none.
  int SendTimeoutMs() const { return clSendTimeoutMs; }
  void SetSendTimeoutMs(int plMs) { clSendTimeoutMs = plMs; }

  // Parameters, owned by the command.
  void AddParam(std::unique_ptr<TqorBaseProtocolParam> pcParam);
  template <class TKind, class... TArgs>
  TKind& Add(TArgs&&... ptArgs) {
    auto lParam = std::make_unique<TKind>(std::forward<TArgs>(ptArgs)...);
    TKind& lRef = *lParam;
    AddParam(std::move(lParam));
    return lRef;
  }
  TqorBaseProtocolParam& GetParam(int plIndex) const;  // throws std::out_of_range
  TqorBaseProtocolParam& Params(int plIndex) const { return GetParam(plIndex); }
  // The parameter at plIndex as the given kind, or null when it is of another kind.
  template <class TKind>
  TKind* ParamAs(int plIndex) const {
    if (plIndex < 0 || plIndex >= ParamCount()) return nullptr;
    return dynamic_cast<TKind*>(&GetParam(plIndex));
  }
  int ParamCount() const { return static_cast<int>(ccParamList.size()); }
  int ParamSize() const;
  void ClearParams();
  void Clear();
  // Replaces this command's parameters with those of pcSource (taken over,
  // not copied): how a request receives its answer.
  void TakeParamsFrom(TqorBaseProtocolCommand& pcSource);

  virtual void Write();
  void WriteParams();
  // Parses the active buffer into parameters until it is empty. Throws
  // EqorProtocolError on bytes that are no valid parameter and when the
  // parameters read by this call pass the read budget; the parameters read
  // before stay in the list.
  virtual void ReadParams();
  void AssignData(const void* ppData, int plSize);
  void PushParams();
  void PopParams();

  void Lock() { ccLockSema.lock(); }
  void UnLock() { ccLockSema.unlock(); }
  std::recursive_mutex& LockSema() { return ccLockSema; }

  // True when the creator still owns the command after sending it; false for
  // the "no answer" timeouts 0 and -2, where the sending endpoint frees it.
  bool NeedFree() const { return clTimeout != 0 && clTimeout != -2; }

  // Append operations on the active buffer.
  void WriteData(const void* ppData, std::size_t plCount);
  void WriteByte(std::uint8_t poValue);
  void WriteInteger(std::int32_t plValue);
  void WriteDateTime(double pdtValue);
  void WriteString(std::string_view ptValue);
  // Take operations on the active buffer; throw EqorProtocolError when the
  // buffer holds fewer bytes than asked for.
  void ReadData(void* ppDest, std::size_t plCount);
  std::uint8_t ReadByte();
  std::int32_t ReadInteger();
  double ReadDateTime();
  // Takes plCount bytes and returns them up to the first zero byte; charged
  // to the read budget.
  std::string ReadString(std::int64_t plCount);
  // Takes a length-prefixed content (int32 length, then the bytes) into a byte
  // array; refuses negative lengths and lengths past the buffer. ReadContent
  // charges the content to the read budget; ReadPackedContent does not, for
  // compressed bytes whose inflated size is what the parameter holds.
  QByteArray ReadContent();
  QByteArray ReadPackedContent();
  // The value bytes the parameters being read may still take, and taking
  // them: ChargeValue throws EqorProtocolError, charging nothing, when
  // plBytes do not fit.
  std::int64_t ValueBytesLeft() const { return ccReadBudget.clMaxValueBytes - clValueBytesRead; }
  void ChargeValue(std::int64_t plBytes);
  std::size_t ActiveSize() const { return Active().Size(); }

  virtual std::unique_ptr<TqorBaseProtocolParam> CreateParam(const TqorParamClass& pcClass);
  int DoWriteData(const std::uint8_t* ppData, int plSize);
  // Pushes the data buffer out through OnWriteData in pieces of at most
  // BufferSize bytes; true when everything went out.
  bool SendData();

 private:
  TqorByteBuffer& Active() { return cbInPushPop ? ccSafe : ccData; }
  const TqorByteBuffer& Active() const { return cbInPushPop ? ccSafe : ccData; }
  // Validates the length of a length-prefixed content against the buffer.
  std::size_t ReadContentLength();

  std::uint8_t coCommand;
  TqorByteBuffer ccData;
  TqorByteBuffer ccSafe;
  std::vector<std::unique_ptr<TqorBaseProtocolParam>> ccParamList;
  TqorReadBudget ccReadBudget;
  std::int64_t clValueBytesRead = 0;  // by the running ReadParams; never above the budget
  int clTimeout = 120;
  int clMessageID = 0;
  TqorOnWriteDataEvent chOnWriteData;
  void* ccConnectionData = nullptr;
  QObject* ccOwner = nullptr;
  std::recursive_mutex ccLockSema;
  bool cbKeep = false;
  bool cbInPushPop = false;
  bool cbIsAnswer = false;
  int clBufferSize = 8192;
  int clSendTimeoutMs = 15000;
};

// Outgoing commands; commands cut from the input stream are the base class.
class TqorProtocolCommand : public TqorBaseProtocolCommand {
 public:
  using TqorBaseProtocolCommand::TqorBaseProtocolCommand;
  void Write() override { TqorBaseProtocolCommand::Write(); }
};
