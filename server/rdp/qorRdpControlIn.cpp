#include "qorRdpControlIn.h"

#include <nlohmann/json.hpp>
#include <winpr/synch.h>

#include <cerrno>
#include <unistd.h>

TqorRdpAction ParseRdpControlLine(std::string_view ptLine) {
  const nlohmann::json lLine = nlohmann::json::parse(ptLine, nullptr, false);
  if (!lLine.is_object()) return raUnknown;
  const auto lAction = lLine.find("action");
  if (lAction == lLine.end() || !lAction->is_string()) return raUnknown;
  const std::string& lName = lAction->get_ref<const std::string&>();
  if (lName == "close_window") return raCloseWindow;
  if (lName == "logoff") return raLogoff;
  return raUnknown;
}

TqorRdpControlIn::TqorRdpControlIn(int plFd)
    : clFd(plFd), ccEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)), ccThread([this] { Run(); }) {}

TqorRdpControlIn::~TqorRdpControlIn() {
  if (Ended())
    ccThread.join();
  else
    ccThread.detach();
}

std::vector<TqorRdpAction> TqorRdpControlIn::Take() {
  const std::lock_guard lGuard(ccLock);
  std::vector<TqorRdpAction> lActions;
  lActions.swap(ccActions);
  if (!cbEnded) ResetEvent(ccEvent.get());
  return lActions;
}

bool TqorRdpControlIn::Ended() const {
  const std::lock_guard lGuard(ccLock);
  return cbEnded;
}

void TqorRdpControlIn::Run() {
  std::string lPending;
  bool lDropping = false;  // inside a line that grew past clMaxLine
  char lBuffer[4096];
  for (;;) {
    const ssize_t lRead = ::read(clFd, lBuffer, sizeof lBuffer);
    if (lRead < 0 && errno == EINTR) continue;
    if (lRead <= 0) break;
    for (ssize_t lAt = 0; lAt < lRead; ++lAt) {
      const char lChar = lBuffer[lAt];
      if (lChar == '\n') {
        const TqorRdpAction lAction = lDropping ? raUnknown : ParseRdpControlLine(lPending);
        lPending.clear();
        lDropping = false;
        if (lAction == raUnknown) continue;
        const std::lock_guard lGuard(ccLock);
        ccActions.push_back(lAction);
        SetEvent(ccEvent.get());
      } else if (!lDropping) {
        lDropping = lPending.size() >= clMaxLine;
        if (lDropping)
          lPending.clear();
        else
          lPending.push_back(lChar);
      }
    }
  }
  const std::lock_guard lGuard(ccLock);
  cbEnded = true;
  SetEvent(ccEvent.get());
}
