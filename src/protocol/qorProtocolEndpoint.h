#pragma once
// What both ends of a connection share: the stream reader, the list of
// requests waiting for answers, matching answers to them, and sending a
// command straight out through the transport.

#include "qorProtocolCommandHandler.h"
#include "qorProtocolResultList.h"
#include "qorProtocolTypes.h"

#include <functional>
#include <memory>
#include <string>

class TqorProtocolEndpoint : public TqorCommandReaderOwner {
 public:
  explicit TqorProtocolEndpoint(TqorIdRange peRange)
      : ccResultList(peRange), ccReadBudget(DefaultReadBudget(peRange)) {}
  virtual ~TqorProtocolEndpoint() = default;

  // What one command from the peer may cost (see TqorReadBudget). A server
  // never sends bitmaps or buffered streams to its clients, so a client's
  // endpoint refuses them unread; a server's endpoint takes every kind, as
  // its clients upload streams and compressed streams.
  static TqorReadBudget DefaultReadBudget(TqorIdRange peRange);
  const TqorReadBudget& ReadBudget() const { return ccReadBudget; }
  // Before the first read pass: the reader thread uses it without a lock.
  void SetReadBudget(const TqorReadBudget& pcBudget);

  TqorProtocolResultList& ResultList() { return ccResultList; }
  bool Debug() const { return cbDebug; }
  void SetDebug(bool pbDebug) { cbDebug = pbDebug; }
  int BufferSize() const { return clBufferSize; }
  void SetBufferSize(int plBufferSize) { clBufferSize = plBufferSize > 0 ? plBufferSize : 8192; }

  // TqorCommandReaderOwner
  bool ReaderDebug() const override { return cbDebug; }
  bool RequestHasUnsentBytes(int plMessageID) override { return ccResultList.HasUnsentBytes(plMessageID); }

 protected:
  // Pulls what the transport has (pcRead returns the bytes placed, 0 or less
  // when nothing waits) and dispatches every complete command: answers go to
  // their waiting requests, requests to HandleRequest. Errors of a handler or
  // of a request's parameters leave the pass; commands still buffered stay
  // for the next pass.
  void ReadPass(const std::function<int(std::uint8_t*, int)>& pcRead);
  // A request from the peer, parameters read.
  virtual void HandleRequest(const TqorCommandPtr& pcCommand) = 0;
  // Registers or numbers the command as its timeout says, writes its bytes
  // and pushes them out through pcWrite; true when all bytes went out.
  bool PrepareAndWrite(const TqorCommandPtr& pcCommand, bool pbWriteNow);
  bool WriteOut(TqorBaseProtocolCommand& pcCommand);
  virtual int TransportWrite(const std::uint8_t* ppData, int plSize) = 0;
  // Per-command trace line: text followed by the message id, only with Debug.
  void Trace(const char* ptText, int plMessageID);
  void Trace(const char* ptText);

  TqorProtocolResultList ccResultList;
  std::unique_ptr<TqorBaseProtocolCommandHandler> ccHandler;  // reader thread only

 private:
  bool cbDebug = false;
  int clBufferSize = 8192;
  TqorReadBudget ccReadBudget;
};
