#include "qorControlReader.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "qorSessionControl.h"

TqorControlReader::TqorControlReader(int plFd, int plStopFd, TqorSessionControl& pcControl,
                                     std::function<void(const std::string&)> pcOutput, std::function<void()> pcEnded)
    : clFd(plFd),
      clStopFd(plStopFd),
      ccControl(pcControl),
      chOutput(std::move(pcOutput)),
      chEnded(std::move(pcEnded)),
      ccThread([this] { Run(); }) {}

TqorControlReader::~TqorControlReader() { ccThread.join(); }

void TqorControlReader::Line(const std::string& ptLine) {
  std::string_view lLine(ptLine);
  if (!lLine.empty() && lLine.back() == '\r') lLine.remove_suffix(1);
  if (lLine.find_first_not_of(" \t") == std::string_view::npos) return;
  chOutput(ccControl.Execute(lLine));
}

void TqorControlReader::Run() {
  std::string lPending;
  bool lSkipping = false;  // inside a line that was too long
  bool lStopped = false;
  std::array<char, 16 * 1024> laBuffer;
  while (true) {
    pollfd laWatch[2] = {{clFd, POLLIN, 0}, {clStopFd, POLLIN, 0}};
    if (::poll(laWatch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (laWatch[1].revents != 0) {
      lStopped = true;
      break;
    }
    const ssize_t lRead = ::read(clFd, laBuffer.data(), laBuffer.size());
    if (lRead < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (lRead <= 0) break;
    std::string_view lBytes(laBuffer.data(), static_cast<std::size_t>(lRead));
    while (!lBytes.empty()) {
      const std::size_t lEnd = lBytes.find('\n');
      const std::string_view lPiece = lBytes.substr(0, lEnd);
      if (!lSkipping) {
        if (lPending.size() + lPiece.size() > clMaxLine) {
          chOutput(R"({"ok":false,"error":"request line longer than )" + std::to_string(clMaxLine) + R"( bytes"})");
          lPending.clear();
          lSkipping = true;
        } else {
          lPending.append(lPiece);
        }
      }
      if (lEnd == std::string_view::npos) break;
      if (!lSkipping) Line(lPending);
      lPending.clear();
      lSkipping = false;
      lBytes.remove_prefix(lEnd + 1);
    }
  }
  // A last request without its line break still counts.
  if (!lStopped && !lSkipping && !lPending.empty()) Line(lPending);
  cbEnded.store(true);
  if (chEnded) chEnded();
}
