/*
 * Turns JSON control lines read from a descriptor into actions for the server's thread. Run, on
 * its own thread, reads chunks of up to 4096 bytes and feeds them to a TqorRdpControlLines. That
 * object keeps partial and overlong lines across calls. Run then appends the resulting actions to
 * ccActions under ccLock and sets the event. Take swaps the queue out and resets the event unless
 * the end was seen, so after end of input the event stays set.
 */
#include "qorRdpControlIn.h"

#include <nlohmann/json.hpp>
#include <winpr/synch.h>

#include <cerrno>
#include <unistd.h>

TqorRdpAction ParseRdpControlLine(std::string_view ptLine) {
  // Parsing with exceptions off returns a discarded value for bad JSON, which fails is_object, so
  // malformed text becomes raUnknown instead of throwing.
  const nlohmann::json lLine = nlohmann::json::parse(ptLine, nullptr, false);
  if (!lLine.is_object()) return raUnknown;
  const auto lAction = lLine.find("action");
  if (lAction == lLine.end() || !lAction->is_string()) return raUnknown;
  const std::string& lName = lAction->get_ref<const std::string&>();
  if (lName == "close_window") return raCloseWindow;
  if (lName == "logoff") return raLogoff;
  return raUnknown;
}

void TqorRdpControlLines::Add(std::string_view ptBytes, std::vector<TqorRdpAction>& pcActions) {
  for (const char lChar : ptBytes) {
    if (lChar == '\n') {
      // A line that overflowed yields nothing even when its newline arrives; the newline also ends
      // dropping, so the next line starts clean.
      const TqorRdpAction lAction = cbDropping ? raUnknown : ParseRdpControlLine(ctPending);
      ctPending.clear();
      cbDropping = false;
      if (lAction != raUnknown) pcActions.push_back(lAction);
    } else if (!cbDropping) {
      // With clMaxLine 4096, the 4097th byte before a newline finds 4096 pending, clears them and
      // drops the rest of that line.
      cbDropping = ctPending.size() >= clMaxLine;
      if (cbDropping)
        ctPending.clear();
      else
        ctPending.push_back(lChar);
    }
  }
}

TqorRdpControlIn::TqorRdpControlIn(int plFd)
    : clFd(plFd), ccEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)), ccThread([this] { Run(); }) {}

TqorRdpControlIn::~TqorRdpControlIn() {
  // Run has already left read() only once the end was seen, so only then can the join return; a
  // thread still blocked is detached so destruction does not hang.
  if (Ended())
    ccThread.join();
  else
    ccThread.detach();
}

std::vector<TqorRdpAction> TqorRdpControlIn::Take() {
  const std::lock_guard lGuard(ccLock);
  std::vector<TqorRdpAction> lActions;
  lActions.swap(ccActions);
  // The reset happens under the same lock Run holds while setting, so an action queued after the
  // swap cannot lose its signal.
  if (!cbEnded) ResetEvent(ccEvent.get());
  return lActions;
}

bool TqorRdpControlIn::Ended() const {
  const std::lock_guard lGuard(ccLock);
  return cbEnded;
}

void TqorRdpControlIn::Run() {
  TqorRdpControlLines lLines;
  std::vector<TqorRdpAction> lActions;
  char lBuffer[4096];
  for (;;) {
    const ssize_t lRead = ::read(clFd, lBuffer, sizeof lBuffer);
    // EINTR retries; any other error or a zero read (end of input) leaves the loop and marks the
    // end.
    if (lRead < 0 && errno == EINTR) continue;
    if (lRead <= 0) break;
    lActions.clear();
    lLines.Add(std::string_view(lBuffer, static_cast<std::size_t>(lRead)), lActions);
    if (lActions.empty()) continue;
    const std::lock_guard lGuard(ccLock);
    ccActions.insert(ccActions.end(), lActions.begin(), lActions.end());
    SetEvent(ccEvent.get());
  }
  const std::lock_guard lGuard(ccLock);
  cbEnded = true;
  SetEvent(ccEvent.get());
}
