#include "qorDocumentTransfers.h"

#include <algorithm>
#include <limits>

void TqorDocumentTransferList::Prune() {
  std::erase_if(ccHandles, [](const auto& lItem) { return lItem.second.expired(); });
}

qint64 TqorDocumentTransferList::HeldBy(const TqorDocumentTransfer* pcExcept) {
  // Every share was reserved within the cap, so the sum cannot overflow.
  qint64 lHeld = 0;
  for (const auto& lItem : ccHandles) {
    const TqorDocumentTransferPtr lTransfer = lItem.second.lock();
    if (lTransfer && lTransfer.get() != pcExcept) lHeld += lTransfer->clHeldBytes;
  }
  return lHeld;
}

void TqorDocumentTransferList::SetLimits(int plMaxRunning, qint64 plMaxHeldBytes) {
  std::lock_guard lLock(ccLock);
  clMaxRunning = std::max(plMaxRunning, 0);
  // Bounded so that shares reserved under it still add up without overflow.
  clMaxHeldBytes = std::clamp<qint64>(plMaxHeldBytes, 0, std::numeric_limits<qint64>::max() / 1024);
}

int TqorDocumentTransferList::MaxRunning() {
  std::lock_guard lLock(ccLock);
  return clMaxRunning;
}

qint64 TqorDocumentTransferList::MaxHeldBytes() {
  std::lock_guard lLock(ccLock);
  return clMaxHeldBytes;
}

qint64 TqorDocumentTransferList::HeldBytes() {
  std::lock_guard lLock(ccLock);
  return HeldBy(nullptr);
}

bool TqorDocumentTransferList::Reserve(TqorDocumentTransfer& pcTransfer, qint64 plBytes) {
  std::lock_guard lLock(ccLock);
  const qint64 lHeld = HeldBy(&pcTransfer);
  if (plBytes < 0 || plBytes > clMaxHeldBytes || lHeld > clMaxHeldBytes - plBytes) return false;
  pcTransfer.clHeldBytes = plBytes;
  return true;
}

TqorDocumentTransferPtr TqorDocumentTransferList::Create(int plTimeoutSeconds) {
  TqorDocumentTransferPtr lTransfer;
  {
    std::lock_guard lLock(ccLock);
    Prune();
    if (static_cast<int>(ccHandles.size()) >= clMaxRunning) return nullptr;
    // Handles count up and wrap to 1; one still taken is skipped, so a
    // handle is never reused while its transfer runs.
    while (ccHandles.contains(clNextHandle)) {
      clNextHandle = clNextHandle == std::numeric_limits<int>::max() ? 1 : clNextHandle + 1;
    }
    lTransfer = std::make_shared<TqorDocumentTransfer>(clNextHandle);
    ccHandles.emplace(clNextHandle, lTransfer);
    clNextHandle = clNextHandle == std::numeric_limits<int>::max() ? 1 : clNextHandle + 1;
  }
  ccTimeouts.StartTimeout(lTransfer, plTimeoutSeconds);
  return lTransfer;
}

TqorDocumentTransferPtr TqorDocumentTransferList::Find(int plHandle) {
  TqorDocumentTransferPtr lTransfer;
  {
    std::lock_guard lLock(ccLock);
    auto it = ccHandles.find(plHandle);
    if (it == ccHandles.end()) return nullptr;
    lTransfer = it->second.lock();
    if (!lTransfer) {
      ccHandles.erase(it);
      return nullptr;
    }
  }
  // Held from here on: a sweep that expires it now only drops the list's
  // reference, and the restart below tells that it did.
  if (!ccTimeouts.RestartTimeout(lTransfer.get())) return nullptr;
  return lTransfer;
}

bool TqorDocumentTransferList::Finish(const TqorDocumentTransferPtr& pcTransfer) {
  {
    std::lock_guard lLock(ccLock);
    auto it = ccHandles.find(pcTransfer->clHandle);
    if (it != ccHandles.end() && it->second.lock() == pcTransfer) ccHandles.erase(it);
  }
  return ccTimeouts.StopTimeout(pcTransfer.get()) != nullptr;
}

int TqorDocumentTransferList::Count() {
  std::lock_guard lLock(ccLock);
  Prune();
  return static_cast<int>(ccHandles.size());
}
