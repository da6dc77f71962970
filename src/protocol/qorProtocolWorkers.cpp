#include "qorProtocolWorkers.h"

#include "qorHandOver.h"
#include "qorProtocolClient.h"

#include <QMetaObject>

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
  ccThread = std::thread([this] { Execute(); });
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

// ---- event worker --------------------------------------------------------------

TqorProtocolEventWorker::~TqorProtocolEventWorker() { StopAndWait(); }

void TqorProtocolEventWorker::Execute() {
  while (!StopRequested()) {
    try {
      if (cbSyncEvents && ccClient.ccDeferList.Count() > 0) ccClient.ProcessDeferList();
      if (cbSyncEvents && !StopRequested() && ccClient.ccEventList.Count() > 0) RunSynchronised();
    } catch (...) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    Sleep(milliseconds(1));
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
  while (lClient->clSyncDone < lTicket && !StopRequested()) lClient->ccSyncRan.wait_for(lLock, milliseconds(1));
}

// ---- client worker -------------------------------------------------------------

TqorProtocolClientWorker::~TqorProtocolClientWorker() { StopAndWait(); }

void TqorProtocolClientWorker::Execute() {
  TqorBaseProtocolClient& c = ccBackClient;
  auto lLastSeen = steady_clock::now();
  while (!StopRequested()) {
    const TqorLoopModes lModes = c.LoopMode();
    try {
      const bool lActive = c.Active();
      if ((lModes.Contains(ilmSend) || lModes.Contains(ilmAnswer)) && lActive && !StopRequested()) c.DoSend();
      if (lModes.Contains(ilmReceive) && lActive && !StopRequested()) c.ClientRead();
      if (lModes.Contains(ilmReconnect) && !StopRequested()) {
        const bool lWanted = c.WantActive() && c.AutoReconnect();
        if (lWanted && !c.Active() && steady_clock::now() - lLastSeen > seconds(c.ReconnectInterval())) {
          lLastSeen = steady_clock::now();
          c.Trace("Client Worker : Reconnect");
          if (c.OnExternalConnect) c.OnExternalConnect(c);
        } else if (lWanted && c.Active()) {
          lLastSeen = steady_clock::now();
        }
      }
    } catch (const std::exception& e) {
      c.Trace((std::string("Error in Client Worker : ") + e.what()).c_str());
    }
    Sleep(milliseconds(lModes.Contains(ilmSend) || lModes.Contains(ilmReceive) ? 1 : 10));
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
