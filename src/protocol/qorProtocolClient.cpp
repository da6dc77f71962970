#include "qorProtocolClient.h"

#include "qorCodePage.h"
#include "qorProtocolCommand.h"
#include "qorProtocolErrors.h"
#include "qorProtocolWorkers.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <thread>

using namespace std::chrono;

TqorBaseProtocolClient::TqorBaseProtocolClient(QObject* AOwner) : QObject(AOwner), TqorProtocolEndpoint(TqorIdRange::Client) {}

TqorBaseProtocolClient::~TqorBaseProtocolClient() {
  StopReceiving();
  if (Active() || cbWantActive) Disconnect();
  StopWorkers();
  ccEventThread.reset();
  {
    std::lock_guard lLock(ccWorkerLock);
    ccReadThread.reset();
  }
  JoinRetired();
  ccEventList.Clear();
  ccDeferList.Clear();
  {
    std::lock_guard lLock(ccSendLock);
    ccSendList.clear();
  }
  ccResultList.Clear();
}

// ---- connection ----------------------------------------------------------------

bool TqorBaseProtocolClient::Active() {
  std::lock_guard lLock(ccSema);
  return !ccExternalRef.isNull() && OnExternalIsConnected && OnExternalIsConnected(*this);
}

void TqorBaseProtocolClient::DoIdle() {
  if (OnIdle) {
    OnIdle(*this);
  } else if (QThread::currentThread() == thread()) {
    // Only the owner's thread has events to serve; another thread (a handler
    // that waits for its answer to go out on the receiving thread) just waits.
    QCoreApplication::processEvents();
  }
}

bool TqorBaseProtocolClient::WaitUntil(const std::function<bool()>& pcDone, int plSeconds) {
  const auto lStart = steady_clock::now();
  while (!pcDone()) {
    if (steady_clock::now() - lStart >= seconds(plSeconds)) return false;
    std::this_thread::sleep_for(milliseconds(10));
    DoIdle();
  }
  return true;
}

void TqorBaseProtocolClient::Connect(int plWaitTimeout) {
  JoinRetired();
  {
    std::lock_guard lLock(ccReceiverLock);
    if (!ccReceiveThread) {
      ccReceiveThread = std::make_unique<TqorProtocolReceiveWorker>(*this);
      ccReceiveThread->Start();
    }
  }
  if (!ccEventThread) {
    ccEventThread = std::make_unique<TqorProtocolEventWorker>(*this, cbUseEventThread);
    ccEventThread->Start();
  }
  if (!cbUseEventThread && !ccEventTimer) {
    ccEventTimer = std::make_unique<QTimer>();
    ccEventTimer->setInterval(10);
    QObject::connect(ccEventTimer.get(), &QTimer::timeout, this, [this] { ProcessEventList(ccEventTimer.get()); });
    ccEventTimer->start();
  }
  cbWantActive = true;
  bool lFailed = false;
  try {
    if (OnExternalConnect) OnExternalConnect(*this);
  } catch (const std::exception&) {
    LogDebug("Connect Failed");
    lFailed = true;
  }
  // Disconnected from inside the connect (an owner serving its events while
  // the transport connects): nothing may be left running.
  if (!cbWantActive) return;
  if (!ccReadThread && !LoopMode().Empty()) {
    auto lWorker = std::make_unique<TqorProtocolClientWorker>(*this);
    lWorker->Start();
    std::lock_guard lLock(ccWorkerLock);
    ccReadThread = std::move(lWorker);
  }
  // A transport that failed will not turn active by itself: no wait for it.
  if (plWaitTimeout >= 1 && !lFailed && !Active()) WaitUntil([this] { return Active(); }, plWaitTimeout);
}

