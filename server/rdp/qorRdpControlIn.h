#pragma once
// Control lines on stdin ({"action":"close_window"}, {"action":"logoff"}):
// read without blocking whenever the descriptor is readable, cut into lines
// of bounded length. A line too long or not understood is dropped.
//
// Threads: used by the server's one thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum TqorRdpAction : std::uint8_t { raUnknown, raCloseWindow, raLogoff };

TqorRdpAction ParseRdpControlLine(std::string_view ptLine);

class TqorRdpControlIn {
 public:
  static constexpr std::size_t clMaxLine = 4096;

  // plFd is not owned.
  explicit TqorRdpControlIn(int plFd) : clFd(plFd) {}

  int Fd() const { return clFd; }
  // Reads what is there; the actions of the complete lines, in order.
  std::vector<TqorRdpAction> Read();
  // The other end closed the descriptor.
  bool Ended() const { return cbEnded; }

 private:
  const int clFd;
  std::string ctPending;
  bool cbDropping = false;  // inside a line that grew past clMaxLine
  bool cbEnded = false;
};
