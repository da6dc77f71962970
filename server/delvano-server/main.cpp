// delvano-server: the reference server the client is tested and shown
// against: the dispatcher web service and the SSH session server, each when
// the configuration has its section. With users configured, the session
// server registers them, answers their requests and keeps their uploads; the
// control interface drives connected users (see qorSessionControl.h).
//
//   delvano-server --config FILE [--control PATH | --control -]
//
// --control PATH  JSON-lines control requests on a Unix domain socket at PATH
// --control -     the same on standard input, outcomes on standard output
//
// Prints one line per server with its address once it listens, the session
// server's log and the session events as JSON lines, and stops cleanly on
// SIGINT or SIGTERM.
#include "qorControlReader.h"
#include "qorControlSocket.h"
#include "qorDispatcherServer.h"
#include "qorServerConfig.h"
#include "qorSessionControl.h"
#include "qorSessionHost.h"
#include "qorSessionServer.h"

#include <QString>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <pthread.h>
#include <unistd.h>

namespace {

void PrintUsage(std::ostream& pcOut) { pcOut << "usage: delvano-server --config FILE [--control PATH|-]\n"; }

struct TqorCommandLine {
  std::string ctConfigFile;
  std::optional<std::string> ctControl;  // a socket path, or "-" for standard input
};

// The options from the command line; none for a wrong command line.
std::optional<TqorCommandLine> ParseCommandLine(int plArgCount, char** ppArgs) {
  TqorCommandLine lLine;
  for (int lIndex = 1; lIndex < plArgCount; ++lIndex) {
    const std::string lArg = ppArgs[lIndex];
    if (lArg == "--config" && lIndex + 1 < plArgCount) {
      lLine.ctConfigFile = ppArgs[++lIndex];
    } else if (lArg.rfind("--config=", 0) == 0) {
      lLine.ctConfigFile = lArg.substr(std::strlen("--config="));
    } else if (lArg == "--control" && lIndex + 1 < plArgCount) {
      lLine.ctControl = ppArgs[++lIndex];
    } else if (lArg.rfind("--control=", 0) == 0) {
      lLine.ctControl = lArg.substr(std::strlen("--control="));
    } else {
      return std::nullopt;
    }
  }
  if (lLine.ctConfigFile.empty() || (lLine.ctControl && lLine.ctControl->empty())) return std::nullopt;
  return lLine;
}

// Everything that runs, stopped in the order of its dependencies however the
// run ends: the host first, which ends every control request that waits for a
// client, so that the control threads can be joined at once.
struct TqorRunning {
  std::optional<TqorSessionServer> ccSessionServer;
  std::unique_ptr<TqorSessionHost> ccHost;
  std::unique_ptr<TqorSessionControl> ccControl;
  std::unique_ptr<TqorControlSocket> ccControlSocket;
  TqorWakeSignal ccStdinStop;
  std::unique_ptr<TqorControlReader> ccStdinControl;
  std::optional<TqorDispatcherServer> ccDispatcher;

  ~TqorRunning() {
    if (ccDispatcher) ccDispatcher->Stop();
    if (ccHost) ccHost->Stop();
    ccStdinStop.Signal();
    ccStdinControl.reset();
    if (ccControlSocket) ccControlSocket->Stop();
    if (ccSessionServer) ccSessionServer->Stop();
  }
};

// Lines to standard output from many threads, never mixed.
void PrintLine(const std::string& ptLine) {
  static std::mutex glLock;
  std::lock_guard lLock(glLock);
  std::cout << ptLine << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage(std::cout);
    return 0;
  }
  const std::optional<TqorCommandLine> lCommandLine = ParseCommandLine(argc, argv);
  if (!lCommandLine) {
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
    const TqorServerConfig lConfig = LoadServerConfig(lCommandLine->ctConfigFile);
    int lSignal = 0;
    {
      TqorRunning lRun;
      if (lConfig.ccSessionServer) {
        const TqorSessionServerSettings& s = *lConfig.ccSessionServer;
        TqorSessionServerOptions lOptions;
        lOptions.ctListenAddress = QString::fromStdString(s.ctListen);
        lOptions.clPort = s.clPort;
        lOptions.clBannerDelaySeconds = s.ccMisbehaviour.clBannerDelaySeconds;
        lOptions.clMaxConnections = s.clMaxConnections;
        lOptions.ctStateFolder =
            QString::fromStdString(std::filesystem::path(lCommandLine->ctConfigFile).parent_path().string());
        if (!s.ctHostKey.empty()) {
          // A key named in the configuration is made there on first start.
          lOptions.ctStateFolder = QString::fromStdString(s.ctHostKey.parent_path().string());
          if (std::filesystem::exists(s.ctHostKey)) {
            lOptions.ctHostKeyFile = QString::fromStdString(s.ctHostKey.string());
          }
        }
        lRun.ccSessionServer.emplace(lOptions);
        lRun.ccSessionServer->OnLog = PrintLine;
        if (!lConfig.ccUsers.empty()) {
          lRun.ccHost = std::make_unique<TqorSessionHost>(lConfig, TqorSessionHostOptions::FromConfig(lConfig));
          lRun.ccHost->OnEvent = [&lRun](const std::string& ptLine) {
            PrintLine(ptLine);
            // Made before the session server starts, and gone only after it stopped.
            if (lRun.ccControlSocket) lRun.ccControlSocket->Broadcast(ptLine);
          };
          lRun.ccHost->Attach(*lRun.ccSessionServer);
        }
      }
      if (lCommandLine->ctControl) {
        if (!lRun.ccHost) {
          std::cerr << "delvano-server: --control needs a \"session_server\" section and users in the configuration"
                    << std::endl;
          return 1;
        }
        lRun.ccControl = std::make_unique<TqorSessionControl>(*lRun.ccHost);
        if (*lCommandLine->ctControl != "-") {
          lRun.ccControlSocket = std::make_unique<TqorControlSocket>(*lCommandLine->ctControl, *lRun.ccControl);
          lRun.ccControlSocket->Start();
          PrintLine("control socket at " + lRun.ccControlSocket->Path().string());
        }
      }
      if (lRun.ccSessionServer) {
        lRun.ccSessionServer->Start();
        PrintLine("session server listening on " + lConfig.ccSessionServer->ctListen + ":" +
                  std::to_string(lRun.ccSessionServer->Port()));
      }
      if (lConfig.ccDispatcher) {
        lRun.ccDispatcher.emplace(lConfig);
        lRun.ccDispatcher->Start();
        PrintLine("dispatcher listening on " + lRun.ccDispatcher->Endpoint());
      }
      if (!lRun.ccSessionServer && !lRun.ccDispatcher) {
        std::cerr << "delvano-server: the configuration has neither \"dispatcher\" nor \"session_server\"" << std::endl;
        return 1;
      }
      // Requests on standard input are read once everything listens.
      if (lCommandLine->ctControl == "-") {
        lRun.ccStdinControl =
            std::make_unique<TqorControlReader>(STDIN_FILENO, lRun.ccStdinStop.Fd(), *lRun.ccControl, PrintLine);
        PrintLine("control requests read from standard input");
      }

      sigwait(&lStopSignals, &lSignal);
    }
    std::cout << "stopped (" << strsignal(lSignal) << ")" << std::endl;
  } catch (const std::exception& lError) {
    std::cerr << "delvano-server: " << lError.what() << std::endl;
    return 1;
  }
  return 0;
}
