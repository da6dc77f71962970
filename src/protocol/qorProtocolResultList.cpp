#include "qorProtocolResultList.h"

#include "qorProtocolCommand.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>

TqorProtocolResultList::TqorProtocolResultList(TqorIdRange peRange)
    : clFirstID(peRange == TqorIdRange::Client ? 1 : 4097),
      clLastID(peRange == TqorIdRange::Client ? 4096 : 8192),
      clUniqueID(clFirstID) {}

int TqorProtocolResultList::NextID() {
  const int lID = clUniqueID++;
  if (clUniqueID > clLastID) clUniqueID = clFirstID;
  return lID;
}

int TqorProtocolResultList::ID() {
  std::lock_guard lLock(ccLockSema);
  return NextID();
}

void TqorProtocolResultList::AddCommand(const TqorCommandPtr& pcCommand) {
  const auto lNow = std::chrono::steady_clock::now();
  std::lock_guard lLock(ccLockSema);
  std::erase_if(ccItems, [&](const TItem& i) {
    return i.ccCommand->Timeout() == -1 && lNow - i.cdtAdded > clUncollectedLifetime;
  });
  TItem lItem;
  lItem.ccCommand = pcCommand;
  lItem.clMessageID = NextID();
  lItem.cdtAdded = lNow;
  pcCommand->SetMessageID(lItem.clMessageID);
  ccItems.push_back(std::move(lItem));
}

TqorProtocolResultList::TItem* TqorProtocolResultList::FindItem(int plMessageID) {
  // The lowest index wins when an id is in the list twice after a wrap-around.
  for (TItem& lItem : ccItems) {
    if (lItem.clMessageID == plMessageID) return &lItem;
  }
  return nullptr;
}

TqorProtocolResultList::TItem* TqorProtocolResultList::FindByCommand(const TqorBaseProtocolCommand& pcCommand) {
  for (TItem& lItem : ccItems) {
    if (lItem.ccCommand.get() == &pcCommand) return &lItem;
  }
  return nullptr;
}

void TqorProtocolResultList::EraseLocked(TItem* pcItem) { ccItems.erase(ccItems.begin() + (pcItem - ccItems.data())); }

bool TqorProtocolResultList::CheckActive(int plMessageID) {
  std::lock_guard lLock(ccLockSema);
  const TItem* lItem = FindItem(plMessageID);
  return lItem != nullptr && !lItem->cbHandled;
}

bool TqorProtocolResultList::HasUnsentBytes(int plMessageID) {
  std::lock_guard lLock(ccLockSema);
  const TItem* lItem = FindItem(plMessageID);
  if (lItem == nullptr) return false;
  // Only a glance: the command's lock may be held by its sender right now.
  std::unique_lock lCommandLock(lItem->ccCommand->LockSema(), std::try_to_lock);
  return lCommandLock.owns_lock() ? lItem->ccCommand->Size() > 0 : true;
}

bool TqorProtocolResultList::TakeAnswer(TqorBaseProtocolCommand& pcAnswer) {
  std::lock_guard lLock(ccLockSema);
  TItem* lItem = FindItem(pcAnswer.MessageID());
  if (lItem == nullptr || lItem->cbHandled) return false;
  {
    std::lock_guard lCommandLock(lItem->ccCommand->LockSema());
    lItem->ccCommand->TakeParamsFrom(pcAnswer);
  }
  if (lItem->ccCommand->Timeout() == -1) {
    // Nobody collects these; the answer is in the command, the entry can go.
    EraseLocked(lItem);
  } else {
    lItem->cbHandled = true;
    if (lItem->chWake) lItem->chWake();
  }
  ccAnswered.notify_all();
  return true;
}

bool TqorProtocolResultList::CollectLocked(const TqorBaseProtocolCommand& pcCommand) {
  TItem* lItem = FindByCommand(pcCommand);
  if (lItem == nullptr || !lItem->cbHandled) return false;
  EraseLocked(lItem);
  return true;
}

