#pragma once
// The server end of one connection: requests carry message ids 4097..8192,
// requests from the client are handed to OnCommand on the thread that reads,
// and are answered by sending the received command object back.

#include "qorProtocolEndpoint.h"

#include <functional>
#include <mutex>

class TqorProtocolServerEndpoint : public TqorProtocolEndpoint {
 public:
  using TqorWriteFn = std::function<int(const std::uint8_t* ppData, int plSize)>;
  using TqorReadFn = std::function<int(std::uint8_t* ppData, int plSize)>;
  using TqorCommandFn = std::function<void(TqorProtocolServerEndpoint& Sender, const TqorCommandPtr& pcCommand)>;
  using TqorLogFn = std::function<void(const std::string& ptLine)>;

  explicit TqorProtocolServerEndpoint(TqorWriteFn pcWrite);

  // One read pass over what pcRead delivers; one pass at a time.
  void ClientRead(const TqorReadFn& pcRead);
  // Sends a request; with a positive timeout waits for the answer (blocking).
  bool Send(const TqorCommandPtr& pcCommand);
  // Sends the received command back as its answer.
  void SendAnswer(const TqorCommandPtr& pcCommand);
  void LogDebug(const std::string& ptLine) override;
  // Puts bytes on the wire as they are (scripted peers: several commands in
  // one piece, corrupt headers).
  int WriteRaw(const std::string& ptBytes) { return ccWrite(reinterpret_cast<const std::uint8_t*>(ptBytes.data()), static_cast<int>(ptBytes.size())); }

  // Without a handler every request is echoed back unchanged.
  TqorCommandFn OnCommand;
  TqorLogFn OnLog;

 protected:
  void HandleRequest(const TqorCommandPtr& pcCommand) override;
  int TransportWrite(const std::uint8_t* ppData, int plSize) override { return ccWrite(ppData, plSize); }

 private:
  TqorWriteFn ccWrite;
  std::mutex ccReadLock;
};
