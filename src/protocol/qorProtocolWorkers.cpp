#include "qorProtocolWorkers.h"

#include "qorHandOver.h"
#include "qorProtocolClient.h"

#include <QMetaObject>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <utility>

using namespace std::chrono;

// ---- common thread -------------------------------------------------------------

TqorWorkerThread::~TqorWorkerThread() {
  // Derived classes stop the thread in their own destructors, before their
  // part of the object is gone; this is the last line of defence.
  if (ccThread.joinable() && !IsCurrentThread()) ccThread.join();
  if (ccThread.joinable()) ccThread.detach();
}

void TqorWorkerThread::Start() {
  ccThread = std::thread([this] {
    pthread_setname_np(pthread_self(), ThreadName());
    Execute();
  });
}

void TqorWorkerThread::RequestStop() {
  {
    std::lock_guard lLock(ccWakeLock);
    cbStop = true;
  }
  ccWake.notify_all();
}

void TqorWorkerThread::StopAndWait() {
  RequestStop();
  if (ccThread.joinable() && !IsCurrentThread()) ccThread.join();
}

void TqorWorkerThread::Wake() {
  {
    std::lock_guard lLock(ccWakeLock);
    cbWoken = true;
  }
  ccWake.notify_all();
}

bool TqorWorkerThread::StopRequested() const {
  std::lock_guard lLock(ccWakeLock);
  return cbStop;
}

void TqorWorkerThread::Sleep(milliseconds plPeriod) {
  std::unique_lock lLock(ccWakeLock);
  ccWake.wait_for(lLock, plPeriod, [this] { return cbStop || cbWoken; });
  cbWoken = false;
}

void TqorWorkerThread::SleepUntil(steady_clock::time_point pdtWhen) {
  std::unique_lock lLock(ccWakeLock);
  if (pdtWhen == steady_clock::time_point::max()) {
    ccWake.wait(lLock, [this] { return cbStop || cbWoken; });
  } else {
    ccWake.wait_until(lLock, pdtWhen, [this] { return cbStop || cbWoken; });
  }
  cbWoken = false;
}

// ---- event worker --------------------------------------------------------------

TqorProtocolEventWorker::~TqorProtocolEventWorker() { StopAndWait(); }

void TqorProtocolEventWorker::RequestStop() {
  TqorWorkerThread::RequestStop();
  // A wait in RunSynchronised checks the stop request under ccSyncLock: taking
  // it once here means that wait has either not looked yet or sleeps now.
  { std::lock_guard lLock(ccClient.ccSyncLock); }
  ccClient.ccSyncRan.notify_all();
}

void TqorProtocolEventWorker::Execute() {
  while (!StopRequested()) {
    bool lFailed = false;
    try {
      if (cbSyncEvents && ccClient.ccDeferList.Count() > 0) ccClient.ProcessDeferList();
      if (cbSyncEvents && !StopRequested() && ccClient.ccEventList.Count() > 0) RunSynchronised();
    } catch (const std::exception& e) {
      ccClient.LogDebug(std::string("ERROR: event worker: ") + e.what());
      lFailed = true;
    }
    // Until a record is queued (QueueSecondCalls wakes it) or it is asked to
    // stop; a wake-up that came during the pass makes the next pass at once.
    if (lFailed) {
      Sleep(milliseconds(10));
    } else {
      SleepUntil();
    }
  }
}

void TqorProtocolEventWorker::RunSynchronised() {
  // The hand-over state lives in the client: the queued call may run after
  // this worker is gone, and Qt drops it when the client goes.
  TqorBaseProtocolClient* lClient = &ccClient;
  std::uint64_t lTicket = 0;
  {
    std::lock_guard lLock(lClient->ccSyncLock);
    lTicket = ++lClient->clSyncPosted;
  }
  HandOverRelease(&lClient->ccSyncLock);
  QMetaObject::invokeMethod(
      lClient,
      [lClient, lTicket] {
        HandOverAcquire(&lClient->ccSyncLock);
        lClient->ProcessEventList(nullptr);
        {
          // Qt runs queued calls in order: a later ticket implies the earlier.
          std::lock_guard lLock(lClient->ccSyncLock);
          lClient->clSyncDone = std::max(lClient->clSyncDone, lTicket);
        }
        lClient->ccSyncRan.notify_all();
      },
      Qt::QueuedConnection);
  // Wait until the GUI thread ran it, or until asked to stop (a Disconnect
  // from inside that very delivery must be able to join this thread).
  std::unique_lock lLock(lClient->ccSyncLock);
  lClient->ccSyncRan.wait(lLock, [&] { return lClient->clSyncDone >= lTicket || StopRequested(); });
}

