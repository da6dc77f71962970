/*
 * Runs real clients against a session server on loopback. The tests cover passing or failing the
 * server challenge, losing the server and connecting again once it is back, tunnels carrying data,
 * the search for a free port, reachability probes and the fixed credentials. The ClientChain
 * fixture starts a server with a chosen challenge mode in a temporary state folder and aims a
 * client at its port. Tests that need no session server use a client alone. Handlers keep what
 * they record behind a mutex or in atomics, and the tests wait for it with PumpUntil.
 */
#include "qorBaseTunnelServerClient.h"
#include "qorSessionServer.h"
#include "qorTestPump.h"
#include "qorTestTcp.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

using namespace std::chrono;

namespace {


class ClientChain : public ::testing::Test {
 protected:
  // With port 0 the server's port is read back through Port(). Passing a port brings a server up
  // where an earlier one was, as the reconnect test does.
  void StartServer(TqorSessionServerOptions::TqorChallengeMode peMode = TqorSessionServerOptions::cmCorrect,
                   int plPort = 0) {
    TqorSessionServerOptions lOptions;
    lOptions.ctStateFolder = ccState.path();
    lOptions.clPort = plPort;
    lOptions.ceChallenge = peMode;
    lOptions.ctVersion = QStringLiteral("2.5");
    ccServer = std::make_unique<TqorSessionServer>(lOptions);
    ccServer->Start();
  }
  void Aim(TqorBaseSSHClient& pcClient) {
    pcClient.SetHost(QStringLiteral("127.0.0.1"));
    pcClient.SetPort(ccServer->Port());
  }

  QTemporaryDir ccState;
  // Declared after ccState, so the server is destroyed before its state folder is removed.
  std::unique_ptr<TqorSessionServer> ccServer;
};

}  // namespace

TEST_F(ClientChain, ConnectPassesTheChallengeAndReportsBothCalls) {
  StartServer();
  TqorBaseNXClient lClient;
  Aim(lClient);
  std::mutex lLock;
  std::vector<int> lStates;
  lClient.OnConnect = [&](TqorBaseProtocolClient&, TqorEventState& s) {
    std::lock_guard l(lLock);
    lStates.push_back(s);
  };
  const auto lStart = steady_clock::now();
  ASSERT_TRUE(lClient.Connect(10)) << lClient.LastError().toStdString();
  const auto lTook = duration_cast<milliseconds>(steady_clock::now() - lStart);
  // Recorded as a test property, so the time from connect to authenticated shows in the test
  // report; nothing checks it.
  RecordProperty("connect_to_authenticated_ms", static_cast<int>(lTook.count()));
  EXPECT_TRUE(lClient.Authenticated());
  EXPECT_EQ(lClient.ServerVersion(), QStringLiteral("2.5"));
  EXPECT_EQ(lClient.ClientVersion(), QStringLiteral("1.0"));
  // OnConnect runs twice, first with iesAquireSync and then with iesSynced. The second call may
  // come after Connect has returned, so the test pumps events until both are recorded.
  PumpUntil([&] { std::lock_guard l(lLock); return lStates.size() == 2; }, seconds(2));
  std::lock_guard l(lLock);
  EXPECT_EQ(lStates, (std::vector<int>{iesAquireSync, iesSynced}));
}

TEST_F(ClientChain, ServersThatFailTheChallengeAreRefusedWithoutHanging) {
  struct Case {
    TqorSessionServerOptions::TqorChallengeMode mode;
    bool passes;
    const char* version;
  };
  // cmWrong fails although the server's version is already known. cmOneParam passes, but the
  // version stays at 1.0. cmSilent fails with no version read.
  const Case lCases[] = {
      {TqorSessionServerOptions::cmWrong, false, "2.5"},  // the version is taken before the text is compared
      {TqorSessionServerOptions::cmOneParam, true, "1.0"},
      {TqorSessionServerOptions::cmSilent, false, "1.0"},
  };
  for (const Case& c : lCases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    StartServer(c.mode);
    TqorBaseNXClient lClient;
    Aim(lClient);
    std::atomic<int> lSecondCalls{0};
    lClient.OnConnect = [&](TqorBaseProtocolClient&, TqorEventState& s) {
      if (s == iesSynced) ++lSecondCalls;
    };
    const auto lStart = steady_clock::now();
    EXPECT_EQ(lClient.Connect(10), c.passes);
    // A failing or silent server must not hold Connect(10) for 20 seconds or more.
    EXPECT_LT(steady_clock::now() - lStart, seconds(20));
    EXPECT_EQ(lClient.Authenticated(), c.passes);
    EXPECT_EQ(lClient.ServerVersion(), QString::fromLatin1(c.version));
    if (!c.passes) {
      EXPECT_EQ(lClient.LastError(), QStringLiteral("Server challenge failed, disconnecting"));
      EXPECT_EQ(lSecondCalls, 0);
      EXPECT_FALSE(lClient.Active());
    }
    lClient.Disconnect();
    // Each case ends with the server destroyed, so the next StartServer starts a fresh one.
    ccServer.reset();
  }
}

