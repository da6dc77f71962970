/*
 * Server end of one connection: read passes run one at a time under ccReadLock, outgoing bytes go
 * through the stored write function, and each incoming request goes to OnCommand or, without one,
 * straight back as its own answer.
 */
#include "qorProtocolServer.h"

#include "qorProtocolCommand.h"

TqorProtocolServerEndpoint::TqorProtocolServerEndpoint(TqorWriteFn pcWrite)
    : TqorProtocolEndpoint(TqorIdRange::Server), ccWrite(std::move(pcWrite)) {}

void TqorProtocolServerEndpoint::ClientRead(const TqorReadFn& pcRead) {
  std::lock_guard lLock(ccReadLock);
  ReadPass(pcRead);
}

bool TqorProtocolServerEndpoint::Send(const TqorCommandPtr& pcCommand) {
  bool lResult = PrepareAndWrite(pcCommand, true);
  // Only a positive timeout waits; the wait's result then replaces the write's.
  if (pcCommand->Timeout() > 0) lResult = ccResultList.WaitFor(*pcCommand, iwmWaitFor, nullptr);
  return lResult;
}

void TqorProtocolServerEndpoint::SendAnswer(const TqorCommandPtr& pcCommand) {
  pcCommand->SetIsAnswer(true);
  pcCommand->Write();
  WriteOut(*pcCommand);
}

void TqorProtocolServerEndpoint::LogDebug(const std::string& ptLine) {
  if (OnLog) OnLog(ptLine);
}

void TqorProtocolServerEndpoint::HandleRequest(const TqorCommandPtr& pcCommand) {
  if (OnCommand) {
    OnCommand(*this, pcCommand);
  } else {
    SendAnswer(pcCommand);
  }
}
