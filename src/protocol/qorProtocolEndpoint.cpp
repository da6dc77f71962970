/*
 * Reads the peer's bytes into a command handler made on the first pass and dispatches each
 * complete command. Answers go to their waiting requests through the result list and are parsed
 * before the hand-over. New requests are parsed and passed to HandleRequest. For sending,
 * PrepareAndWrite numbers a command by its timeout, serialises it and may push it out through
 * TransportWrite, using a write callback that lives only for that one send.
 */
#include "qorProtocolEndpoint.h"

#include "qorProtocolBufferedStreamParam.h"
#include "qorProtocolErrors.h"

#include <vector>

TqorReadBudget TqorProtocolEndpoint::DefaultReadBudget(TqorIdRange peRange) {
  TqorReadBudget lBudget;
  if (peRange == TqorIdRange::Client) {
    // Refuse returns the budget itself, so the calls chain; a server's range adds no refusals
    // here.
    lBudget.Refuse<TqorProtocolBitmapParam>().Refuse<TqorProtocolBufferedStreamParam>();
  }
  return lBudget;
}

void TqorProtocolEndpoint::SetReadBudget(const TqorReadBudget& pcBudget) {
  ccReadBudget = pcBudget;
  // Before the first pass there is no handler yet; ReadPass gives the stored budget to the one it
  // creates.
  if (ccHandler) ccHandler->SetReadBudget(ccReadBudget);
}

void TqorProtocolEndpoint::Trace(const char* ptText, int plMessageID) {
  if (cbDebug) LogDebug(ptText + std::to_string(plMessageID));
}

void TqorProtocolEndpoint::Trace(const char* ptText) {
  if (cbDebug) LogDebug(ptText);
}

void TqorProtocolEndpoint::ReadPass(const std::function<int(std::uint8_t*, int)>& pcRead) {
  if (!ccHandler) {
    ccHandler = std::make_unique<TqorBaseProtocolCommandHandler>();
    ccHandler->SetOwner(this);
    ccHandler->SetReadBudget(ccReadBudget);
  }
  if (pcRead) {
    std::vector<std::uint8_t> lBuffer(static_cast<std::size_t>(clBufferSize));
    int lCount;
    // Drains the transport until pcRead returns 0 or less, appending each chunk of up to
    // clBufferSize bytes before any command is dispatched.
    while ((lCount = pcRead(lBuffer.data(), clBufferSize)) > 0) {
      ccHandler->AddData(lBuffer.data(), std::min(lCount, clBufferSize));
    }
  }
  while (std::unique_ptr<TqorBaseProtocolCommand> lReceived = ccHandler->ReadCommand()) {
    const int lID = lReceived->MessageID();
    Trace("Command Found with ID ", lID);
    // Active means registered and not yet answered.
    if (ccResultList.CheckActive(lID)) {
      Trace("Command Found as answer with ID ", lID);
      // Parsed before it touches the request: bad bytes leave the request as
      // it was, and the request's lock is held only for the hand-over.
      lReceived->ReadParams();
      if (ccResultList.TakeAnswer(*lReceived)) {
        Trace("ResultListItem found");
        Trace("Client Command Answer read");
      } else {
        Trace("ResultListItem NOT found");
      }
    } else if (!lReceived->IsAnswer()) {
      Trace("Command Found as Command with ID ", lID);
      TqorCommandPtr lCommand(std::move(lReceived));
      lCommand->ReadParams();
      HandleRequest(lCommand);
      Trace("Client Command read with ID ", lID);
    }
    // else: an answer nobody waits for any more; dropped.
  }
}

bool TqorProtocolEndpoint::PrepareAndWrite(const TqorCommandPtr& pcCommand, bool pbWriteNow) {
  const int lTimeout = pcCommand->Timeout();
  // A positive timeout or -1 registers the command, which also gives it its id, so an answer can
  // be matched. 0 and -2 only draw a fresh id, so ReadPass drops any answer to it.
  if (lTimeout > 0 || lTimeout == -1) {
    ccResultList.AddCommand(pcCommand);
  } else if (lTimeout == 0 || lTimeout == -2) {
    pcCommand->SetMessageID(ccResultList.ID());
  }
  pcCommand->Write();
  // Without pbWriteNow the bytes stay in the command and the result is true.
  return pbWriteNow ? WriteOut(*pcCommand) : true;
}

bool TqorProtocolEndpoint::WriteOut(TqorBaseProtocolCommand& pcCommand) {
  pcCommand.SetOnWriteData([this](TqorBaseProtocolCommand&, const std::uint8_t* ppData, int plSize, void*) {
    return TransportWrite(ppData, plSize);
  });
  const bool lSent = pcCommand.SendData();
  pcCommand.SetOnWriteData(nullptr);  // the command may outlive this endpoint
  return lSent;
}