TEST_F(ClientChain, LostServerIsProbedAndReconnectedWhenItIsBack) {
  StartServer();
  const int lPort = ccServer->Port();
  TqorBaseNXClient lClient;
  Aim(lClient);
  // A one-second reconnect interval and a 500 ms probe timeout let the loss and the return happen
  // within the waits below.
  lClient.Protocol().SetReconnectInterval(1);
  lClient.SetProbeTimeoutMs(500);
  std::atomic<int> lDisconnects{0};
  std::atomic<int> lAvailableChanges{0};
  lClient.OnDisconnect = [&](TqorBaseProtocolClient&, TqorEventState&) { ++lDisconnects; };
  lClient.OnServerAvailableChanged = [&](TqorBaseSSHClient&) { ++lAvailableChanges; };
  lClient.SetDebugProtocol(getenv("DELVANO_TEST_TRACE") != nullptr);
  lClient.OnDebug = [](TqorBaseProtocolClient&, const QString& m, TqorEventState&) {
    if (getenv("DELVANO_TEST_TRACE") != nullptr) fprintf(stderr, "%s\n", m.toUtf8().constData());
  };
  ASSERT_TRUE(lClient.Connect(10));

  ccServer.reset();  // the server goes away
  ASSERT_TRUE(PumpUntil([&] { return lDisconnects > 0; }, seconds(10)));
  EXPECT_FALSE(lClient.ServerAvailable());
  EXPECT_FALSE(lClient.Active());
  // Pumps 1.5 s with nothing to wait for, so reconnect attempts run while no server listens. The
  // client must stay inactive through all of them.
  PumpUntil([] { return false; }, milliseconds(1500));
  EXPECT_FALSE(lClient.Active());

  // Reuses the old port, so the client reconnects by itself without being aimed again.
  StartServer(TqorSessionServerOptions::cmCorrect, lPort);
  ASSERT_TRUE(PumpUntil([&] { return lClient.Active() && lClient.Authenticated(); }, seconds(15)));
  EXPECT_TRUE(lClient.ServerAvailable());
  EXPECT_GE(lAvailableChanges, 1);
  lClient.Disconnect();
}

