// Round-trip latency through the session tunnel: the session starter logs in
// to the reference session server and host, its local port forward leads to
// an echo destination behind the server, and 1-byte ping-pongs go through
// it, first on an idle connection, then while the server pushes a "SAVE="
// document (command 31 in chunks) that the client's handler writes to disk
// the way the program without a window does. The pushes are repeated until
// enough pings were taken under them.
//
//   tunnel_latency_bench [--one-at-a-time] [PINGS] [MEGABYTES]   (default 2000 pings, 50 MB)
//
// The pings are paced (see TPings); --one-at-a-time sends each only after
// the echo of the one before.
//
// Prints median, p99 and the worst ping of each row and the ratio of the two
// p99 figures; the goal is p99 under the push at most 5 ms and at most ten
// times the idle p99.
#include "qorRDPTunnelServerClient.h"
#include "qorSpoolDevice.h"
#include "qorServerConfig.h"
#include "qorSessionHost.h"
#include "qorSessionServer.h"
#include "qorTestPump.h"
#include "qorTestTcp.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono;

namespace {

constexpr const char* ctMail = "anna@example.org";
constexpr const char* ctPassword = "Geheim!";
const std::string ctPushInfo = std::string(ctInfoSave) + "latenz.bin";
constexpr int clMaxPushes = 50;  // a client too slow for this many is not worth waiting for
constexpr std::size_t clSpareCapacity = 600000;  // pings under the pushes beyond the asked-for count: 10 minutes

// ---- sockets -------------------------------------------------------------------------

// Pings are single bytes: without this each would wait for the last one's
// acknowledgement.
void NoDelay(int plFd) {
  const int lOne = 1;
  ::setsockopt(plFd, IPPROTO_TCP, TCP_NODELAY, &lOne, sizeof lOne);
}

// ---- figures -------------------------------------------------------------------------

struct TRow {
  std::size_t clCount = 0;
  double cdMedianMs = 0;
  double cdP99Ms = 0;
  double cdMaxMs = 0;
};

TRow Figures(std::vector<double> pcMs) {
  TRow lRow;
  if (pcMs.empty()) return lRow;
  std::sort(pcMs.begin(), pcMs.end());
  lRow.clCount = pcMs.size();
  lRow.cdMedianMs = pcMs[pcMs.size() / 2];
  // Nearest rank: the smallest value that 99 % of the pings do not exceed.
  const std::size_t lRank = (pcMs.size() * 99 + 99) / 100;
  lRow.cdP99Ms = pcMs[std::min(pcMs.size(), std::max<std::size_t>(lRank, 1)) - 1];
  lRow.cdMaxMs = pcMs.back();
  return lRow;
}

// 1-byte pings through the tunnel, each timed from its send to its echo.
// Paced (the default): one every clPace whether or not the earlier ones are
// back. A ping that waits for the echo before it is sent would be one sample
// during a stall of the tunnel and thousands around it, so even a stall of a
// few hundred ms would hardly reach the p99; paced, a 100 ms stall delays
// about 100 pings. One at a time: the next ping leaves when the echo of the
// last one came.
class TPings {
 public:
  static constexpr microseconds clPace{1000};

  // Sends while pcGoOn(pings sent so far) holds, at most plCapacity pings.
  TPings(int plFd, bool pbOneAtATime, std::size_t plCapacity, std::function<bool(std::size_t)> pcGoOn)
      : clFd(plFd), cbOneAtATime(pbOneAtATime), ccGoOn(std::move(pcGoOn)), ccSentAt(plCapacity), ccMs(plCapacity) {
    const timeval lRecheck{0, 100 * 1000};  // the receiver looks for the end this often
    ::setsockopt(clFd, SOL_SOCKET, SO_RCVTIMEO, &lRecheck, sizeof lRecheck);
    ccReceiver = std::thread([this] { Receive(); });
    ccSender = std::thread([this] { Send(); });
  }
  ~TPings() { Join(); }
  TPings(const TPings&) = delete;
  TPings& operator=(const TPings&) = delete;

