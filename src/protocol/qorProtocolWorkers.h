#pragma once
// The two background threads of a protocol client.
//
// TqorProtocolReceiveWorker runs the read passes (and so the first calls of
// the peer's requests) and the transport's loss notices, one at a time in the
// order they came; it sleeps until a transport wakes it.
// TqorProtocolEventWorker makes the deferred second calls itself and hands
// the synchronised ones to the GUI thread, waiting until the GUI thread has
// run them. TqorProtocolClientWorker sends queued commands, reads, and
// reconnects a lost connection. Neither polls: each sleeps on a condition
// variable until there is work (a queued record, a queued command, a lost
// connection, a change of mode) or, for the client worker, until the next
// reconnect attempt is due. Only the client worker's ilmReceive mode, whose
// transport reports nothing, still reads every millisecond.

#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TqorBaseProtocolClient;

// A stoppable thread with a wake-up: the common part of both workers.
class TqorWorkerThread {
 public:
  TqorWorkerThread() = default;
  virtual ~TqorWorkerThread();  // stops and joins
  TqorWorkerThread(const TqorWorkerThread&) = delete;
  TqorWorkerThread& operator=(const TqorWorkerThread&) = delete;

  void Start();
  virtual void RequestStop();
  // Stops and joins; from the worker's own thread it only asks it to stop.
  void StopAndWait();
  void Wake();
  bool IsCurrentThread() const { return std::this_thread::get_id() == ccThread.get_id(); }
  bool StopRequested() const;

 protected:
  virtual void Execute() = 0;
  // The thread's name as tools show it (at most 15 characters).
  virtual const char* ThreadName() const = 0;
  // Sleeps up to plPeriod or until woken or asked to stop.
  void Sleep(std::chrono::milliseconds plPeriod);
  // Sleeps until woken, asked to stop or (when given) the time has come.
  void SleepUntil(std::chrono::steady_clock::time_point pdtWhen = std::chrono::steady_clock::time_point::max());

  mutable std::mutex ccWakeLock;
  std::condition_variable ccWake;
  bool cbStop = false;
  bool cbWoken = false;

 private:
  std::thread ccThread;
};

class TqorProtocolEventWorker : public TqorWorkerThread {
 public:
  explicit TqorProtocolEventWorker(TqorBaseProtocolClient& pcClient, bool pbSyncEvents)
      : ccClient(pcClient), cbSyncEvents(pbSyncEvents) {}
  ~TqorProtocolEventWorker() override;
  bool SyncEvents() const { return cbSyncEvents; }
  // Also ends a wait for the GUI thread's delivery.
  void RequestStop() override;

 protected:
  void Execute() override;
  const char* ThreadName() const override { return "qor-events"; }

 private:
  // Runs the event list on the GUI thread and waits for it, or until stopped.
  void RunSynchronised();

  TqorBaseProtocolClient& ccClient;
  const bool cbSyncEvents;
};

class TqorProtocolClientWorker : public TqorWorkerThread {
 public:
  explicit TqorProtocolClientWorker(TqorBaseProtocolClient& pcClient) : ccBackClient(pcClient) {}
  ~TqorProtocolClientWorker() override;
  TqorBaseProtocolClient& BackClient() const { return ccBackClient; }

 protected:
  void Execute() override;
  const char* ThreadName() const override { return "qor-client"; }

 private:
  TqorBaseProtocolClient& ccBackClient;
};

class TqorProtocolReceiveWorker : public TqorWorkerThread {
 public:
  explicit TqorProtocolReceiveWorker(TqorBaseProtocolClient& pcClient) : ccClient(pcClient) {}
  ~TqorProtocolReceiveWorker() override;
  // Any thread; never blocks.
  void RequestRead();
  void Post(std::function<void()> pcTask);

 protected:
  void Execute() override;
  const char* ThreadName() const override { return "qor-receive"; }

 private:
  TqorBaseProtocolClient& ccClient;
  // Under ccWakeLock.
  bool cbReadWanted = false;
  std::vector<std::function<void()>> ccTasks;
};