TEST_F(ClientChain, LocalTunnelCarriesBytesBothWaysAndClosesWithTheConnection) {
  StartServer();
  TqorTestTcpServer lEcho(&EchoHandler);
  TqorTunnelClient lClient;
  Aim(lClient);
  ASSERT_TRUE(lClient.Connect(10)) << lClient.LastError().toStdString();
  // FindFreePort gives a port in the range, or -1 when none is free, which the next assertion
  // catches.
  const int lLocal = TqorTunnelClient::FindFreePort(20000, 60000);
  ASSERT_GT(lLocal, 0);
  lClient.OpenTunnel(lLocal, lEcho.Port(), tmNone, QStringLiteral("127.0.0.1"));
  EXPECT_EQ(lClient.TunnelCount(), 1);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitized builds move 8 MiB instead of 100 MiB, and both must arrive within the 120 s deadline
  // below.
  constexpr std::size_t clTotal = 8u << 20;
#else
  constexpr std::size_t clTotal = 100u << 20;
#endif
  TqorFd lSocket = ConnectTcp("127.0.0.1", lLocal, 2000);
  ASSERT_TRUE(lSocket.Valid());
  // Writer and reader both seed mt19937 with 7, so the reader regenerates each byte the writer
  // sent and compares it without storing it. Writing from its own thread lets the echo flow back
  // while sending goes on.
  std::thread lWriter([&] {
    std::mt19937 lGen(7);
    std::vector<char> lChunk(64 * 1024);
    for (std::size_t lSent = 0; lSent < clTotal; lSent += lChunk.size()) {
      for (auto& b : lChunk) b = static_cast<char>(lGen());
      std::size_t lPos = 0;
      while (lPos < lChunk.size()) {
        // With MSG_NOSIGNAL a closed peer gives an error instead of SIGPIPE. Any error other than
        // EAGAIN ends the writer, and EAGAIN waits 200 µs and tries again.
        const ssize_t w = ::send(lSocket.Get(), lChunk.data() + lPos, lChunk.size() - lPos, MSG_NOSIGNAL);
        if (w > 0) lPos += static_cast<std::size_t>(w);
        else if (errno != EAGAIN) return;
        else std::this_thread::sleep_for(microseconds(200));
      }
    }
  });
  std::mt19937 lCheck(7);
  std::vector<char> lBuf(256 * 1024);
  std::size_t lReceived = 0;
  bool lIntact = true;
  const auto lDeadline = steady_clock::now() + seconds(120);
  while (lReceived < clTotal && steady_clock::now() < lDeadline) {
    pollfd lPoll{lSocket.Get(), POLLIN, 0};
    // The 100 ms poll lets the deadline be checked even while nothing arrives.
    if (::poll(&lPoll, 1, 100) <= 0) continue;
    const ssize_t r = ::recv(lSocket.Get(), lBuf.data(), lBuf.size(), 0);
    if (r <= 0) break;
    // After the first mismatch lIntact stays false and comparing stops, but lReceived still
    // counts, so the length check below still means something.
    for (ssize_t i = 0; i < r && lIntact; ++i) lIntact = lBuf[i] == static_cast<char>(lCheck());
    lReceived += static_cast<std::size_t>(r);
  }
  lWriter.join();
  EXPECT_EQ(lReceived, clTotal);
  EXPECT_TRUE(lIntact);

  // Disconnecting ends the tunnel and its local listener, which the following checks confirm.
  lClient.Disconnect();
  EXPECT_EQ(lClient.TunnelCount(), 0);
  EXPECT_FALSE(ConnectTcp("127.0.0.1", lLocal, 200).Valid()) << "the listener went with the connection";
}

TEST(TunnelPorts, FindFreePortSkipsTakenPortsAndKeepsToTheRange) {
  // Two neighbouring ports that are free right now.
  int lBase = -1;
  std::vector<TqorFd> lTaken;
  // Steps by two from 42000 until both p and p+1 can be listened on. A throw for a taken port
  // moves on to the next pair, and the listener a already opened is closed as it goes out of
  // scope.
  for (int p = 42000; p < 43000 && lBase < 0; p += 2) {
    try {
      TqorFd a = ListenLoopback(p);
      TqorFd b = ListenLoopback(p + 1);
      lBase = p;
      lTaken.push_back(std::move(a));
      lTaken.push_back(std::move(b));
    } catch (const std::exception&) {
    }
  }
  ASSERT_GT(lBase, 0);
  // The range is half-open: lBase and lBase+1 are searched, lBase+2 is not.
  EXPECT_EQ(TqorTunnelClient::FindFreePort(lBase, lBase + 2), -1) << "both taken, the end is excluded";
  // Closing the second listener frees lBase+1, which the search finds after skipping the
  // still-held lBase.
  lTaken.pop_back();
  EXPECT_EQ(TqorTunnelClient::FindFreePort(lBase, lBase + 2), lBase + 1);
  // An empty range, start equal to end, gives -1.
  EXPECT_EQ(TqorTunnelClient::FindFreePort(5, 5), -1);
}

TEST(Probe, ReportsChangesOnlyAndAcceptsNamesAndIpv6) {
  TqorTestTcpServer lEcho(&EchoHandler);
  TqorBaseNXClient lClient;
  std::atomic<int> lChanges{0};
  lClient.OnServerAvailableChanged = [&](TqorBaseSSHClient&) { ++lChanges; };
  lClient.SetPort(lEcho.Port());
  // The address and the name reach the same echo server, so availability changes only once in
  // total.
  for (const char* lHost : {"127.0.0.1", "localhost"}) {
    lClient.SetHost(QString::fromLatin1(lHost));
    lClient.CheckConnect();
    ASSERT_TRUE(PumpUntil([&] { return lClient.ServerAvailable(); }, seconds(6))) << lHost;
  }
  // Waits 300 ms more, so a late second change would still be counted.
  PumpUntil([] { return false; }, milliseconds(300));
  EXPECT_EQ(lChanges, 1) << "the second probe found what the first did";

  // The .invalid top-level domain never resolves, so this probe makes the server unavailable, the
  // second change.
  lClient.SetHost(QStringLiteral("no-such-host.invalid"));
  lClient.CheckConnect();
  ASSERT_TRUE(PumpUntil([&] { return !lClient.ServerAvailable(); }, seconds(6)));
  EXPECT_EQ(lChanges, 2);
  EXPECT_FALSE(ProbeTcpPort("::1", 1, 500)) << "an IPv6 literal is tried, nothing listens on port 1";
}