// ---- client worker -------------------------------------------------------------

TqorProtocolClientWorker::~TqorProtocolClientWorker() { StopAndWait(); }

void TqorProtocolClientWorker::Execute() {
  TqorBaseProtocolClient& c = ccBackClient;
  auto lLastSeen = steady_clock::now();
  // Whether the last pass found the connection up: the client wakes this
  // worker when it loses the connection, so the pass that first finds it
  // down is the moment it was last seen up.
  bool lWasActive = false;
  while (!StopRequested()) {
    const TqorLoopModes lModes = c.LoopMode();
    bool lBusy = false;
    auto lNext = steady_clock::time_point::max();
    try {
      const bool lActive = c.Active();
      if ((lModes.Contains(ilmSend) || lModes.Contains(ilmAnswer)) && lActive && !StopRequested()) {
        c.DoSend();
        lBusy = c.SendListCount() > 0;  // the transport took not all: offer it again shortly
      }
      // No transport tells this mode that bytes came: it reads every pass.
      if (lModes.Contains(ilmReceive) && lActive && !StopRequested()) {
        c.ClientRead();
        lBusy = true;
      }
      if (lModes.Contains(ilmReconnect) && !StopRequested()) {
        const bool lWanted = c.WantActive() && c.AutoReconnect();
        const bool lUp = c.Active();
        const auto lNow = steady_clock::now();
        if (lUp || lWasActive) lLastSeen = lNow;
        lWasActive = lUp;
        if (lWanted && !lUp && lNow - lLastSeen > seconds(c.ReconnectInterval())) {
          lLastSeen = lNow;
          c.Trace("Client Worker : Reconnect");
          if (c.OnExternalConnect) c.OnExternalConnect(c);  // may throw: the next attempt is due all the same
          lWasActive = c.Active();
        }
      }
    } catch (const std::exception& e) {
      c.Trace((std::string("Error in Client Worker : ") + e.what()).c_str());
    }
    if (lModes.Contains(ilmReconnect) && c.WantActive() && c.AutoReconnect() && !lWasActive) {
      lNext = lLastSeen + seconds(c.ReconnectInterval()) + milliseconds(1);
    }
    if (lBusy) {
      Sleep(milliseconds(1));
    } else {
      SleepUntil(lNext);
    }
  }
  c.Trace("Terminated");
}

// ---- receive worker ------------------------------------------------------------

TqorProtocolReceiveWorker::~TqorProtocolReceiveWorker() { StopAndWait(); }

void TqorProtocolReceiveWorker::RequestRead() {
  {
    std::lock_guard lLock(ccWakeLock);
    cbReadWanted = true;
  }
  ccWake.notify_all();
}

void TqorProtocolReceiveWorker::Post(std::function<void()> pcTask) {
  {
    std::lock_guard lLock(ccWakeLock);
    ccTasks.push_back(std::move(pcTask));
  }
  ccWake.notify_all();
}

void TqorProtocolReceiveWorker::Execute() {
  std::vector<std::function<void()>> lTasks;
  while (true) {
    bool lRead = false;
    {
      std::unique_lock lLock(ccWakeLock);
      ccWake.wait(lLock, [this] { return cbStop || cbReadWanted || !ccTasks.empty(); });
      if (cbStop) return;
      lRead = std::exchange(cbReadWanted, false);
      lTasks.swap(ccTasks);
    }
    // Bytes first: a loss notice posted after them must find them read.
    if (lRead) {
      try {
        ccClient.ClientRead();
      } catch (const std::exception& e) {
        // A handler's error (or a refused command) ends this pass; commands
        // already buffered behind it get the next one at once rather than
        // waiting for more bytes. The failed command is gone, so this ends.
        ccClient.LogDebug(std::string("ERROR: read pass: ") + e.what());
        std::lock_guard lLock(ccWakeLock);
        cbReadWanted = true;
      }
    }
    for (auto& t : lTasks) {
      try {
        t();
      } catch (const std::exception& e) {
        ccClient.LogDebug(std::string("ERROR: receive worker: ") + e.what());
      }
    }
    lTasks.clear();
  }
}
