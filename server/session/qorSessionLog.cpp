/*
 * Formats one session log event as a single compact JSON line.
 */
#include "qorSessionLog.h"

#include <nlohmann/json.hpp>

std::string SessionLogLine(std::string_view ptEvent, std::string_view ptPeer, std::string_view ptDetail) {
  nlohmann::json lLine;
  lLine["event"] = std::string(ptEvent);
  lLine["peer"] = std::string(ptPeer);
  lLine["detail"] = std::string(ptDetail);
  // Plain json sorts its keys, so the line reads detail, event, peer; valid non-ASCII text stays
  // unescaped.
  return lLine.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
