// How long a login keeps the GUI thread from its events: the session starter
// logs in against the reference dispatcher and session server, both slowed
// down on purpose (the dispatcher answers late, the SSH banner comes late),
// while a 10 ms timer beats on the GUI thread. The dispatcher is asked
// through the service client, as the program without a window does.
//
//   login_heartbeat_bench [DISPATCHER_SECONDS] [BANNER_SECONDS]    (default 2 2)
//
// Prints the login's result, the longest gap between two beats (and the step
// of the login it fell in), the gaps over 50 ms and the login's steps in time.
#include "qorBenchCerts.h"
#include "qorDelvanoRemoteClient.h"
#include "qorDispatcherServer.h"
#include "qorRDPTunnelServerClient.h"
#include "qorServerConfig.h"
#include "qorSessionHost.h"
#include "qorSessionServer.h"
#include "qorServingWait.h"
#include "qorSocket.h"
#include "qorTestPump.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono;
using TClock = steady_clock;

namespace {

constexpr const char* ctMail = "anna@example.org";
constexpr const char* ctPassword = "Geheim!";
constexpr milliseconds clBeat{10};
constexpr milliseconds clBlockLimit{50};  // what the GUI thread may be kept from its events at a time

TqorUserConfig Anna(int plServerPort, int plTunnelPort) {
  TqorUserConfig lUser;
  lUser.ctMail = ctMail;
  lUser.ctPassword = ctPassword;
  lUser.ctServerHost = "127.0.0.1";
  lUser.clServerPort = plServerPort;
  lUser.ctTunnelHost = "127.0.0.1";
  lUser.clTunnelPort = plTunnelPort;
  lUser.ctRemoteLogin = "anna";
  return lUser;
}

struct TStep {
  TClock::time_point cdtAt;
  std::string ctText;
};

double Ms(TClock::duration pdtSpan) { return duration<double, std::milli>(pdtSpan).count(); }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication lApp(argc, argv);
  const int lDispatcherSeconds = argc > 1 ? std::atoi(argv[1]) : 2;
  const int lBannerSeconds = argc > 2 ? std::atoi(argv[2]) : 2;

  QTemporaryDir lFolder;
  const QString lCerts = lFolder.filePath(QStringLiteral("certs"));
  if (!lFolder.isValid() || !MakeCerts(lCerts)) {
    std::fprintf(stderr, "cannot make the throw-away certificates\n");
    return 1;
  }
  // Loopback only: a proxy from the environment must not see it.
  qputenv("no_proxy", "127.0.0.1,localhost");
  qputenv("NO_PROXY", "127.0.0.1,localhost");

  // A bound loopback port for the registration to name as the tunnel's
  // destination; nothing connects to it here.
  const TqorFd lTunnelTarget = ListenLoopback(0);
  const int lTunnelPort = LocalPort(lTunnelTarget.Get());
  TqorServerConfig lHostConfig;
  lHostConfig.ccUsers.push_back(Anna(22, lTunnelPort));
  TqorSessionHostOptions lHostOptions;
  lHostOptions.ctStateFolder = lFolder.path().toStdString();
  lHostOptions.clCheckAliveSeconds = 0;
  lHostOptions.ccMisbehaviour.clBannerDelaySeconds = lBannerSeconds;
  TqorSessionHost lHost(lHostConfig, lHostOptions);
  TqorSessionServer lServer(TqorSessionServerOptions{});
  lHost.Attach(lServer);
  lServer.Start();

  TqorServerConfig lDispatcherConfig;
  TqorDispatcherSettings lDispatcherSettings;
  lDispatcherSettings.ctCert = (lCerts + QStringLiteral("/server.pem")).toStdString();
  lDispatcherSettings.ctKey = (lCerts + QStringLiteral("/server.key")).toStdString();
  lDispatcherSettings.clAnswerDelaySeconds = lDispatcherSeconds;
  lDispatcherConfig.ccDispatcher = lDispatcherSettings;
  lDispatcherConfig.ccUsers.push_back(Anna(lServer.Port(), lTunnelPort));
  TqorDispatcherServer lDispatcher(lDispatcherConfig);
  lDispatcher.Start();
  qputenv("DELVANO_SERVICE_URL", QByteArray::fromStdString(lDispatcher.Endpoint()));
  qputenv("DELVANO_CA_FILE", (lCerts + QStringLiteral("/ca.pem")).toLocal8Bit());

