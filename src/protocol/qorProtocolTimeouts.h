#pragma once
// Objects that expire when nobody refreshes their timeout.
//
// The list owns (shares) each watched object and lets go of it when its
// timeout runs out; whoever still holds the object keeps it alive, so an
// object in use is never freed under its user. The sweep timer lives on the
// thread that creates the list (the GUI thread); start, stop and query come
// from any thread and are serialised by ccLock.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

class TqorTimeoutList {
 public:
  TqorTimeoutList();
  ~TqorTimeoutList();
  TqorTimeoutList(const TqorTimeoutList&) = delete;
  TqorTimeoutList& operator=(const TqorTimeoutList&) = delete;

  // Starts a timeout of plTimeout seconds for the object, or refreshes its
  // running one (which keeps its first length).
  void StartTimeout(std::shared_ptr<void> pcObject, int plTimeout);
  // Detaches the object from its timeout and returns it; null when it had none.
  std::shared_ptr<void> StopTimeout(const void* pcObject);
  // Refreshes the object's running timeout; false when it has none (it ran
  // out or was stopped), so a caller can tell "still running" and renew it
  // in one step the sweep cannot come between.
  bool RestartTimeout(const void* pcObject);
  bool TimeoutActive(const void* pcObject) const;
  int Count() const;
  // The timer's handler; public so that tests can sweep without waiting.
  void CheckTimeouts();

 private:
  struct TqorTimeoutData {
    std::shared_ptr<void> ccObjectData;
    int clTimeout;
    std::chrono::steady_clock::time_point cdtTimeStamp;
  };

  mutable std::mutex ccLock;
  std::vector<TqorTimeoutData> ccItems;
  QTimer ccTimer;
};
