// delvano-server: the reference server the client is tested and shown
// against. For now it runs the dispatcher web service.
//
//   delvano-server --config FILE
//
// Prints one line with the dispatcher's address once it listens, and stops
// cleanly on SIGINT or SIGTERM.
#include "qorDispatcherServer.h"
#include "qorServerConfig.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <pthread.h>

namespace {

void PrintUsage(std::ostream& pcOut) { pcOut << "usage: delvano-server --config FILE\n"; }

// The config file from the command line; none for a wrong command line.
std::optional<std::string> ConfigFileOf(int plArgCount, char** ppArgs) {
  std::optional<std::string> lFile;
  for (int lIndex = 1; lIndex < plArgCount; ++lIndex) {
    const std::string lArg = ppArgs[lIndex];
    if (lArg == "--config" && lIndex + 1 < plArgCount) {
      lFile = ppArgs[++lIndex];
    } else if (lArg.rfind("--config=", 0) == 0) {
      lFile = lArg.substr(std::strlen("--config="));
    } else {
      return std::nullopt;
    }
  }
  return lFile;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string> lConfigFile = ConfigFileOf(argc, argv);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage(std::cout);
    return 0;
  }
  if (!lConfigFile || lConfigFile->empty()) {
    PrintUsage(std::cerr);
    return 2;
  }

  // The signals are taken by sigwait below; blocked before any server thread
  // exists, so that none of those threads receives them instead. A shell
  // starts background jobs with SIGINT ignored, and an ignored signal never
  // reaches sigwait, so both get their default disposition back first.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t lStopSignals;
  sigemptyset(&lStopSignals);
  sigaddset(&lStopSignals, SIGINT);
  sigaddset(&lStopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &lStopSignals, nullptr);

  try {
    TqorDispatcherServer lDispatcher(LoadServerConfig(*lConfigFile));
    lDispatcher.Start();
    std::cout << "dispatcher listening on " << lDispatcher.Endpoint() << std::endl;

    int lSignal = 0;
    sigwait(&lStopSignals, &lSignal);
    lDispatcher.Stop();
    std::cout << "stopped (" << strsignal(lSignal) << ")" << std::endl;
  } catch (const std::exception& lError) {
    std::cerr << "delvano-server: " << lError.what() << std::endl;
    return 1;
  }
  return 0;
}