void TqorBaseProtocolClient::Disconnect() {
  cbWantActive = false;
  LogDebug("Check Active");
  if (Active()) {
    LogDebug("Wait for Sent");
    // Bounded: a transport that stopped taking bytes must not hang the caller.
    WaitForSent(clDisconnectTimeout);
  }
  if (Active()) {
    LogDebug("Wait for Disconnect");
    const auto lStart = steady_clock::now();
    while (Active()) {
      if (OnExternalDisconnect) OnExternalDisconnect(*this);
      DoIdle();
      if (steady_clock::now() - lStart >= seconds(clDisconnectTimeout)) {
        LogDebug("Wait for Disconnect canceled due to timeout");
        break;
      }
    }
  }
  if (ccReadThread) {
    LogDebug("ReadThread remove");
    ccReadThread->RequestStop();
    ClearSendList();
    std::unique_ptr<TqorProtocolClientWorker> lWorker;
    {
      std::lock_guard lLock(ccWorkerLock);
      lWorker = std::move(ccReadThread);
    }
    if (lWorker->IsCurrentThread()) {
      ccRetiredReadThreads.push_back(std::move(lWorker));
    } else {
      lWorker->StopAndWait();
    }
  }
  {
    // Not waited for here: a handler may still run on it (a slow save). It
    // ends when its pass does and is joined by the next Connect.
    std::unique_ptr<TqorProtocolReceiveWorker> lReceiver;
    {
      std::lock_guard lLock(ccReceiverLock);
      lReceiver = std::move(ccReceiveThread);
    }
    if (lReceiver) {
      lReceiver->RequestStop();
      ccRetiredReceiveThreads.push_back(std::move(lReceiver));
    }
  }
  if (Active()) {
    LogDebug("Wait for EventList");
    if (!WaitUntil([this] { return ccEventList.Count() == 0; }, 5)) {
      LogDebug("Wait for EventList canceled due to timeout");
    }
  }
  if (ccEventThread && !cbRunEventThreadOnStart) {
    // Called from inside a synchronised second call, the worker is waiting
    // for this very delivery: it stops waiting when asked to stop, so the
    // join below cannot deadlock. From the worker's own thread (a deferred
    // second call) it is only asked to stop and joined later.
    ccEventThread->RequestStop();
    if (ccEventThread->IsCurrentThread()) {
      ccRetiredEventThreads.push_back(std::move(ccEventThread));
    } else {
      ccEventThread->StopAndWait();
      ccEventThread.reset();
    }
  }
  if (!cbUseEventThread && ccEventTimer) {
    ccEventTimer->stop();
    ccEventTimer.reset();
  }
  LogDebug("Clear EventList");
  ccEventList.Clear();
  LogDebug("EventList Cleared");
}

void TqorBaseProtocolClient::StopWorkers() {
  if (ccReadThread) ccReadThread->StopAndWait();
  if (ccEventThread) ccEventThread->StopAndWait();
}

void TqorBaseProtocolClient::WakeClientWorker() {
  std::lock_guard lLock(ccWorkerLock);
  if (ccReadThread) ccReadThread->Wake();
}

void TqorBaseProtocolClient::JoinRetired() {
  for (auto& t : ccRetiredEventThreads) {
    if (!t->IsCurrentThread()) t->StopAndWait();
  }
  std::erase_if(ccRetiredEventThreads, [](const auto& t) { return !t->IsCurrentThread(); });
  for (auto& t : ccRetiredReadThreads) {
    if (!t->IsCurrentThread()) t->StopAndWait();
  }
  std::erase_if(ccRetiredReadThreads, [](const auto& t) { return !t->IsCurrentThread(); });
  for (auto& t : ccRetiredReceiveThreads) {
    if (!t->IsCurrentThread()) t->StopAndWait();
  }
  std::erase_if(ccRetiredReceiveThreads, [](const auto& t) { return !t->IsCurrentThread(); });
}

void TqorBaseProtocolClient::Clear() {
  {
    std::lock_guard lLock(ccSendLock);
    ccSendList.clear();
  }
  ccResultList.Clear();
  ccEventList.Clear();
  ccDeferList.Clear();
  std::lock_guard lLock(ccReadLock);
  if (ccHandler) ccHandler->Clear();
}

void TqorBaseProtocolClient::LogDebug(const std::string& ptMessage) { DoDebug(AnsiToText(ptMessage)); }

// ---- transport entry points ----------------------------------------------------

void TqorBaseProtocolClient::ClientConnect() { DoConnect(); }

void TqorBaseProtocolClient::ClientDisconnect() { DoDisconnect(); }

void TqorBaseProtocolClient::ClientReadLater() {
  std::lock_guard lLock(ccReceiverLock);
  if (ccReceiveThread) ccReceiveThread->RequestRead();
}

void TqorBaseProtocolClient::PostToReceiver(std::function<void()> pcTask) {
  std::lock_guard lLock(ccReceiverLock);
  if (ccReceiveThread) ccReceiveThread->Post(std::move(pcTask));
}