  bool Done() const { return cbReceiveDone.load(); }
  std::size_t Sent() const { return clSent.load(); }
  bool Broken() const { return cbBroken.load(); }
  // The round trips in ms, in sending order.
  std::vector<double> Join() {
    if (ccSender.joinable()) ccSender.join();
    if (ccReceiver.joinable()) ccReceiver.join();
    return std::vector<double>(ccMs.begin(), ccMs.begin() + static_cast<std::ptrdiff_t>(clReceived.load()));
  }

 private:
  static std::int64_t Now() { return steady_clock::now().time_since_epoch().count(); }

  void Send() {
    auto lDue = steady_clock::now();
    std::size_t lIndex = 0;
    for (; lIndex < ccSentAt.size() && !cbBroken && ccGoOn(lIndex); ++lIndex) {
      if (cbOneAtATime) {
        std::unique_lock lLock(ccLock);
        ccEchoed.wait(lLock, [&] { return clReceived.load() == lIndex || cbBroken.load() || cbReceiveDone.load(); });
      } else {
        std::this_thread::sleep_until(lDue);
        lDue += clPace;
      }
      ccSentAt[lIndex].store(Now(), std::memory_order_release);
      clSent = lIndex + 1;  // before the byte: its echo may be back before the next line
      const char lByte = static_cast<char>(lIndex);
      if (::send(clFd, &lByte, 1, MSG_NOSIGNAL) != 1) {
        cbBroken = true;
        break;
      }
    }
    cbSendDone = true;
  }

  void Receive() {
    char laBuffer[256];
    auto lLastEcho = steady_clock::now();
    while (!cbBroken && !(cbSendDone && clReceived.load() >= clSent.load())) {
      const ssize_t lRead = ::recv(clFd, laBuffer, sizeof laBuffer, 0);
      const std::int64_t lNow = Now();
      if (lRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // A lost byte ends the run instead of hanging it.
        if (steady_clock::now() - lLastEcho > seconds(30)) cbBroken = true;
        continue;
      }
      if (lRead <= 0) {
        cbBroken = true;
        break;
      }
      lLastEcho = steady_clock::now();
      std::size_t lIndex = clReceived.load();
      for (ssize_t i = 0; i < lRead; ++i, ++lIndex) {
        if (lIndex >= clSent.load() || laBuffer[i] != static_cast<char>(lIndex)) {
          cbBroken = true;
          break;
        }
        const std::int64_t lSentAt = ccSentAt[lIndex].load(std::memory_order_acquire);
        ccMs[lIndex] = duration<double, std::milli>(steady_clock::duration(lNow - lSentAt)).count();
      }
      {
        std::lock_guard lLock(ccLock);
        clReceived = lIndex;
      }
      ccEchoed.notify_one();
    }
    {
      std::lock_guard lLock(ccLock);
      cbReceiveDone = true;
    }
    ccEchoed.notify_one();
  }

  const int clFd;
  const bool cbOneAtATime;
  const std::function<bool(std::size_t)> ccGoOn;
  std::vector<std::atomic<std::int64_t>> ccSentAt;  // written by the sender before its byte leaves
  std::vector<double> ccMs;                         // receiver only until Join
  std::atomic<std::size_t> clSent{0};
  std::atomic<std::size_t> clReceived{0};
  std::atomic<bool> cbSendDone{false};
  std::atomic<bool> cbReceiveDone{false};
  std::atomic<bool> cbBroken{false};
  std::mutex ccLock;  // with ccEchoed: the sender waits for an echo (one at a time)
  std::condition_variable ccEchoed;
  std::thread ccReceiver;
  std::thread ccSender;
};

// A document of incompressible bytes.
bool WriteDocument(const std::string& ptPath, std::size_t plSize) {
  std::ofstream lOut(ptPath, std::ios::binary | std::ios::trunc);
  std::mt19937_64 lRandom(42);
  std::vector<std::uint64_t> lBlock(128 * 1024);
  for (std::size_t lDone = 0; lDone < plSize && lOut;) {
    for (std::uint64_t& lWord : lBlock) lWord = lRandom();
    const std::size_t lCount = std::min(plSize - lDone, lBlock.size() * sizeof(std::uint64_t));
    lOut.write(reinterpret_cast<const char*>(lBlock.data()), static_cast<std::streamsize>(lCount));
    lDone += lCount;
  }
  return static_cast<bool>(lOut.flush());
}

TqorServerConfig Configuration(int plEchoPort) {
  const std::string lJson = R"({"users": [{"mail": ")" + std::string(ctMail) + R"(", "password": ")" + ctPassword +
                            R"(", "server_host": "127.0.0.1", "server_port": 22, "tunnel_host": "127.0.0.1",
                               "tunnel_port": )" + std::to_string(plEchoPort) + "}]}";
  return ParseServerConfig(lJson, "/", "bench");
}