bool TqorProtocolResultList::CheckFinished(const TqorBaseProtocolCommand& pcCommand) {
  std::lock_guard lLock(ccLockSema);
  return CollectLocked(pcCommand);
}

void TqorProtocolResultList::Remove(const TqorBaseProtocolCommand& pcCommand) {
  std::lock_guard lLock(ccLockSema);
  if (TItem* lItem = FindByCommand(pcCommand)) EraseLocked(lItem);
}

void TqorProtocolResultList::Clear() {
  std::vector<TItem> lGone;
  std::lock_guard lLock(ccLockSema);
  lGone.swap(ccItems);
  // Wake event-loop waiters so that they notice their entry is gone. Under the
  // lock: a waiter cannot get past SetWaker, and so cannot drop its loop, meanwhile.
  for (TItem& lItem : lGone) {
    if (lItem.chWake) lItem.chWake();
  }
  ccAnswered.notify_all();
}

int TqorProtocolResultList::Count() const {
  std::lock_guard lLock(ccLockSema);
  return static_cast<int>(ccItems.size());
}

void TqorProtocolResultList::SetWaker(const TqorBaseProtocolCommand& pcCommand, std::function<void()> pcWake) {
  std::lock_guard lLock(ccLockSema);
  if (TItem* lItem = FindByCommand(pcCommand)) lItem->chWake = std::move(pcWake);
}

bool TqorProtocolResultList::WaitFor(const TqorBaseProtocolCommand& pcCommand, TqorWaitMode peMode,
                                     const std::function<void()>& pcIdle) {
  using namespace std::chrono;
  const auto lDeadline = steady_clock::now() + seconds(std::max(pcCommand.Timeout(), 0));
  bool lSuccess = false;

  // Our entry is gone without an answer (the list was cleared): stop waiting.
  auto lGone = [&] { return FindByCommand(pcCommand) == nullptr; };

  switch (peMode) {
    case iwmWaitFor: {
      std::unique_lock lLock(ccLockSema);
      ccAnswered.wait_until(lLock, lDeadline, [&] {
        const TItem* lItem = FindByCommand(pcCommand);
        return lItem == nullptr || lItem->cbHandled;
      });
      lSuccess = CollectLocked(pcCommand);
      break;
    }
    case iwmSimple:
      while (true) {
        lSuccess = CheckFinished(pcCommand);
        if (lSuccess || steady_clock::now() >= lDeadline) break;
        {
          std::lock_guard lLock(ccLockSema);
          if (lGone()) break;
        }
        if (pcIdle) pcIdle();
      }
      break;
    case iwmLoop:
    case iwmLoopNew: {
      // The thread keeps serving its events (queued calls, timers, synchronised
      // event deliveries) until the answer wakes it or the time is up.
      QEventLoop lLoop;
      QTimer lTimer;
      lTimer.setSingleShot(true);
      QObject::connect(&lTimer, &QTimer::timeout, &lLoop, &QEventLoop::quit);
      const auto lLeft = duration_cast<milliseconds>(lDeadline - steady_clock::now()).count();
      lTimer.start(static_cast<int>(std::max<long long>(lLeft, 0)));
      SetWaker(pcCommand, [&lLoop] { QMetaObject::invokeMethod(&lLoop, &QEventLoop::quit, Qt::QueuedConnection); });
      bool lDone;
      {
        std::lock_guard lLock(ccLockSema);
        const TItem* lItem = FindByCommand(pcCommand);
        lDone = lItem == nullptr || lItem->cbHandled;
      }
      if (!lDone) lLoop.exec();
      SetWaker(pcCommand, nullptr);
      lSuccess = CheckFinished(pcCommand);
      break;
    }
  }

  if (!lSuccess) {
    // An answer may have landed just now; it counts. Otherwise the entry goes,
    // and from here on no answer can reach the command.
    std::lock_guard lLock(ccLockSema);
    lSuccess = CollectLocked(pcCommand);
    if (TItem* lItem = lSuccess ? nullptr : FindByCommand(pcCommand)) EraseLocked(lItem);
  }
  return lSuccess;
}
