#pragma once
// Control lines on stdin ({"action":"close_window"}, {"action":"logoff"}),
// cut into lines of bounded length; a line too long or not understood is
// dropped. A reader thread of its own blocks on the descriptor and sets a
// WinPR event, since FreeRDP's wait does not see a pipe's end as readable.
//
// Threads: the reader thread fills the queue under ccLock; Take(), Ended()
// and Event() are for the server's thread. The destructor stops nothing
// blocked in read(): it detaches only after the end was seen, else the
// process is ending anyway.

#include "qorRdpHandles.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

enum TqorRdpAction : std::uint8_t { raUnknown, raCloseWindow, raLogoff };

TqorRdpAction ParseRdpControlLine(std::string_view ptLine);

// The control input as it arrives, in pieces of any size: cut into lines at
// '\n'; a line longer than clMaxLine is dropped whole, and so is one that is
// not understood.
class TqorRdpControlLines {
 public:
  static constexpr std::size_t clMaxLine = 4096;

  // Appends the actions of the lines these bytes complete, in order.
  void Add(std::string_view ptBytes, std::vector<TqorRdpAction>& pcActions);

 private:
  std::string ctPending;
  bool cbDropping = false;  // inside a line that grew past clMaxLine
};

class TqorRdpControlIn {
 public:
  static constexpr std::size_t clMaxLine = TqorRdpControlLines::clMaxLine;

  // plFd is not owned.
  explicit TqorRdpControlIn(int plFd);
  ~TqorRdpControlIn();
  TqorRdpControlIn(const TqorRdpControlIn&) = delete;
  TqorRdpControlIn& operator=(const TqorRdpControlIn&) = delete;

  // Set while actions wait or the end was seen.
  HANDLE Event() const { return ccEvent.get(); }
  // The actions that came, in order.
  std::vector<TqorRdpAction> Take();
  // The other end closed the descriptor.
  bool Ended() const;

 private:
  void Run();

  const int clFd;
  TqorEvent ccEvent;
  mutable std::mutex ccLock;
  std::vector<TqorRdpAction> ccActions;
  bool cbEnded = false;
  std::thread ccThread;  // last: starts when everything above exists
};
