/*
 * Keeps shared objects alive until their timeout, in seconds, runs out without a refresh.
 * StartTimeout adds an entry and starts the sweep timer, RestartTimeout renews the stamp, and
 * StopTimeout hands the object back and stops the timer once the list is empty. The timer calls
 * CheckTimeouts every 500 ms to drop expired entries, and all list access goes through ccLock.
 */
#include "qorProtocolTimeouts.h"

#include <algorithm>

TqorTimeoutList::TqorTimeoutList() {
  ccTimer.setInterval(500);
  QObject::connect(&ccTimer, &QTimer::timeout, [this] { CheckTimeouts(); });
}

TqorTimeoutList::~TqorTimeoutList() {
  ccTimer.stop();
  // Declared before the lock, so it is destroyed after the lock is released and the objects'
  // destructors run outside ccLock.
  std::vector<TqorTimeoutData> lGone;
  std::lock_guard lLock(ccLock);
  lGone.swap(ccItems);
}

void TqorTimeoutList::StartTimeout(std::shared_ptr<void> pcObject, int plTimeout) {
  const auto lNow = std::chrono::steady_clock::now();
  bool lAdded = false;
  {
    std::lock_guard lLock(ccLock);
    auto it = std::find_if(ccItems.begin(), ccItems.end(),
                           [&](const TqorTimeoutData& d) { return d.ccObjectData == pcObject; });
    if (it != ccItems.end()) {
      // A refresh keeps the first timeout length; plTimeout is not used here.
      it->cdtTimeStamp = lNow;
    } else {
      ccItems.push_back({std::move(pcObject), plTimeout, lNow});
      lAdded = true;
    }
  }
  // The timer belongs to the GUI thread: started there, directly or queued.
  if (lAdded) QMetaObject::invokeMethod(&ccTimer, qOverload<>(&QTimer::start), Qt::AutoConnection);
}

std::shared_ptr<void> TqorTimeoutList::StopTimeout(const void* pcObject) {
  std::shared_ptr<void> lObject;
  bool lEmpty;
  {
    std::lock_guard lLock(ccLock);
    auto it = std::find_if(ccItems.begin(), ccItems.end(),
                           [&](const TqorTimeoutData& d) { return d.ccObjectData.get() == pcObject; });
    // Not watched: there is nothing to hand back, and the timer is left as it is.
    if (it == ccItems.end()) return nullptr;
    lObject = std::move(it->ccObjectData);
    ccItems.erase(it);
    lEmpty = ccItems.empty();
  }
  // Stopped through the timer's own thread, like the start; lEmpty was taken under the lock.
  if (lEmpty) QMetaObject::invokeMethod(&ccTimer, &QTimer::stop, Qt::AutoConnection);
  return lObject;
}

bool TqorTimeoutList::RestartTimeout(const void* pcObject) {
  std::lock_guard lLock(ccLock);
  auto it = std::find_if(ccItems.begin(), ccItems.end(),
                         [&](const TqorTimeoutData& d) { return d.ccObjectData.get() == pcObject; });
  if (it == ccItems.end()) return false;
  it->cdtTimeStamp = std::chrono::steady_clock::now();
  return true;
}

bool TqorTimeoutList::TimeoutActive(const void* pcObject) const {
  std::lock_guard lLock(ccLock);
  return std::any_of(ccItems.begin(), ccItems.end(),
                     [&](const TqorTimeoutData& d) { return d.ccObjectData.get() == pcObject; });
}

int TqorTimeoutList::Count() const {
  std::lock_guard lLock(ccLock);
  return static_cast<int>(ccItems.size());
}

void TqorTimeoutList::CheckTimeouts() {
  const auto lNow = std::chrono::steady_clock::now();
  std::vector<TqorTimeoutData> lExpired;  // released outside the lock
  std::lock_guard lLock(ccLock);
  for (auto it = ccItems.begin(); it != ccItems.end();) {
    // The age must be strictly longer than the timeout: with 5 seconds, an entry stamped at 0 s
    // survives a sweep at 5.0 s and goes in one at 5.5 s.
    if (lNow - it->cdtTimeStamp > std::chrono::seconds(it->clTimeout)) {
      lExpired.push_back(std::move(*it));
      it = ccItems.erase(it);
    } else {
      ++it;
    }
  }
}
