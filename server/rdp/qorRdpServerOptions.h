#pragma once
// The command line of delvano-rdp-server:
//   --port P --sam FILE [--exec-fails] [--no-window] [--cert-dir DIR]
//
// Threads: plain functions.

#include <optional>
#include <string>
#include <vector>

struct TqorRdpServerOptions {
  int clPort = 0;  // 0: any free port, told in the "listening" event
  std::string ctSamFile;
  std::string ctCertDir;  // empty: a private directory made at start
  bool cbExecFails = false;
  bool cbNoWindow = false;
};

// nullopt (and ptError says why) for anything unknown, missing or out of range.
std::optional<TqorRdpServerOptions> ParseRdpServerOptions(const std::vector<std::string>& pcArgs,
                                                          std::string& ptError);
