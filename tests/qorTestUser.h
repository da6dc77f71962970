#pragma once
// The user the session tests log in as: Anna, on the loopback session
// server, her tunnel leading to 127.0.0.1:plTunnelPort.

#include "qorServerConfig.h"

#include <string>

inline constexpr const char* ctTestMail = "anna@example.org";
inline constexpr const char* ctTestPassword = "Geheim!";

inline TqorUserConfig TestUser(int plTunnelPort, TqorSessionMode peMode = smProgram,
                               const std::string& ptStartCommand = std::string()) {
  TqorUserConfig lAnna;
  lAnna.ctMail = ctTestMail;
  lAnna.ctPassword = ctTestPassword;
  lAnna.ctServerHost = "127.0.0.1";
  lAnna.clServerPort = 1;  // the dispatcher's business; the host does not look
  lAnna.ctTunnelHost = "127.0.0.1";
  lAnna.clTunnelPort = plTunnelPort;
  lAnna.ceMode = peMode;
  lAnna.ctRemoteLogin = "anna";
  lAnna.ctStartCommand = ptStartCommand;
  return lAnna;
}