void PrintRow(const char* ptName, const TRow& pcRow) {
  std::printf("%-28s %6zu pings   median %8.3f ms   p99 %8.3f ms   max %9.3f ms\n", ptName, pcRow.clCount,
              pcRow.cdMedianMs, pcRow.cdP99Ms, pcRow.cdMaxMs);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication lApp(argc, argv);
  QStringList lArgs = QCoreApplication::arguments().mid(1);
  const bool lOneAtATime = lArgs.removeAll(QStringLiteral("--one-at-a-time")) > 0;
  const std::size_t lPings = lArgs.size() > 0 ? lArgs[0].toULong() : 2000;
  const std::size_t lMegabytes = lArgs.size() > 1 ? lArgs[1].toULong() : 50;
  // Under the build folder, not a RAM disk: the handler's write is part of the measure.
  QTemporaryDir lFolder(QDir::current().filePath(QStringLiteral("tunnel-latency-XXXXXX")));
  if (!lFolder.isValid()) {
    std::fprintf(stderr, "no temporary folder in %s\n", QDir::currentPath().toUtf8().constData());
    return 1;
  }
  const std::string lDocument = lFolder.filePath(QStringLiteral("push.bin")).toStdString();
  if (!WriteDocument(lDocument, lMegabytes * 1024 * 1024)) {
    std::fprintf(stderr, "cannot write %s\n", lDocument.c_str());
    return 1;
  }

  // The tunnel's destination.
  TqorTestTcpServer lEcho([](int plFd) {
    NoDelay(plFd);
    EchoHandler(plFd);
  });
  TqorSessionHostOptions lHostOptions;
  lHostOptions.ctStateFolder = lFolder.path().toStdString();
  lHostOptions.clCheckAliveSeconds = 0;
  TqorSessionHost lHost(Configuration(lEcho.Port()), lHostOptions);
  TqorSessionServer lServer(TqorSessionServerOptions{});
  lHost.Attach(lServer);
  lServer.Start();

  std::atomic<int> lSaved{0};
  std::atomic<bool> lStarted{false};
  std::atomic<bool> lFailed{false};
  QString lFailure;
  const QString lSavePath = lFolder.filePath(QStringLiteral("latenz.bin"));
  {
    TqorRDPStarterClient lClient;
    lClient.SetHost(QStringLiteral("127.0.0.1"));
    lClient.SetPort(lServer.Port());
    lClient.SetMail(QString::fromLatin1(ctMail));
    lClient.SetPasswd(QString::fromLatin1(ctPassword));
    lClient.OnStartSession = [&](TqorRDPStarterClient&) { lStarted = true; };
    lClient.OnSessionFailed = [&](TqorRDPStarterClient&, TqorSessionFailure, const QString& ptMessage) {
      lFailure = ptMessage;
      lFailed = true;
    };
    // As the program without a window: the first call saves the document.
    lClient.OnFileReceived = [&](TqorRDPStarterClient&, const QString& ptInfo, QIODevice& pcStream,
                                 TqorEventState& peState) {
      if (peState != iesThreaded || !FileInfoPath(ptInfo, ctInfoSave)) return;
      QSaveFile lFile(lSavePath);
      if (lFile.open(QIODevice::WriteOnly) && CopyStream(pcStream, lFile) == pcStream.size() && lFile.commit()) ++lSaved;
    };
    if (!lClient.Connect(10)) {
      std::fprintf(stderr, "connect failed: %s\n", lClient.LastError().toUtf8().constData());
      return 1;
    }
    if (!PumpUntil([&] { return lStarted.load() || lFailed.load(); }, seconds(30)) || !lStarted) {
      std::fprintf(stderr, "no session start: %s\n", lFailure.toUtf8().constData());
      return 1;
    }
    TqorFd lTunnel = ConnectLoopback(lClient.TunnelSourcePort());
    if (!lTunnel.Valid()) {
      std::fprintf(stderr, "cannot reach the tunnel on port %d\n", lClient.TunnelSourcePort());
      return 1;
    }
    NoDelay(lTunnel.Get());
    bool lBroken = false;
    // The pings run on threads of their own; the GUI thread keeps serving
    // the client's events meanwhile, as a window would.
    const auto lPing = [&](std::size_t plCapacity, const std::function<bool(std::size_t)>& pcGoOn) {
      TPings lRun(lTunnel.Get(), lOneAtATime, plCapacity, pcGoOn);
      PumpUntil([&] { return lRun.Done(); }, hours(1));
      std::vector<double> lMs = lRun.Join();
      lBroken = lBroken || lRun.Broken();
      return lMs;
    };
    lPing(200, [](std::size_t) { return true; });  // warm-up: caches, first allocations
    const std::vector<double> lIdle = lPing(lPings, [](std::size_t) { return true; });

    std::atomic<std::size_t> lPushedCount{0};
    std::atomic<bool> lPushing{true};
    std::atomic<int> lPushes{0};
    std::string lPushError;
    std::thread lPusher([&] {
      while (lPushedCount < lPings && lPushes < clMaxPushes) {
        const TqorPushOutcome lOutcome = lHost.PushFile(ctMail, lDocument, ctPushInfo);
        if (!lOutcome.cbOk) {
          lPushError = lOutcome.ctError;
          break;
        }
        ++lPushes;
      }
      lPushing = false;
    });
    // Until the last document is saved too: a handler that runs after the
    // last answer must not write its file unwatched.
    const std::vector<double> lPushed = lPing(lPings + clSpareCapacity, [&](std::size_t plSent) {
      lPushedCount = plSent;
      return lPushing.load() || lSaved.load() < lPushes.load();
    });
    lPusher.join();

    if (lBroken) std::fprintf(stderr, "the tunnel lost a ping\n");
    if (!lPushError.empty()) std::fprintf(stderr, "push failed: %s\n", lPushError.c_str());
    const TRow lIdleRow = Figures(lIdle);
    const TRow lPushRow = Figures(lPushed);
    if (lOneAtATime) {
      std::printf("tunnel round trips, 1-byte pings one at a time, through the session tunnel to an echo\n");
    } else {
      std::printf("tunnel round trips, 1-byte pings every %lld us, through the session tunnel to an echo\n",
                  static_cast<long long>(TPings::clPace.count()));
    }
    PrintRow("idle", lIdleRow);
    char lName[64];
    std::snprintf(lName, sizeof lName, "during %zu MB push x %d", lMegabytes, lPushes.load());
    PrintRow(lName, lPushRow);
    std::printf("documents saved by the handler: %d of %d\n", lSaved.load(), lPushes.load());
    if (lIdleRow.cdP99Ms > 0 && lPushRow.clCount > 0) {
      const double lRatio = lPushRow.cdP99Ms / lIdleRow.cdP99Ms;
      std::printf("p99(push) / p99(idle) = %.1f\n", lRatio);
      const bool lMet = lPushRow.cdP99Ms <= 5.0 && lRatio <= 10.0;
      std::printf("goal p99(push) <= 5 ms and <= 10 x p99(idle): %s\n", lMet ? "met" : "not met");
    }
    lClient.Disconnect();
    if (lBroken || lPushRow.clCount < lPings) return 1;
  }
  lServer.Stop();
  lHost.Stop();
  return 0;
}
