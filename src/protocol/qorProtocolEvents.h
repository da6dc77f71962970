#pragma once
// Event records and the queues that carry second calls to their thread.

#include "qorProtocolTypes.h"

#include <QString>

#include <deque>
#include <mutex>
#include <optional>
#include <variant>

// Null for connect and disconnect, the text for a debug event, the command
// for a command event. A record shares the command, so a command queued on
// both lists is released after the later of its two second calls.
using TqorEventValue = std::variant<std::monostate, QString, TqorCommandPtr>;

struct TqorEventData {
  TqorEventType ceEvent = ietNone;
  TqorEventValue cvData;
  TqorEventMode ceMode = iemSync;
};

// A queue with its own lock; the delivery loops hold it only to look at or
// remove the head, never while a handler runs.
class TqorThreadList {
 public:
  void Add(TqorEventData pcData) {
    std::lock_guard lLock(ccLock);
    ccItems.push_back(std::move(pcData));
  }
  // A copy of the oldest record, or nothing.
  std::optional<TqorEventData> Head() const {
    std::lock_guard lLock(ccLock);
    if (ccItems.empty()) return std::nullopt;
    return ccItems.front();
  }
  void RemoveHead() {
    TqorEventData lGone;  // released outside the lock
    std::lock_guard lLock(ccLock);
    if (ccItems.empty()) return;
    lGone = std::move(ccItems.front());
    ccItems.pop_front();
  }
  int Count() const {
    std::lock_guard lLock(ccLock);
    return static_cast<int>(ccItems.size());
  }
  void Clear() {
    std::deque<TqorEventData> lGone;
    std::lock_guard lLock(ccLock);
    lGone.swap(ccItems);
  }

 private:
  mutable std::mutex ccLock;
  std::deque<TqorEventData> ccItems;
};
