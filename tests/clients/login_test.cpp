// What a login costs its caller: failures end at once with their reason, a
// cancelled login leaves nothing behind, the SSH I/O thread goes on moving
// bytes while a handler is slow, and work given up on the I/O thread never
// runs against a freed object.
#include "qorProtocolCommands.h"
#include "starter_fixture.h"

#include <QDir>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <string>

namespace {

int ThreadCount() { return static_cast<int>(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

// One echo round trip through a local port; empty when nothing came back.
std::string EchoThrough(int plPort, const std::string& ptText) {
  TqorFd lSocket = ConnectTcp("127.0.0.1", plPort, 5000);
  if (!lSocket.Valid() || ::send(lSocket.Get(), ptText.data(), ptText.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ptText.size())) {
    return std::string();
  }
  std::string lBack;
  while (lBack.size() < ptText.size()) {
    pollfd lPoll{lSocket.Get(), POLLIN, 0};
    // Generous: only a broken tunnel gets here without an answer.
    if (::poll(&lPoll, 1, 30000) != 1) break;
    char laBuffer[256];
    const ssize_t n = ::recv(lSocket.Get(), laBuffer, sizeof laBuffer, 0);
    if (n <= 0) break;
    lBack.append(laBuffer, static_cast<std::size_t>(n));
  }
  return lBack;
}

// Reaches the transport of a session client, as a test that slows its I/O
// thread down on purpose needs to.
struct TqorTransportOf : TqorBaseSSHClient {
  static TqorSSHClient& Of(TqorBaseSSHClient& pcClient) { return *(pcClient.*(&TqorTransportOf::ccClient)); }
};

class LoginFixture : public StarterFixture {};

}  // namespace

// The time-out is far beyond the test's own limit: a login that waited for
// it instead of ending with the failure would fail the test by hanging.
TEST_F(LoginFixture, AFailedLoginEndsWithItsReasonNotWithATimeout) {
  const int lClosedPort = [] {
    TqorFd lListener = ListenLoopback(0);
    return LocalPort(lListener.Get());
  }();
  struct Case {
    const char* name;
    QString ctHost;
    int clPort;  // 0: the running server's
    QString ctAccount;
    const char* ctReason;
  };
  const Case lCases[] = {
      {"account refused", QStringLiteral("127.0.0.1"), 0, QStringLiteral("mallory"), "hat die Anmeldung abgelehnt"},
      {"connection refused", QStringLiteral("127.0.0.1"), lClosedPort, QString(), "nimmt keine Verbindung an"},
      {"unknown name", QStringLiteral("server.example.invalid"), 22, QString(), "wurde nicht gefunden"},
  };
  for (const Case& c : lCases) {
    SCOPED_TRACE(c.name);
    TqorRDPStarterClient lClient;
    int lEvents = 0;
    lClient.OnSessionFailed = [&](TqorRDPStarterClient&, TqorSessionFailure, const QString&) { ++lEvents; };
    lClient.OnStartSession = [&](TqorRDPStarterClient&) { ++lEvents; };
    lClient.SetHost(c.ctHost);
    lClient.SetPort(c.clPort != 0 ? c.clPort : ccServer.Port());
    if (!c.ctAccount.isEmpty()) lClient.SetUserName(c.ctAccount);
    EXPECT_FALSE(lClient.Connect(600));
    EXPECT_TRUE(lClient.LastError().contains(QString::fromUtf8(c.ctReason))) << lClient.LastError().toStdString();
    EXPECT_FALSE(lClient.Active());
    EXPECT_FALSE(lClient.Protocol().WantActive()) << "no reconnect left running";
    EXPECT_EQ(lEvents, 0);
  }
}

TEST_F(LoginFixture, ACancelledLoginEndsPromptlyAndLeavesNothingRunning) {
  ccServer.Stop();
  TqorSessionServerOptions lOptions;
  lOptions.clBannerDelaySeconds = 600;  // the handshake never finishes by itself
  TqorSessionServer lSlow(lOptions);
  std::atomic<bool> lAccepted{false};  // the TCP connect is through, the handshake waits
  lSlow.OnLog = [&](const std::string& ptLine) {
    if (ptLine.find("\"banner-delayed\"") != std::string::npos) lAccepted = true;
  };
  lSlow.Start();
  const int lThreadsBefore = ThreadCount();

  TqorRDPStarterClient lClient;
  std::vector<QString> lAfterCancel;
  bool lCancelled = false;
  lClient.OnProgressMessage = [&](TqorRDPStarterClient&, const QString& m) {
    if (lCancelled) lAfterCancel.push_back(m);
  };
  lClient.OnSessionFailed = [&](TqorRDPStarterClient&, TqorSessionFailure, const QString& m) {
    lAfterCancel.push_back(m);
  };
  lClient.OnStartSession = [&](TqorRDPStarterClient&) { lAfterCancel.push_back(QStringLiteral("start")); };
  lClient.SetHost(QStringLiteral("127.0.0.1"));
  lClient.SetPort(lSlow.Port());
  // The owner cancels from one of the events the login serves while it waits.
  QTimer lWatch;
  QObject::connect(&lWatch, &QTimer::timeout, [&] {
    if (!lAccepted || lCancelled) return;
    lCancelled = true;
    lClient.Disconnect();
  });
  lWatch.start(1);
  EXPECT_FALSE(lClient.Connect(600));
  lWatch.stop();
  EXPECT_TRUE(lCancelled);
  EXPECT_TRUE(lClient.ConnectCancelled());
  EXPECT_EQ(lClient.LastError(), QStringLiteral("Verbindungsaufbau abgebrochen"));
  EXPECT_FALSE(lClient.Protocol().WantActive());
  EXPECT_TRUE(PumpUntil([&] { return ThreadCount() <= lThreadsBefore; }, seconds(30)))
      << ThreadCount() << " threads, " << lThreadsBefore << " before the login";
  EXPECT_TRUE(lAfterCancel.empty()) << lAfterCancel.front().toStdString();
  lSlow.Stop();
}

TEST_F(LoginFixture, ASlowDocumentHandlerDoesNotHoldUpTheTunnel) {
  std::promise<void> lRelease;
  std::shared_future<void> lReleased = lRelease.get_future().share();
  std::atomic<bool> lEntered{false};
  ccClient.OnFileReceived = [&, lReleased](TqorRDPStarterClient&, const QString&, QIODevice&, TqorEventState& s) {
    if (s != iesThreaded) return;
    lEntered = true;
    lReleased.wait();  // a save to a slow disk, or a FIFO
  };
  ASSERT_TRUE(ccClient.Connect(10)) << ccClient.LastError().toStdString();
  ASSERT_TRUE(PumpUntil([&] { return clStarted == 1; }));
  TqorProtocolServerEndpoint* e;
  {
    std::lock_guard l(ccLock);
    e = ccEndpoint;
  }
  ASSERT_NE(e, nullptr);
  TqorCommandPtr lPush = MakeDocumentChunkCommand({5, 0, QByteArray("hallo"), "SAVE=langsam.txt"});
  lPush->SetTimeout(60);
  auto lAnswered = std::async(std::launch::async, [e, lPush] { return e->Send(lPush); });
  ASSERT_TRUE(PumpUntil([&] { return lEntered.load(); }, seconds(30)));

  EXPECT_EQ(EchoThrough(ccClient.TunnelSourcePort(), "ping"), "ping") << "the tunnel waited for the handler";

  lRelease.set_value();
  EXPECT_TRUE(OffGui([&] { return lAnswered.get(); }));
}

// Under AddressSanitizer a task that ran after its waiter gave up would touch
// the freed channel.
TEST_F(LoginFixture, WorkGivenUpOnASlowIOThreadNeverRuns) {
  ASSERT_TRUE(ccClient.Connect(10)) << ccClient.LastError().toStdString();
  TqorSSHClient& lSsh = TqorTransportOf::Of(ccClient);

  std::promise<void> lRelease;
  std::shared_future<void> lReleased = lRelease.get_future().share();
  std::atomic<bool> lBlocked{false};
  TqorSSHChannel lSide(lSsh);
  lSide.Direct = true;
  lSide.DestHost = QStringLiteral("127.0.0.1");
  lSide.DestPort = ccEcho.Port();
  lSide.OnAsyncReceive = [&lBlocked, lReleased] {
    lBlocked = true;
    lReleased.wait();  // the I/O thread is held here: slow on purpose
  };
  lSide.Connect();
  ASSERT_EQ(lSide.WriteBuffer(reinterpret_cast<const std::uint8_t*>("x"), 1), 1);
  ASSERT_TRUE(PumpUntil([&] { return lBlocked.load(); }, seconds(30)));

  lSsh.SetLoopTimeoutMs(50);
  auto lLate = std::make_unique<TqorSSHChannel>(lSsh);
  EXPECT_THROW(lLate->Connect(), EqorSSHError);
  lLate.reset();
  lRelease.set_value();

  lSsh.SetLoopTimeoutMs(20000);
  TqorSSHChannel lAfter(lSsh);
  EXPECT_NO_THROW(lAfter.Connect()) << "the loop goes on";
  EXPECT_GT(lAfter.BoundPort(), 0);
  EXPECT_EQ(lSide.InCount(), 1);
}
