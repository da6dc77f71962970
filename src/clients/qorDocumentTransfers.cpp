#include "qorDocumentTransfers.h"

#include <limits>

void TqorDocumentTransferList::Prune() {
  std::erase_if(ccHandles, [](const auto& lItem) { return lItem.second.expired(); });
}

TqorDocumentTransferPtr TqorDocumentTransferList::Create(int plTimeoutSeconds) {
  TqorDocumentTransferPtr lTransfer;
  {
    std::lock_guard lLock(ccLock);
    Prune();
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
