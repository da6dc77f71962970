#pragma once
// Requests waiting for their answers, and the waiting itself.
//
// Lock: ccLockSema guards the items and the id counter. While it is held, the
// answer side may take a waiting command's own lock (list -> command, never
// the other way round), so that looking up, writing the answer and marking the
// entry handled are one step: a sender whose wait has given up has removed its
// entry under the same lock, and no answer can reach its command afterwards.

#include "qorProtocolTypes.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

enum class TqorIdRange { Client, Server };  // 1..4096, 4097..8192

class TqorProtocolResultList {
 public:
  // Entries of requests sent with timeout -1 whose answer never came are
  // dropped after this long, so that they cannot pile up.
  static constexpr std::chrono::seconds clUncollectedLifetime{120};

  explicit TqorProtocolResultList(TqorIdRange peRange);

  // Hands out the next message id.
  int ID();
  // Registers the command and gives it its message id.
  void AddCommand(const TqorCommandPtr& pcCommand);
  // True when an unanswered entry with this message id exists.
  bool CheckActive(int plMessageID);
  // True when the entry for this message id belongs to a command that still
  // has unsent bytes (the reader's "Size Error" check).
  bool HasUnsentBytes(int plMessageID);
  // The answer side: moves the answer's parameters into the first entry with
  // the answer's message id if that entry is still waiting, and marks it
  // handled. False when nobody waits for it any more.
  bool TakeAnswer(TqorBaseProtocolCommand& pcAnswer);
  // True once, when the command's entry is handled; the entry is removed then.
  bool CheckFinished(const TqorBaseProtocolCommand& pcCommand);
  void Remove(const TqorBaseProtocolCommand& pcCommand);
  void Clear();
  int Count() const;

  // Waits for the command's answer as peMode says; pcIdle is the owner's idle
  // step (iwmSimple). On failure the entry is removed; an answer that lands
  // while the wait gives up still counts.
  bool WaitFor(const TqorBaseProtocolCommand& pcCommand, TqorWaitMode peMode, const std::function<void()>& pcIdle);

 private:
  struct TItem {
    TqorCommandPtr ccCommand;
    int clMessageID = 0;
    bool cbHandled = false;
    std::chrono::steady_clock::time_point cdtAdded;
    std::function<void()> chWake;  // set while a waiter serves an event loop
  };

  int NextID();  // ccLockSema held
  // ccLockSema held for these: the answer side matches by message id (the
  // lowest index wins after a wrap-around), the sender side by its command.
  TItem* FindItem(int plMessageID);
  TItem* FindByCommand(const TqorBaseProtocolCommand& pcCommand);
  void EraseLocked(TItem* pcItem);
  bool CollectLocked(const TqorBaseProtocolCommand& pcCommand);  // ccLockSema held
  void SetWaker(const TqorBaseProtocolCommand& pcCommand, std::function<void()> pcWake);

  const int clFirstID;
  const int clLastID;
  mutable std::mutex ccLockSema;
  std::condition_variable ccAnswered;
  int clUniqueID;
  std::vector<TItem> ccItems;
};
