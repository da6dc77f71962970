#pragma once
// Cuts commands out of the byte stream of one connection, in arrival order.
// Parameter bytes are handed to the command unparsed; the endpoint decides
// whether they become a new request's parameters or a waiting request's answer.

#include "qorByteBuffer.h"
#include "qorProtocolCommand.h"

#include <memory>
#include <string>

// What the reader needs of the endpoint that owns it: the "Size Error" check
// looks for a waiting request that still has unsent bytes.
class TqorCommandReaderOwner {
 public:
  virtual bool ReaderDebug() const = 0;
  virtual bool RequestHasUnsentBytes(int plMessageID) = 0;
  virtual void LogDebug(const std::string& ptLine) = 0;

 protected:
  ~TqorCommandReaderOwner() = default;
};

class TqorBaseProtocolCommandHandler {
 public:
  // Larger parameter sizes are taken for a corrupt stream: ReadCommand raises
  // EqorProtocolError instead of buffering without end, and the connection
  // should be dropped.
  static constexpr std::int64_t clMaxParamSize = 256 * 1024 * 1024;

  TqorBaseProtocolCommandHandler() = default;
  virtual ~TqorBaseProtocolCommandHandler() = default;
  TqorBaseProtocolCommandHandler(const TqorBaseProtocolCommandHandler&) = delete;
  TqorBaseProtocolCommandHandler& operator=(const TqorBaseProtocolCommandHandler&) = delete;

  void Clear() { ccInput.Clear(); }
  virtual void AddData(const void* ppData, int plLength);
  // The next complete command, or null while none is complete.
  virtual std::unique_ptr<TqorBaseProtocolCommand> ReadCommand();

  int InSize() const { return static_cast<int>(ccInput.Size()); }
  TqorCommandReaderOwner* Owner() const { return ccOwner; }
  void SetOwner(TqorCommandReaderOwner* pcOwner) { ccOwner = pcOwner; }
  // Given to every command cut from here on, for its ReadParams.
  const TqorReadBudget& ReadBudget() const { return ccReadBudget; }
  void SetReadBudget(const TqorReadBudget& pcBudget) { ccReadBudget = pcBudget; }

 private:
  TqorByteBuffer ccInput;
  TqorReadBudget ccReadBudget;
  TqorCommandReaderOwner* ccOwner = nullptr;  // not owned
};