void TqorBaseProtocolClient::StopReceiving() {
  std::unique_ptr<TqorProtocolReceiveWorker> lWorker;
  {
    std::lock_guard lLock(ccReceiverLock);
    lWorker = std::move(ccReceiveThread);
  }
  if (lWorker) lWorker->StopAndWait();
}

bool TqorBaseProtocolClient::OnReceiverThread() const {
  std::lock_guard lLock(ccReceiverLock);
  return ccReceiveThread && ccReceiveThread->IsCurrentThread();
}

void TqorBaseProtocolClient::ClientRead() {
  std::lock_guard lLock(ccReadLock);
  DoRead();
}

void TqorBaseProtocolClient::DoRead() {
  try {
    ReadPass([this](std::uint8_t* ppData, int plSize) {
      return OnExternalReadData ? OnExternalReadData(*this, ppData, plSize, nullptr) : 0;
    });
  } catch (const EqorStreamError& e) {
    // Nothing after a corrupt header can be trusted: drop what is buffered
    // and the connection; the reconnect logic takes over from here.
    LogDebug(std::string("ERROR: ") + e.what());
    ccHandler->Clear();
    DoDisconnect();
  }
}

int TqorBaseProtocolClient::TransportWrite(const std::uint8_t* ppData, int plSize) {
  return OnExternalWriteData ? OnExternalWriteData(*this, ppData, plSize, nullptr) : 0;
}

// ---- events ----------------------------------------------------------------------

void TqorBaseProtocolClient::QueueSecondCalls(TqorEventState peState, TqorEventType peEvent, const TqorEventValue& pcData) {
  const bool lSync = peState == iesAquireSync || peState == iesAquireAll;
  const bool lDefer = peState == iesAquireDefer || peState == iesAquireAll;
  if (!lSync && !lDefer) return;
  if (auto* lCommand = std::get_if<TqorCommandPtr>(&pcData)) (*lCommand)->SetKeep(true);
  if (lSync) ccEventList.Add({peEvent, pcData, iemSync});
  if (lDefer) ccDeferList.Add({peEvent, pcData, iemDefer});
  if (ccEventThread) ccEventThread->Wake();
}

void TqorBaseProtocolClient::DoConnect() {
  TqorEventState lState = iesThreaded;
  if (OnConnect) OnConnect(*this, lState);
  QueueSecondCalls(lState, ietOnConnect, {});
}

void TqorBaseProtocolClient::DoDisconnect() {
  if (OnExternalDisconnect) OnExternalDisconnect(*this);
  WakeClientWorker();  // it counts the interval to the next attempt from now
  TqorEventState lState = iesThreaded;
  if (OnDisconnect) OnDisconnect(*this, lState);
  QueueSecondCalls(lState, ietOnDisconnect, {});
}

void TqorBaseProtocolClient::DoDebug(const QString& ptMessage) {
  TqorEventState lState = iesThreaded;
  if (OnDebug) OnDebug(*this, ptMessage, lState);
  QueueSecondCalls(lState, ietOnLogDebug, ptMessage);
}

void TqorBaseProtocolClient::DoCommand(const TqorCommandPtr& pcCommand) {
  TqorEventState lState = iesThreaded;
  if (OnCommand) OnCommand(*this, pcCommand, lState);
  QueueSecondCalls(lState, ietOnCommand, pcCommand);
}

