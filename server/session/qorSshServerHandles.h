#pragma once
// Owning handles for the server's own libssh objects (binds, events and what
// an event watches); the session, channel, key and text handles are the
// platform layer's, shared with the client.
//
// Order matters to libssh: channels go before their session, a session leaves
// its event before either is freed, and a descriptor leaves the event before it
// is closed. Holders declare their handles so that destruction runs in that
// order (members are destroyed in reverse declaration order).

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <memory>
#include <utility>

#include "qorSocket.h"
#include "qorSshHandles.h"

using TqorSshBind = std::unique_ptr<ssh_bind_struct, TqorSshDeleter<ssh_bind_struct, ssh_bind_free>>;
using TqorSshEvent = std::unique_ptr<ssh_event_struct, TqorSshDeleter<ssh_event_struct, ssh_event_free>>;


// A descriptor watched by an ssh_event; leaves the event when destroyed. The
// descriptor itself is not owned and must outlive the link.
class TqorEventFdLink {
 public:
  TqorEventFdLink() = default;
  // Throws std::runtime_error when libssh refuses the descriptor.
  TqorEventFdLink(ssh_event pcEvent, int plFd, short plEvents, ssh_event_callback pcCallback, void* pcUserData);
  ~TqorEventFdLink() { Reset(); }
  TqorEventFdLink(TqorEventFdLink&& pcOther) noexcept
      : ccEvent(std::exchange(pcOther.ccEvent, nullptr)), clFd(pcOther.clFd), clEvents(pcOther.clEvents) {}
  TqorEventFdLink& operator=(TqorEventFdLink&& pcOther) noexcept {
    if (this != &pcOther) {
      Reset();
      ccEvent = std::exchange(pcOther.ccEvent, nullptr);
      clFd = pcOther.clFd;
      clEvents = pcOther.clEvents;
    }
    return *this;
  }
  TqorEventFdLink(const TqorEventFdLink&) = delete;
  TqorEventFdLink& operator=(const TqorEventFdLink&) = delete;

  short Events() const { return ccEvent != nullptr ? clEvents : 0; }
  void Reset();

 private:
  ssh_event ccEvent = nullptr;
  int clFd = -1;
  short clEvents = 0;
};

// A session driven by an ssh_event; leaves the event when destroyed.
class TqorEventSessionLink {
 public:
  TqorEventSessionLink() = default;
  TqorEventSessionLink(ssh_event pcEvent, ssh_session pcSession);  // throws std::runtime_error
  ~TqorEventSessionLink() { Reset(); }
  TqorEventSessionLink(TqorEventSessionLink&& pcOther) noexcept
      : ccEvent(std::exchange(pcOther.ccEvent, nullptr)), ccSession(std::exchange(pcOther.ccSession, nullptr)) {}
  TqorEventSessionLink& operator=(TqorEventSessionLink&& pcOther) noexcept {
    if (this != &pcOther) {
      Reset();
      ccEvent = std::exchange(pcOther.ccEvent, nullptr);
      ccSession = std::exchange(pcOther.ccSession, nullptr);
    }
    return *this;
  }
  TqorEventSessionLink(const TqorEventSessionLink&) = delete;
  TqorEventSessionLink& operator=(const TqorEventSessionLink&) = delete;

  explicit operator bool() const { return ccEvent != nullptr; }
  void Reset();

 private:
  ssh_event ccEvent = nullptr;
  ssh_session ccSession = nullptr;
};

// An eventfd that wakes a thread blocked in poll or ssh_event_dopoll. Signal
// may be called from any thread; Drain only by the thread that polls.
class TqorWakeSignal {
 public:
  TqorWakeSignal();  // throws std::runtime_error
  void Signal();
  void Drain();
  int Fd() const { return ccFd.Get(); }

 private:
  TqorFd ccFd;
};
