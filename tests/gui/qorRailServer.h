#pragma once
// The reference RDP server for remote programs (delvano-rdp-server) as a
// child process on a free loopback port, Anna's password in its SAM file:
// its event lines, read while the GUI thread goes on serving the window.

#include "qorJsonEvents.h"
#include "qorTestChild.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class TqorRailServer {
 public:
  TqorRailServer(const QTemporaryDir& pcDir, const std::vector<std::string>& ptFlags);
  ~TqorRailServer();

  int Port() const { return clPort; }
  void Send(const nlohmann::json& pcAction);

  // The first event holding every field of pcWanted, once it came; null when
  // none came.
  nlohmann::json WaitFor(const nlohmann::json& pcWanted);

 private:
  void Pull();

  std::unique_ptr<TqorTestChild> ccChild;
  int clPort = 0;
  std::string ctBuffer;
  TqorJsonEvents ccEvents;
};