void TqorBaseProtocolClient::Deliver(TqorThreadList& pcList, TqorEventState peState) {
  while (std::optional<TqorEventData> lRecord = pcList.Head()) {
    TqorEventState lState = peState;  // writes in a second call have no effect
    try {
      switch (lRecord->ceEvent) {
        case ietOnConnect:
          if (OnConnect) OnConnect(*this, lState);
          break;
        case ietOnDisconnect:
          if (OnDisconnect) OnDisconnect(*this, lState);
          break;
        case ietOnLogDebug:
          if (OnDebug) OnDebug(*this, std::get<QString>(lRecord->cvData), lState);
          break;
        case ietOnCommand:
          if (OnCommand) OnCommand(*this, std::get<TqorCommandPtr>(lRecord->cvData), lState);
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      // Delivered once: a handler that fails would fail again on every retry.
      pcList.RemoveHead();
      if (OnHandlerError) {
        OnHandlerError(*this, e);
      } else {
        LogDebug(std::string("ERROR: event handler: ") + e.what());
      }
      continue;
    }
    pcList.RemoveHead();
  }
}

void TqorBaseProtocolClient::ProcessEventList(const void* pcSender) {
  const bool lFromTimer = ccEventTimer && pcSender == ccEventTimer.get();
  if (lFromTimer) {
    ccEventTimer->stop();
    ProcessDeferList();
  }
  Deliver(ccEventList, iesSynced);
  if (lFromTimer && ccEventTimer && cbWantActive) ccEventTimer->start();
}

void TqorBaseProtocolClient::ProcessDeferList() { Deliver(ccDeferList, iesDefered); }

// ---- sending ---------------------------------------------------------------------

bool TqorBaseProtocolClient::Send(const TqorCommandPtr& pcCommand) {
  if (!Active()) return false;
  const bool lQueued = LoopMode().Contains(ilmSend);
  pcCommand->SetOwner(this);
  bool lResult = PrepareAndWrite(pcCommand, !lQueued);
  const int lID = pcCommand->MessageID();
  if (lQueued) {
    {
      std::lock_guard lLock(ccSendLock);
      ccSendList.push_back(pcCommand);
    }
    WakeClientWorker();
  } else {
    Trace(lResult ? "Client Sent Command with ID " : "Client Send failed Command with ID ", lID);
  }
  if (pcCommand->Timeout() > 0) {
    struct TqorUnqueue {  // also when the wait ends with an error
      TqorBaseProtocolClient& c;
      const TqorCommandPtr& cmd;
      bool queued;
      ~TqorUnqueue() {
        if (!queued) return;
        std::lock_guard lLock(c.ccSendLock);
        std::erase(c.ccSendList, cmd);
      }
    } lUnqueue{*this, pcCommand, lQueued};
    lResult = ccResultList.WaitFor(*pcCommand, ceWaitMode, [this] { DoIdle(); });
    Trace("Client returned from Wait with ID ", lID);
  }
  return lResult;
}

void TqorBaseProtocolClient::SendAnswer(const TqorCommandPtr& pcCommand) {
  pcCommand->SetIsAnswer(true);
  pcCommand->Write();
  if (LoopMode().Contains(ilmAnswer)) {
    // The send list shares the answer: it stays alive until it went out,
    // whoever else lets go of it first.
    {
      std::lock_guard lLock(ccSendLock);
      ccSendList.push_back(pcCommand);
    }
    WakeClientWorker();
  } else {
    WriteOut(*pcCommand);
  }
  Trace("Client sent Answer with ID ", pcCommand->MessageID());
}

int TqorBaseProtocolClient::SendListCount() const {
  std::lock_guard lLock(ccSendLock);
  return static_cast<int>(ccSendList.size());
}

void TqorBaseProtocolClient::WaitForSent(int plTimeout) {
  const auto lStart = steady_clock::now();
  int lCount = 1;
  while (lCount > 0) {
    if (plTimeout != 0 && steady_clock::now() - lStart >= seconds(plTimeout)) return;
    lCount = SendListCount();
    DoIdle();
    std::this_thread::sleep_for(milliseconds(10));
    if (lCount > 0) {
      DoIdle();
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
}

void TqorBaseProtocolClient::DoSend() {
  // The list's lock is held only to look at or take the head, not while the
  // bytes go out: a slow transport must not block Send and WaitForSent on the
  // GUI thread for the whole pass. Only this worker sends queued commands, so
  // their order is kept.
  const auto lStart = steady_clock::now();
  while (steady_clock::now() - lStart < seconds(15)) {
    TqorCommandPtr lCommand;
    {
      std::lock_guard lLock(ccSendLock);
      if (ccSendList.empty()) return;
      lCommand = ccSendList.front();
    }
    if (lCommand->Size() == 0) break;
    Trace("Client is about to send Command with ID ", lCommand->MessageID());
    if (!WriteOut(*lCommand)) continue;
    Trace("Client sent Command with ID ", lCommand->MessageID());
    std::lock_guard lLock(ccSendLock);
    if (!ccSendList.empty() && ccSendList.front() == lCommand) ccSendList.pop_front();
  }
  if (SendListCount() > 0) LogDebug("ERROR: Client worker send timed out");
}

void TqorBaseProtocolClient::ClearSendList() {
  std::lock_guard lLock(ccSendLock);
  ccSendList.clear();
}
