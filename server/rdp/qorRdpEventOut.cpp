/*
 * Writes each server event as one compact JSON line to the given stream. Each public method builds
 * an ordered_json object whose keys keep the order written. LineOf serialises it, and Put adds the
 * newline and flushes.
 */
#include "qorRdpEventOut.h"

#include <nlohmann/json.hpp>

namespace {

using TJson = nlohmann::ordered_json;

// Text from the client need not be valid UTF-8; it is shown, not refused.
std::string LineOf(const TJson& pcEvent) {
  // An indent of -1 gives output with no newlines, so each event stays one line; replace turns
  // invalid UTF-8 into U+FFFD instead of throwing.
  return pcEvent.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

}  // namespace

void TqorRdpEventOut::Listening(int plPort) { Put(LineOf({{"event", "listening"}, {"port", plPort}})); }

void TqorRdpEventOut::Logon(const std::string& ptUser) { Put(LineOf({{"event", "logon"}, {"user", ptUser}})); }

void TqorRdpEventOut::Exec(const std::string& ptProgram, const std::string& ptArguments,
                           const std::string& ptWorkDir) {
  Put(LineOf({{"event", "exec"}, {"program", ptProgram}, {"arguments", ptArguments}, {"workdir", ptWorkDir}}));
}

void TqorRdpEventOut::Window(bool pbShown) { Put(LineOf({{"event", "window"}, {"shown", pbShown}})); }

void TqorRdpEventOut::Closed() { Put(LineOf({{"event", "closed"}})); }

void TqorRdpEventOut::Put(const std::string& ptLine) {
  std::fputs(ptLine.c_str(), ccOut);
  std::fputc('\n', ccOut);
  std::fflush(ccOut);
}
