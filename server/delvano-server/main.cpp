// delvano-server: the reference server the client is tested and shown
// against: the dispatcher web service and the SSH session server, each when
// the configuration has its section.
//
//   delvano-server --config FILE
//
// Prints one line per server with its address once it listens, and stops
// cleanly on SIGINT or SIGTERM.
#include "qorDispatcherServer.h"
#include "qorServerConfig.h"
#include "qorSessionServer.h"

#include <QString>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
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
    const TqorServerConfig lConfig = LoadServerConfig(*lConfigFile);
    std::optional<TqorSessionServer> lSessionServer;
    if (lConfig.ccSessionServer) {
      const TqorSessionServerSettings& s = *lConfig.ccSessionServer;
      TqorSessionServerOptions lOptions;
      lOptions.ctListenAddress = QString::fromStdString(s.ctListen);
      lOptions.clPort = s.clPort;
      lOptions.ctStateFolder = QString::fromStdString(std::filesystem::path(*lConfigFile).parent_path().string());
      if (!s.ctHostKey.empty()) {
        // A key named in the configuration is made there on first start.
        lOptions.ctStateFolder = QString::fromStdString(s.ctHostKey.parent_path().string());
        if (std::filesystem::exists(s.ctHostKey)) lOptions.ctHostKeyFile = QString::fromStdString(s.ctHostKey.string());
      }
      lSessionServer.emplace(lOptions);
      lSessionServer->OnLog = [](const std::string& ptLine) { std::cout << ptLine << std::endl; };
      lSessionServer->Start();
      std::cout << "session server listening on " << s.ctListen << ":" << lSessionServer->Port() << std::endl;
    }
    std::optional<TqorDispatcherServer> lDispatcher;
    if (lConfig.ccDispatcher) {
      lDispatcher.emplace(lConfig);
      lDispatcher->Start();
      std::cout << "dispatcher listening on " << lDispatcher->Endpoint() << std::endl;
    }
    if (!lSessionServer && !lDispatcher) {
      std::cerr << "delvano-server: the configuration has neither \"dispatcher\" nor \"session_server\"" << std::endl;
      return 1;
    }

    int lSignal = 0;
    sigwait(&lStopSignals, &lSignal);
    if (lDispatcher) lDispatcher->Stop();
    if (lSessionServer) lSessionServer->Stop();
    std::cout << "stopped (" << strsignal(lSignal) << ")" << std::endl;
  } catch (const std::exception& lError) {
    std::cerr << "delvano-server: " << lError.what() << std::endl;
    return 1;
  }
  return 0;
}
