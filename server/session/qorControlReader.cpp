/*
 * Starts a reader thread that waits on the input and on the stop descriptor and hands each chunk
 * it reads to a TqorControlLines. That object keeps a partial line in ctPending across chunks and
 * runs each complete request on the reader thread, so outcomes are produced in request order. When
 * input ends, rather than being stopped, a last unterminated line still runs; then the ended flag
 * is set and the ended callback fires.
 */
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

// Returns only after Run has left its loop, which takes end of input, a read or poll error, or the
// stop descriptor becoming readable.
TqorControlReader::~TqorControlReader() { ccThread.join(); }

TqorControlLines::TqorControlLines(TqorSessionControl& pcControl, std::function<void(const std::string&)> pcOutput,
                                   std::size_t plMaxLine)
    : ccControl(pcControl), chOutput(std::move(pcOutput)), clMaxLine(plMaxLine) {}

void TqorControlLines::Line(std::string_view ptLine) {
  if (!ptLine.empty() && ptLine.back() == '\r') ptLine.remove_suffix(1);
  if (ptLine.find_first_not_of(" \t") == std::string_view::npos) return;
  chOutput(ccControl.Execute(ptLine));
}

void TqorControlLines::Add(std::string_view ptBytes) {
  while (!ptBytes.empty()) {
    const std::size_t lEnd = ptBytes.find('\n');
    const std::string_view lPiece = ptBytes.substr(0, lEnd);
    if (!cbSkipping) {
      // Bytes already pending and the new piece are counted together. With clMaxLine 10, a line
      // sent as 6 and then 5 bytes is refused on the second chunk. The error goes out once per
      // long line, and cbSkipping swallows the rest up to its '\n'.
      if (ctPending.size() + lPiece.size() > clMaxLine) {
        chOutput(R"({"ok":false,"error":"request line longer than )" + std::to_string(clMaxLine) + R"( bytes"})");
        ctPending.clear();
        cbSkipping = true;
      } else {
        ctPending.append(lPiece);
      }
    }
    if (lEnd == std::string_view::npos) break;
    // Every line break clears skipping, so the line after a refused one is judged afresh.
    if (!cbSkipping) Line(ctPending);
    ctPending.clear();
    cbSkipping = false;
    ptBytes.remove_prefix(lEnd + 1);
  }
}

void TqorControlLines::Finish() {
  if (!cbSkipping && !ctPending.empty()) Line(ctPending);
  ctPending.clear();
  cbSkipping = false;
}

void TqorControlReader::Run() {
  TqorControlLines lLines(ccControl, chOutput, clMaxLine);
  bool lStopped = false;
  std::array<char, 16 * 1024> laBuffer;
  while (true) {
    pollfd laWatch[2] = {{clFd, POLLIN, 0}, {clStopFd, POLLIN, 0}};
    if (::poll(laWatch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop descriptor wins over waiting input: once it is readable no further chunk is read.
    if (laWatch[1].revents != 0) {
      lStopped = true;
      break;
    }
    const ssize_t lRead = ::read(clFd, laBuffer.data(), laBuffer.size());
    if (lRead < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (lRead <= 0) break;
    lLines.Add(std::string_view(laBuffer.data(), static_cast<std::size_t>(lRead)));
  }
  // A stopped reader drops its partial line instead of running it.
  if (!lStopped) lLines.Finish();
  cbEnded.store(true);
  if (chEnded) chEnded();
}
