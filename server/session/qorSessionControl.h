#pragma once
// The control interface of the session host: JSON lines, one request per
// line, one outcome line per request. Transport-free: the socket and the
// standard input hand their lines to Execute.
//
// Requests (every one may carry "id", echoed in its outcome):
//   {"action":"users"}
//   {"action":"check_alive","user":MAIL}
//   {"action":"push","user":MAIL,"file":PATH | "text":CONTENT,"info":FILE_INFO,
//    "wrong_total":N (optional),"unknown_handle":true (optional)}
//   {"action":"pull","user":MAIL,"info":FILE_INFO}
//   {"action":"terminate","user":MAIL}
//   {"action":"open_url","user":MAIL,"url":URL}
//   {"action":"ask_file_name","user":MAIL,"type":"load"|"save","filter":F,"default":EXT}
//   {"action":"misbehave","refuse_registration":BOOL,"silent_commands":[30,33],
//    "banner_delay_seconds":N}
//     (only the switches named change; the outcome shows all of them; the
//     banner delay holds for connections accepted from then on)
// Outcomes: {"action":...,"user":...,"ok":BOOL,"error":TEXT (when not ok), ...}
// with the fields of qorSessionOutcome.h; misbehave answers with
// "refuse_registration", "silent_commands" and "banner_delay_seconds". A line that is no JSON object,
// lacks a field or names an unknown action gets an outcome with ok false and
// the reason.

#include <string>
#include <string_view>

class TqorSessionHost;

class TqorSessionControl {
 public:
  explicit TqorSessionControl(TqorSessionHost& pcHost) : ccHost(pcHost) {}

  // Runs one request (blocking while the client is asked) and returns its
  // outcome line without the line break. Never throws.
  std::string Execute(std::string_view ptLine);

 private:
  TqorSessionHost& ccHost;
};
