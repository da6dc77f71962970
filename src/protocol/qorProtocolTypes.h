#pragma once
// Types shared by the protocol endpoints: how commands are owned across
// threads, event states, event kinds, wait and loop modes.

#include <cstdint>
#include <memory>

class TqorBaseProtocolCommand;

// Commands cross threads (sender, reader, event queues, send list), so every
// holder shares ownership; a command lives exactly as long as somebody still
// needs it, whichever thread lets go last.
using TqorCommandPtr = std::shared_ptr<TqorBaseProtocolCommand>;

// Passed by reference to every connect, disconnect, debug and command handler.
enum TqorEventState : std::uint8_t {
  iesThreaded = 0,     // first call, on the thread where the event happened
  iesSynced = 1,       // second call, on the GUI thread
  iesAquireSync = 2,   // set in a first call: make a second call on the GUI thread
  iesDefered = 3,      // second call, from the defer list
  iesAquireDefer = 4,  // set in a first call: make a second call from the defer list
  iesAquireAll = 5,    // set in a first call: make both second calls
};

enum TqorEventType : std::uint8_t {
  ietNone = 0,
  ietOnConnect = 1,
  ietOnDisconnect = 2,
  ietOnLogDebug = 3,
  ietOnCommand = 4,
  ietOnResult = 5,
  ietOnProgress = 6,
};

enum TqorEventMode : std::uint8_t { iemSync = 0, iemDefer = 1 };

// How a sender waits for its answer.
enum TqorWaitMode : std::uint8_t {
  iwmWaitFor = 0,  // block
  iwmLoop = 1,     // keep serving the thread's events while waiting
  iwmSimple = 2,   // poll and run the owner's idle step in between
  iwmLoopNew = 3,  // keep serving the thread's events; give up after the timeout
};

enum TqorLoopMode : std::uint8_t { ilmReconnect = 0, ilmSend = 1, ilmReceive = 2, ilmAnswer = 3 };

// A set of TqorLoopMode (bit n = mode n).
class TqorLoopModes {
 public:
  constexpr TqorLoopModes() = default;
  constexpr TqorLoopModes(std::initializer_list<TqorLoopMode> pcModes) {
    for (TqorLoopMode m : pcModes) coBits |= static_cast<std::uint8_t>(1u << m);
  }
  constexpr bool Contains(TqorLoopMode m) const { return (coBits >> m) & 1u; }
  constexpr bool Empty() const { return coBits == 0; }
  constexpr std::uint8_t Bits() const { return coBits; }
  constexpr bool operator==(const TqorLoopModes&) const = default;

 private:
  std::uint8_t coBits = 0;
};