  std::mutex lStepLock;
  std::vector<TStep> lSteps;
  const auto lStep = [&](std::string ptText) {
    std::lock_guard lLock(lStepLock);
    lSteps.push_back(TStep{TClock::now(), std::move(ptText)});
  };
  std::atomic<bool> lStarted{false};
  std::atomic<bool> lFailed{false};
  std::string lFailure;
  bool lConnected = false;
  QString lLastError;
  TClock::time_point lBegin;
  TClock::time_point lEnd;
  std::vector<TClock::time_point> lBeats;
  {
    TqorRDPStarterClient lClient;
    lClient.SetMail(QString::fromLatin1(ctMail));
    lClient.SetPasswd(QString::fromLatin1(ctPassword));
    lClient.SetPort(0);
    lClient.OnQueryDispatcher = [&](TqorRDPStarterClient&, const QString& ptMail, QString& ptHost, int& plPort) {
      lStep("dispatcher asked");
      try {
        const std::optional<DispatchData> lData =
            RunServingEvents([ptMail] { return PrepareDelvanoRemoteService()->QueryDispatcher(ptMail); });
        if (lData && !lData->Host.isEmpty()) {
          ptHost = lData->Host;
          plPort = lData->Port;
        }
        lStep("dispatcher answered");
      } catch (const std::exception& lError) {
        lStep(std::string("dispatcher failed: ") + lError.what());
      }
    };
    lClient.OnProgressMessage = [&](TqorRDPStarterClient&, const QString& ptText) { lStep(ptText.toStdString()); };
    lClient.OnStartSession = [&](TqorRDPStarterClient&) {
      lStep("session started");
      lStarted = true;
    };
    lClient.OnSessionFailed = [&](TqorRDPStarterClient&, TqorSessionFailure, const QString& ptMessage) {
      lStep("session failed: " + ptMessage.toStdString());
      {
        std::lock_guard lLock(lStepLock);
        lFailure = ptMessage.toStdString();
      }
      lFailed = true;
    };

    QTimer lHeartbeat;
    lHeartbeat.setTimerType(Qt::PreciseTimer);
    lHeartbeat.setInterval(clBeat);
    QObject::connect(&lHeartbeat, &QTimer::timeout, &lHeartbeat, [&lBeats] { lBeats.push_back(TClock::now()); });
    lHeartbeat.start();
    // A steady beat first, then the login as a click on "Anmelden" starts it.
    PumpUntil([&] { return lBeats.size() >= 10; }, seconds(5));
    lBegin = TClock::now();
    lBeats.push_back(lBegin);
    {
      std::lock_guard lLock(lStepLock);
      lSteps.push_back(TStep{lBegin, "Connect called"});
    }
    lConnected = lClient.Connect(30);
    lStep(lConnected ? "Connect returned true" : "Connect returned false");
    lLastError = lClient.LastError();
    if (lConnected) PumpUntil([&] { return lStarted.load() || lFailed.load(); }, seconds(60));
    lEnd = TClock::now();
    // A few beats more, so that a block at the very end shows as a gap too.
    const std::size_t lBeatsAtEnd = lBeats.size();
    PumpUntil([&] { return lBeats.size() >= lBeatsAtEnd + 3; }, seconds(5));
    lHeartbeat.stop();
    lClient.Disconnect();
  }
  lDispatcher.Stop();
  lServer.Stop();
  lHost.Stop();

  // Gaps from the call of Connect on.
  std::vector<std::pair<TClock::time_point, TClock::duration>> lGaps;  // start, length
  for (std::size_t i = 1; i < lBeats.size(); ++i) {
    if (lBeats[i - 1] < lBegin) continue;
    lGaps.emplace_back(lBeats[i - 1], lBeats[i] - lBeats[i - 1]);
  }
  const auto lLongest = std::max_element(lGaps.begin(), lGaps.end(),
                                         [](const auto& pcA, const auto& pcB) { return pcA.second < pcB.second; });
  // The step of the login a moment falls in: the last one reported before it.
  const auto lStepAt = [&](TClock::time_point pdtAt) {
    std::string lText = "before Connect";
    for (const TStep& lEntry : lSteps) {
      if (lEntry.cdtAt <= pdtAt) lText = lEntry.ctText;
    }
    return lText;
  };

  std::printf("login with the dispatcher answering after %d s and the SSH banner after %d s\n", lDispatcherSeconds,
              lBannerSeconds);
  if (lStarted) {
    std::printf("result: session started, %.0f ms after Connect was called\n", Ms(lEnd - lBegin));
  } else {
    std::string lWhy = lConnected ? "Connect true" : "Connect false";
    if (!lLastError.isEmpty()) lWhy += ", last error: " + lLastError.toStdString();
    if (!lFailure.empty()) lWhy += ", " + lFailure;
    std::printf("result: no session (%s)\n", lWhy.c_str());
  }
  std::printf("heartbeat every %lld ms: %zu gaps from Connect on\n", static_cast<long long>(clBeat.count()),
              lGaps.size());
  if (lLongest != lGaps.end()) {
    std::printf("longest gap between beats: %.0f ms, at %.0f ms, during \"%s\"\n", Ms(lLongest->second),
                Ms(lLongest->first - lBegin), lStepAt(lLongest->first).c_str());
  }
  std::printf("gaps over %lld ms:\n", static_cast<long long>(clBlockLimit.count()));
  for (const auto& [lStart, lLength] : lGaps) {
    if (lLength <= clBlockLimit) continue;
    std::printf("  %7.0f ms at %7.0f ms, during \"%s\"\n", Ms(lLength), Ms(lStart - lBegin), lStepAt(lStart).c_str());
  }
  std::printf("steps of the login:\n");
  for (const TStep& lEntry : lSteps) {
    std::printf("  %7.0f ms  %s\n", Ms(lEntry.cdtAt - lBegin), lEntry.ctText.c_str());
  }
  return lStarted ? 0 : 1;
}
