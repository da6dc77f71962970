// Throughput of a local port forward (tmNone) through the reference session
// server, against OpenSSH's `ssh -L` through the same server in the same run,
// and the time from Connect to an authenticated server.
//
//   tunnel_bench [MEGABYTES] [RUNS]     (default 200 MB, 5 runs)
//
// Upload: bytes written into the forwarded port reach a sink behind the
// server. Download: a source behind the server sends into the forwarded port.
// Both tunnels (ours and one ssh -L with both forwards) stay up while the
// runs alternate (ours up, ssh up, ours down, ssh down), so that a busy
// machine slows both alike; single runs swing widely, so it reports the
// median, the spread and every run, and the ratio of the medians.
#include "qorBaseTunnelServerClient.h"
#include "qorRCXClass.h"
#include "qorRCXKeys.h"
#include "qorSessionServer.h"
#include "qorSocket.h"
#include "qorTestOpenSsh.h"
#include "qorTestTcp.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

// Destinations behind the server: a sink reads everything, a source sends
// plTotal bytes; each ends its side then, which the measurement waits for.
void Sink(int plFd) {
  std::vector<char> lBuf(256 * 1024);
  while (::recv(plFd, lBuf.data(), lBuf.size(), 0) > 0) {
  }
  ::shutdown(plFd, SHUT_WR);
}

TqorTestTcpServer::TqorHandler Source(std::size_t plTotal) {
  return [plTotal](int plFd) {
    std::vector<char> lBuf(256 * 1024, 'x');
    for (std::size_t lSent = 0; lSent < plTotal;) {
      const ssize_t w = ::send(plFd, lBuf.data(), std::min(lBuf.size(), plTotal - lSent), MSG_NOSIGNAL);
      if (w <= 0) break;
      lSent += static_cast<std::size_t>(w);
    }
    ::shutdown(plFd, SHUT_WR);
  };
}

// MB/s of moving plTotal bytes through the local port (upload) or out of it.
double Measure(int plLocalPort, std::size_t plTotal, bool pbUpload) {
  TqorFd s = ConnectTcp("127.0.0.1", plLocalPort, 5000);
  if (!s.Valid()) return 0;
  ::fcntl(s.Get(), F_SETFL, ::fcntl(s.Get(), F_GETFL, 0) & ~O_NONBLOCK);
  std::vector<char> lBuf(256 * 1024, 'u');
  const auto lStart = steady_clock::now();
  std::size_t lDone = 0;
  while (lDone < plTotal) {
    const ssize_t n = pbUpload ? ::send(s.Get(), lBuf.data(), std::min(lBuf.size(), plTotal - lDone), MSG_NOSIGNAL)
                               : ::recv(s.Get(), lBuf.data(), lBuf.size(), 0);
    if (n <= 0) break;
    lDone += static_cast<std::size_t>(n);
  }
  if (pbUpload) {
    ::shutdown(s.Get(), SHUT_WR);
    while (::recv(s.Get(), lBuf.data(), lBuf.size(), 0) > 0) {  // until the sink has it all
    }
  }
  const double lSeconds = duration<double>(steady_clock::now() - lStart).count();
  return lDone < plTotal ? 0 : static_cast<double>(plTotal) / (1024.0 * 1024.0) / lSeconds;
}

std::string Credential(const char* ptText) {
  return RCXEncodeWith(CredentialKeyPair().KeyA, CredentialKeyPair().KeyB, QString::fromLatin1(ptText), 128);
}

// OpenSSH's client forwarding each local port to its destination through
// the server, logged in with the coded account; once the forwards listen.
std::unique_ptr<TqorTestChild> StartOpenSsh(const TqorTestOpenSsh& pcSsh, int plServerPort,
                                            const std::vector<std::pair<int, int>>& pcForwards) {
  std::vector<std::string> lArgs{"-N"};
  for (const auto& [lLocal, lDest] : pcForwards) {
    lArgs.push_back("-L");
    lArgs.push_back(std::to_string(lLocal) + ":127.0.0.1:" + std::to_string(lDest));
  }
  auto lSsh = pcSsh.Start(plServerPort, Credential(TqorBaseNXClient::ctAccountName), lArgs);
  for (const auto& lForward : pcForwards) {
    for (int i = 0; i < 200 && !ConnectTcp("127.0.0.1", lForward.first, 50).Valid(); ++i) {
      std::this_thread::sleep_for(milliseconds(25));
    }
  }
  return lSsh;
}

double Median(std::vector<double> pcValues) {
  if (pcValues.empty()) return 0;
  std::sort(pcValues.begin(), pcValues.end());
  const std::size_t n = pcValues.size();
  return n % 2 == 1 ? pcValues[n / 2] : (pcValues[n / 2 - 1] + pcValues[n / 2]) / 2;
}

std::string Runs(const std::vector<double>& pcValues) {
  std::string lText;
  char lBuf[32];
  for (const double v : pcValues) {
    std::snprintf(lBuf, sizeof lBuf, "%s%.0f", lText.empty() ? "" : ", ", v);
    lText += lBuf;
  }
  return lText;
}

