#include "qorRdpControlIn.h"

#include <nlohmann/json.hpp>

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

std::vector<TqorRdpAction> TqorRdpControlIn::Read() {
  std::vector<TqorRdpAction> lActions;
  char lBuffer[4096];
  const ssize_t lRead = ::read(clFd, lBuffer, sizeof lBuffer);
  if (lRead == 0 || (lRead < 0 && errno != EAGAIN && errno != EINTR)) {
    cbEnded = true;
    return lActions;
  }
  if (lRead < 0) return lActions;
  for (ssize_t lAt = 0; lAt < lRead; ++lAt) {
    const char lChar = lBuffer[lAt];
    if (lChar == '\n') {
      if (!cbDropping) {
        const TqorRdpAction lAction = ParseRdpControlLine(ctPending);
        if (lAction != raUnknown) lActions.push_back(lAction);
      }
      ctPending.clear();
      cbDropping = false;
    } else if (!cbDropping) {
      if (ctPending.size() >= clMaxLine) {
        ctPending.clear();
        cbDropping = true;
      } else {
        ctPending.push_back(lChar);
      }
    }
  }
  return lActions;
}
