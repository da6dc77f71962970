// Throughput of a local port forward (tmNone) through the reference session
// server, against OpenSSH's `ssh -L` through the same server in the same run,
// and the time from Connect to an authenticated server.
//
//   tunnel_bench [MEGABYTES]      (default 200)
//
// Upload: bytes written into the forwarded port reach a sink behind the
// server. Download: a source behind the server sends into the forwarded port.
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

// OpenSSH's client forwarding plLocal to plDest through the server, logged
// in with the coded account; once the forward listens.
std::unique_ptr<TqorTestChild> StartOpenSsh(const TqorTestOpenSsh& pcSsh, int plServerPort, int plLocal,
                                            int plDest) {
  auto lSsh = pcSsh.Start(plServerPort, Credential(TqorBaseNXClient::ctAccountName),
                          {"-N", "-L", std::to_string(plLocal) + ":127.0.0.1:" + std::to_string(plDest)});
  for (int i = 0; i < 200 && !ConnectTcp("127.0.0.1", plLocal, 50).Valid(); ++i) {
    std::this_thread::sleep_for(milliseconds(25));
  }
  return lSsh;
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

  TqorTunnelClient lClient;
  lClient.SetHost(QStringLiteral("127.0.0.1"));
  lClient.SetPort(lServer.Port());
  if (!lClient.Connect(10)) return 1;
  const int lUp = TqorTunnelClient::FindFreePort(21000, 22000);
  lClient.OpenTunnel(lUp, lSink.Port(), tmNone, QStringLiteral("127.0.0.1"));
  const int lDown = TqorTunnelClient::FindFreePort(lUp + 1, 22000);
  lClient.OpenTunnel(lDown, lSource.Port(), tmNone, QStringLiteral("127.0.0.1"));
  const double lOursUp = Measure(lUp, lTotal, true);
  const double lOursDown = Measure(lDown, lTotal, false);
  std::printf("our tunnel:   upload %.0f MB/s, download %.0f MB/s (%zu MB each way)\n", lOursUp, lOursDown,
              lTotal >> 20);

  if (TqorTestOpenSsh::Program().empty()) {
    std::printf("OpenSSH client not found: no comparison\n");
    return 0;
  }
  QTemporaryDir lDir;
  TqorTestOpenSsh lSsh(lDir.path());
  lSsh.SetPassword(Credential("any password"));
  // Each ssh lives for its measurement and is killed with its object.
  const int lSshUp = TqorTunnelClient::FindFreePort(22000, 23000);
  double lSshUpRate = 0;
  if (const auto lForward = StartOpenSsh(lSsh, lServer.Port(), lSshUp, lSink.Port())) {
    lSshUpRate = Measure(lSshUp, lTotal, true);
  }
  const int lSshDown = TqorTunnelClient::FindFreePort(23000, 24000);
  double lSshDownRate = 0;
  if (const auto lForward = StartOpenSsh(lSsh, lServer.Port(), lSshDown, lSource.Port())) {
    lSshDownRate = Measure(lSshDown, lTotal, false);
  }
  std::printf("ssh -L:       upload %.0f MB/s, download %.0f MB/s\n", lSshUpRate, lSshDownRate);
  if (lSshUpRate > 0 && lSshDownRate > 0) {
    std::printf("ratio ours/OpenSSH: upload %.0f %%, download %.0f %%\n", 100 * lOursUp / lSshUpRate,
                100 * lOursDown / lSshDownRate);
  }
  lClient.Disconnect();
  return 0;
}