TEST(Credentials, FixedAccountAndPerComponentPassword) {
  TqorBaseNXClient a, b;
  EXPECT_EQ(a.UserName(), QString::fromLatin1(TqorBaseNXClient::ctAccountName));
  // Each client draws its own password, 42 or 43 characters long, while the account name is the
  // fixed ctAccountName.
  EXPECT_NE(a.Password(), b.Password());
  EXPECT_GE(a.Password().size(), 42);
  EXPECT_LE(a.Password().size(), 43);
  EXPECT_TRUE(a.AutoReconnect());
  // Auto reconnect is on by default and shows in the protocol's loop mode: on means exactly
  // ilmReconnect, off an empty mode.
  EXPECT_EQ(a.Protocol().LoopMode(), TqorLoopModes{ilmReconnect});
  a.SetAutoReconnect(false);
  EXPECT_TRUE(a.Protocol().LoopMode().Empty());
}

TEST_F(ClientChain, DirectAndRemoteTunnelsReachTheirDestination) {
  StartServer();
  TqorTestTcpServer lEcho(&EchoHandler);
  TqorTunnelClient lClient;
  Aim(lClient);
  ASSERT_TRUE(lClient.Connect(10)) << lClient.LastError().toStdString();

  // tmDirect: the program itself reads and writes the channel.
  lClient.OpenTunnel(1, lEcho.Port(), tmDirect, QStringLiteral("127.0.0.1"));
  // A tmDirect tunnel has no local listener; the test finds its channel by the 1 passed to
  // OpenTunnel and reads and writes it itself.
  TqorSSHChannel* lDirect = lClient.TunnelChannel(1);
  ASSERT_NE(lDirect, nullptr);
  const std::string lText = "through the direct channel";
  ASSERT_EQ(lDirect->WriteBuffer(reinterpret_cast<const std::uint8_t*>(lText.data()), static_cast<int>(lText.size())),
            static_cast<int>(lText.size()));
  // The echo comes back later, so the test waits until the channel holds at least all bytes sent
  // before ReadNoWait reads them.
  ASSERT_TRUE(PumpUntil([&] { return lDirect->InCount() >= static_cast<int>(lText.size()); }, seconds(5)));
  std::string lBack(lText.size(), '\0');
  lDirect->ReadNoWait(reinterpret_cast<std::uint8_t*>(lBack.data()), static_cast<int>(lBack.size()));
  EXPECT_EQ(lBack, lText);

  // tmRemote: the server listens, its connections come back to the echo server.
  const int lRemote = TqorTunnelClient::FindFreePort(30000, 40000);
  // The port was searched on this machine, and the server on loopback listens on it for the
  // tmRemote tunnel.
  lClient.OpenTunnel(lRemote, lEcho.Port(), tmRemote, QStringLiteral("127.0.0.1"));
  TqorFd lSocket = ConnectTcp("127.0.0.1", lRemote, 2000);
  ASSERT_TRUE(lSocket.Valid());
  ASSERT_EQ(::send(lSocket.Get(), "ping", 4, MSG_NOSIGNAL), 4);
  char lReply[4] = {};
  std::size_t lGot = 0;
  const auto lDeadline = steady_clock::now() + seconds(5);
  // Reads until all four bytes are back or five seconds pass. recv may return fewer bytes than
  // asked, so the offset lGot advances.
  while (lGot < 4 && steady_clock::now() < lDeadline) {
    pollfd p{lSocket.Get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = ::recv(lSocket.Get(), lReply + lGot, 4 - lGot, 0);
    if (r <= 0) break;
    lGot += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(std::string(lReply, lGot), "ping");

  lClient.CloseTunnel(lRemote);
  // A second close for the same port must be harmless.
  lClient.CloseTunnel(lRemote);  // twice: nothing left to close
  EXPECT_EQ(lClient.TunnelChannel(lRemote), nullptr);
  EXPECT_EQ(lClient.TunnelCount(), 2) << "closed tunnels stay listed until the connection ends";
  lClient.Disconnect();
  EXPECT_EQ(lClient.TunnelCount(), 0);
}