void Report(const char* ptName, const std::vector<double>& pcValues) {
  if (pcValues.empty()) return;
  std::printf("  %-18s median %6.0f MB/s  spread %4.0f..%-4.0f  (runs: %s)\n", ptName, Median(pcValues),
              *std::min_element(pcValues.begin(), pcValues.end()), *std::max_element(pcValues.begin(), pcValues.end()),
              Runs(pcValues).c_str());
}

// Ours over OpenSSH's, run by run (each pair ran back to back).
std::vector<double> Ratios(const std::vector<double>& pcOurs, const std::vector<double>& pcTheirs) {
  std::vector<double> lRatios;
  for (std::size_t i = 0; i < pcOurs.size() && i < pcTheirs.size(); ++i) {
    if (pcTheirs[i] > 0) lRatios.push_back(100 * pcOurs[i] / pcTheirs[i]);
  }
  return lRatios;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication lApp(argc, argv);
  const std::size_t lTotal = (argc > 1 ? std::stoul(argv[1]) : 200) * 1024 * 1024;
  TqorSessionServerOptions lOptions;
  TqorSessionServer lServer(lOptions);
  lServer.Start();
  TqorTestTcpServer lSink(&Sink), lSource(Source(lTotal));

  std::vector<double> lConnectMs;
  for (int i = 0; i < 10; ++i) {
    TqorBaseNXClient c;
    c.SetHost(QStringLiteral("127.0.0.1"));
    c.SetPort(lServer.Port());
    const auto t = steady_clock::now();
    if (!c.Connect(10)) {
      std::fprintf(stderr, "connect failed: %s\n", c.LastError().toUtf8().constData());
      return 1;
    }
    lConnectMs.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
    c.Disconnect();
  }
  std::sort(lConnectMs.begin(), lConnectMs.end());
  std::printf("connect to authenticated: median %.1f ms (10 runs, %.1f..%.1f)\n", lConnectMs[5], lConnectMs.front(),
              lConnectMs.back());

  const int lRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  TqorTunnelClient lClient;
  lClient.SetHost(QStringLiteral("127.0.0.1"));
  lClient.SetPort(lServer.Port());
  if (!lClient.Connect(10)) return 1;
  const int lUp = TqorTunnelClient::FindFreePort(21000, 22000);
  lClient.OpenTunnel(lUp, lSink.Port(), tmNone, QStringLiteral("127.0.0.1"));
  const int lDown = TqorTunnelClient::FindFreePort(lUp + 1, 22000);
  lClient.OpenTunnel(lDown, lSource.Port(), tmNone, QStringLiteral("127.0.0.1"));

  std::unique_ptr<QTemporaryDir> lDir;
  std::unique_ptr<TqorTestOpenSsh> lSsh;
  std::unique_ptr<TqorTestChild> lForward;
  int lSshUp = 0;
  int lSshDown = 0;
  if (TqorTestOpenSsh::Program().empty()) {
    std::printf("OpenSSH client not found: no comparison\n");
  } else {
    lDir = std::make_unique<QTemporaryDir>();
    lSsh = std::make_unique<TqorTestOpenSsh>(lDir->path());
    lSsh->SetPassword(Credential("any password"));
    lSshUp = TqorTunnelClient::FindFreePort(22000, 23000);
    lSshDown = TqorTunnelClient::FindFreePort(lSshUp + 1, 23000);
    lForward = StartOpenSsh(*lSsh, lServer.Port(), {{lSshUp, lSink.Port()}, {lSshDown, lSource.Port()}});
  }

  std::vector<double> lOursUp, lOursDown, lSshUpRates, lSshDownRates;
  for (int i = 0; i < lRuns; ++i) {
    lOursUp.push_back(Measure(lUp, lTotal, true));
    if (lForward) lSshUpRates.push_back(Measure(lSshUp, lTotal, true));
    lOursDown.push_back(Measure(lDown, lTotal, false));
    if (lForward) lSshDownRates.push_back(Measure(lSshDown, lTotal, false));
  }
  std::printf("%zu MB each way, %d alternating runs (ours up, ssh -L up, ours down, ssh -L down):\n", lTotal >> 20,
              lRuns);
  Report("our tunnel, up", lOursUp);
  Report("ssh -L, up", lSshUpRates);
  Report("our tunnel, down", lOursDown);
  Report("ssh -L, down", lSshDownRates);
  if (!lSshUpRates.empty() && Median(lSshUpRates) > 0 && Median(lSshDownRates) > 0) {
    const std::vector<double> lUpRatios = Ratios(lOursUp, lSshUpRates);
    const std::vector<double> lDownRatios = Ratios(lOursDown, lSshDownRates);
    std::printf("ratio ours/OpenSSH of the medians: upload %.0f %%, download %.0f %%  (goal >= 100 %% both ways)\n",
                100 * Median(lOursUp) / Median(lSshUpRates), 100 * Median(lOursDown) / Median(lSshDownRates));
    std::printf("  run by run: upload %s %%; download %s %%\n", Runs(lUpRatios).c_str(), Runs(lDownRatios).c_str());
  }
  lForward.reset();
  lClient.Disconnect();
  return 0;
}
