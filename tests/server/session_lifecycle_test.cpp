// Starting, stopping and restarting the session server, its time limits, its
// host key and its log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "qorProtocolParams.h"
#include "session_test_support.h"

namespace {


// True when the server closes the socket within plWait (whatever it sent before).
bool ClosedByServer(int plFd, std::chrono::milliseconds plWait) {
  // A 100 ms receive timeout makes each recv return with EAGAIN or EWOULDBLOCK instead of
  // blocking. The loop can then check the deadline between reads. Anything the server sent is read
  // and thrown away.
  timeval lTimeout{0, 100 * 1000};
  ::setsockopt(plFd, SOL_SOCKET, SO_RCVTIMEO, &lTimeout, sizeof lTimeout);
  const auto lDeadline = std::chrono::steady_clock::now() + plWait;
  std::array<char, 4096> laBuffer;
  while (std::chrono::steady_clock::now() < lDeadline) {
    const ssize_t lRead = ::recv(plFd, laBuffer.data(), laBuffer.size(), 0);
    // recv returns 0 only when the server has closed its end in an orderly way.
    if (lRead == 0) return true;
    // Any error other than a timeout or an interrupt, such as a reset, also counts as closed by
    // the server. Timeouts and EINTR just go round the loop again until the deadline.
    if (lRead < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  // The deadline passed and the socket was still open.
  return false;
}

// Opens a fresh client connection and returns the fingerprint of the host key the server presented
// in the handshake. It returns an empty string when libssh cannot hand over that key.
std::string ServerKeyFingerprint(int plPort) {
  TqorTestSshClient lClient(plPort);
  ssh_key lRaw = nullptr;
  if (ssh_get_server_publickey(lClient.Session(), &lRaw) != SSH_OK) return std::string();
  const TqorSshKey lKey(lRaw);
  return SshKeyFingerprint(lKey.get());
}

}  // namespace

// Stop must return within 2 s even with three kinds of connection open: a logged-in client holding
// a protocol channel and a forward to the echo server, a raw socket that never sent a banner, and
// a client that has not logged in.
TEST(SessionLifecycle, StopWhileClientsAreConnectedIsPrompt) {
  TqorTestTcpServer lEcho(&EchoHandler);
  auto lServer = std::make_unique<TqorTestServer>();
  TqorTestSshClient lClient(lServer->Port());
  lClient.LoggedIn();
  TqorSshChannel lProtocol = lClient.OpenProtocolChannel();
  TqorSshChannel lForward = lClient.OpenForward("127.0.0.1", lEcho.Port());
  ASSERT_TRUE(lProtocol && lForward);
  // One more that never gets past the banner, one mid-login.
  TqorFd lSilent = ConnectLoopback(lServer->Port());
  TqorTestSshClient lNotLoggedIn(lServer->Port());
  // The 3 counts the logged-in client, the silent socket and the client that has not logged in.
  // Waiting makes sure the server has accepted all of them before Stop runs.
  ASSERT_TRUE(lServer->WaitForConnections(3, 5s));

  const auto lStart = std::chrono::steady_clock::now();
  (*lServer)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - lStart, 2s);
  EXPECT_EQ((*lServer)->ConnectionCount(), 0);
  EXPECT_FALSE((*lServer)->Running());
  // A stopped server reports port 0 rather than the port it had.
  EXPECT_EQ((*lServer)->Port(), 0);
  // The server must have closed the raw socket from its side.
  EXPECT_TRUE(ClosedByServer(lSilent.Get(), 2s));
  TqorTestProtocolPeer lPeer(lProtocol.get());
  // The protocol channel must also be ended by the server, not by the client.
  EXPECT_TRUE(lPeer.WaitEnded(2s));
  (*lServer)->Stop();  // idempotent
}

// The client's reconnection tests kill and restart the server on one port;
// the closed connections of the first server must not keep the port.
TEST(SessionLifecycle, RestartBindsTheSamePortAtOnce) {
  int lPort = 0;
  {
    // The inner scope destroys the first server and its client before the port is bound again.
    TqorTestServer lFirst;
    lPort = lFirst.Port();
    TqorTestSshClient lClient(lPort);
    TqorSshChannel lChannel = lClient.LoggedIn().OpenProtocolChannel();
    ASSERT_TRUE(lChannel);
    // The server closes first, so its side of the connection is the one in
    // TIME_WAIT.
    lFirst->Stop();
  }
  // Two rounds check that the port can be rebound repeatedly, each server being destroyed before
  // the next one starts.
  for (int lRound = 0; lRound < 2; ++lRound) {
    TqorSessionServerOptions lOptions;
    // Asks for the exact earlier port instead of letting the server pick one.
    lOptions.clPort = lPort;
    TqorTestServer lAgain(lOptions);
    EXPECT_EQ(lAgain.Port(), lPort);
    TqorTestSshClient lClient(lPort);
    EXPECT_TRUE(lClient.LoggedIn().OpenProtocolChannel());
  }
}

TEST(SessionLifecycle, SecondServerOnATakenPortFailsWithAClearMessage) {
  TqorTestServer lFirst;
  TqorSessionServerOptions lOptions;
  lOptions.clPort = lFirst.Port();
  TqorSessionServer lSecond(lOptions);
  try {
    lSecond.Start();
    FAIL() << "a second server bound a taken port";
  } catch (const EqorSessionServerError& lError) {
    EXPECT_NE(std::string(lError.what()).find("127.0.0.1:" + std::to_string(lFirst.Port())), std::string::npos)
        << lError.what();
  }
  EXPECT_FALSE(lSecond.Running());
  // Stop is also called on a server whose Start failed.
  lSecond.Stop();
}

// Each case changes one option to a bad value. Start must throw, and the message must contain the
// file name or value at fault.
TEST(SessionLifecycle, StartFailuresNameTheCause) {
  QTemporaryDir lDir;
  ASSERT_TRUE(lDir.isValid());
  const QString lNotAKey = lDir.filePath(QStringLiteral("not-a-key"));
  {
    QFile lFile(lNotAKey);
    ASSERT_TRUE(lFile.open(QIODevice::WriteOnly));
    lFile.write("this is no key\n");
  }
  struct TqorCase {
    const char* ctName;
    TqorSessionServerOptions ccOptions;
    std::string ctExpected;
  };
  // Each push_back starts from default options, and the next line sets the single bad field
  // through back().
  std::vector<TqorCase> lCases;
  lCases.push_back({"missing key file", {}, "missing.key"});
  lCases.back().ccOptions.ctHostKeyFile = lDir.filePath(QStringLiteral("missing.key"));
  lCases.push_back({"file that is no key", {}, "not-a-key"});
  lCases.back().ccOptions.ctHostKeyFile = lNotAKey;
  // 999 is above 255, so this is not a valid IPv4 address.
  lCases.push_back({"address that is none", {}, "999.1.2.3"});
  lCases.back().ccOptions.ctListenAddress = QStringLiteral("999.1.2.3");
  lCases.push_back({"port out of range", {}, "70000"});
  // 70000 is above 65535, the highest TCP port.
  lCases.back().ccOptions.clPort = 70000;
  for (TqorCase& c : lCases) {
    TqorSessionServer lServer(c.ccOptions);
    try {
      lServer.Start();
      // ADD_FAILURE rather than FAIL, so the remaining cases still run.
      ADD_FAILURE() << c.ctName << ": started";
    } catch (const EqorSessionServerError& lError) {
      EXPECT_NE(std::string(lError.what()).find(c.ctExpected), std::string::npos) << c.ctName << ": " << lError.what();
    }
    EXPECT_FALSE(lServer.Running()) << c.ctName;
  }
}

// With only a state folder given, the first server creates a key file there and logs
// "host-key-created". Later servers reuse that file, whether it is found through the folder or
// named directly.
TEST(SessionLifecycle, HostKeyIsMadeOnceAndKept) {
  QTemporaryDir lDir;
  ASSERT_TRUE(lDir.isValid());
  TqorSessionServerOptions lOptions;
  lOptions.ctStateFolder = lDir.filePath(QStringLiteral("state/session"));
  std::string lFirstPrint;
  {
    TqorTestServer lServer(lOptions);
    lFirstPrint = ServerKeyFingerprint(lServer.Port());
    // The key the client saw must match what the server reports.
    EXPECT_EQ(lFirstPrint, lServer->HostKeyFingerprint());
    // A wait of 0 ms means the event must already be in the log.
    EXPECT_TRUE(lServer.WaitForEvent("host-key-created", 0ms));
  }
  const std::string lFile = lDir.filePath(QStringLiteral("state/session/ssh_host_ed25519_key")).toStdString();
  struct stat lInfo {};
  ASSERT_EQ(::stat(lFile.c_str(), &lInfo), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(lInfo.st_mode & 0777, 0600u);
  {
    TqorTestServer lServer(lOptions);
    EXPECT_EQ(ServerKeyFingerprint(lServer.Port()), lFirstPrint);
    // The second start must not create a new key.
    EXPECT_FALSE(lServer.WaitForEvent("host-key-created", 0ms));
  }
  // The same file named directly.
  TqorSessionServerOptions lByFile;
  lByFile.ctHostKeyFile = QString::fromStdString(lFile);
  TqorTestServer lServer(lByFile);
  EXPECT_EQ(ServerKeyFingerprint(lServer.Port()), lFirstPrint);
}

// With a 1 s limit, even a connection with an open protocol channel is ended by the server. Both
// the channel end and a connection count of 0 must arrive within 4 s of the start.
TEST(SessionLifecycle, DropAfterSecondsEndsEveryConnection) {
  TqorSessionServerOptions lOptions;
  lOptions.clDropAfterSeconds = 1;
  TqorTestServer lServer(lOptions);
  TqorTestSshClient lClient(lServer.Port());
  TqorSshChannel lChannel = lClient.LoggedIn().OpenProtocolChannel();
  ASSERT_TRUE(lChannel);
  const auto lStart = std::chrono::steady_clock::now();
  TqorTestProtocolPeer lPeer(lChannel.get());
  EXPECT_TRUE(lPeer.WaitEnded(5s));
  EXPECT_TRUE(lServer.WaitForConnections(0, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - lStart, 4s);
  // The server itself goes on: the next client gets in (and is dropped too).
  TqorTestSshClient lNext(lServer.Port());
  // Dropping connections does not stop the listener.
  EXPECT_TRUE(lNext.LoggedIn().OpenProtocolChannel());
}

// With a 1 s idle timeout, a raw socket must be closed within 5 s in each case: when it sends
// nothing, non-SSH text, garbage after a banner, or a bad packet header.
TEST(SessionLifecycle, SilentIdleOrGarbagePeersAreDropped) {
  TqorSessionServerOptions lOptions;
  lOptions.clIdleTimeoutSeconds = 1;
  TqorTestServer lServer(lOptions);
  struct TqorCase {
    const char* ctName;
    std::string ctSend;
  };
  const TqorCase laCases[] = {
      {"says nothing", ""},
      {"no SSH banner", "GET / HTTP/1.0\r\n\r\n"},
      {"banner then garbage", "SSH-2.0-Test\r\n" + std::string(4096, '\xFF')},
      {"banner then an absurd packet length",
       std::string("SSH-2.0-Test\r\n\x7F\xFF\xFF\xFF", 18) + std::string(64, 'A')},
  };
  for (const TqorCase& c : laCases) {
    TqorFd lSocket = ConnectLoopback(lServer.Port());
    ASSERT_TRUE(lSocket) << c.ctName;
    // MSG_NOSIGNAL keeps a server that has already closed from raising SIGPIPE, which would kill
    // the test process.
    if (!c.ctSend.empty()) ::send(lSocket.Get(), c.ctSend.data(), c.ctSend.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(ClosedByServer(lSocket.Get(), 5s)) << c.ctName;
  }
  // Logged in, but nothing opened: dropped after the idle time as well.
  TqorTestSshClient lIdle(lServer.Port());
  lIdle.LoggedIn();
  // A login without any channel still counts as idle.
  EXPECT_TRUE(lServer.WaitForConnections(0, 5s));
  // A client with a channel open stays.
  TqorTestSshClient lBusy(lServer.Port());
  TqorSshChannel lChannel = lBusy.LoggedIn().OpenProtocolChannel();
  ASSERT_TRUE(lChannel);
  // 2.5 s is well past the 1 s idle timeout.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(lServer->ConnectionCount(), 1);
  TqorTestProtocolPeer lPeer(lChannel.get());
  // A challenge round trip proves the kept connection still works after the wait.
  auto lCommand = ChallengeCommand(CodeOf(QStringLiteral("still"), ChallengeKeyPair()), 1);
  lPeer.Send(*lCommand);
  EXPECT_TRUE(lPeer.Receive(5s));
}

// With a limit of 2, a third raw connection is closed at once and logged as "refused". The two
// existing clients remain usable.
TEST(SessionLifecycle, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  TqorSessionServerOptions lOptions;
  lOptions.clMaxConnections = 2;
  TqorTestServer lServer(lOptions);
  TqorTestSshClient lFirst(lServer.Port());
  TqorTestSshClient lSecond(lServer.Port());
  ASSERT_TRUE(lServer.WaitForConnections(2, 5s));
  TqorFd lThird = ConnectLoopback(lServer.Port());
  EXPECT_TRUE(ClosedByServer(lThird.Get(), 2s));
  EXPECT_TRUE(lServer.WaitForEvent("refused", 1s));
  EXPECT_TRUE(lFirst.LoggedIn().OpenProtocolChannel());
}

// Eight threads each run their own client and send a challenge coded from "client0" to "client7",
// with command number i + 1. A thread counts as passed only when the first string parameter of the
// answer equals its own plain text.
TEST(SessionLifecycle, ManyClientsAtOnce) {
  TqorTestServer lServer;
  std::vector<std::thread> lClients;
  std::atomic<int> lPassed{0};
  for (int i = 0; i < 8; ++i) {
    lClients.emplace_back([&, i] {
      try {
        TqorTestSshClient lClient(lServer.Port());
        TqorSshChannel lChannel = lClient.LoggedIn().OpenProtocolChannel();
        TqorTestProtocolPeer lPeer(lChannel.get());
        const std::string lPlain = "client" + std::to_string(i);
        auto lCommand = ChallengeCommand(CodeOf(QString::fromStdString(lPlain), ChallengeKeyPair()), i + 1);
        lPeer.Send(*lCommand);
        const auto lAnswer = lPeer.Receive(10s);
        if (lAnswer && lAnswer->ParamAs<TqorProtocolStringParam>(0) != nullptr &&
            lAnswer->ParamAs<TqorProtocolStringParam>(0)->Value() == lPlain) {
          lPassed.fetch_add(1);
        }
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& lClient : lClients) lClient.join();
  EXPECT_EQ(lPassed.load(), 8);
}

// Runs one refused login, one accepted login and a challenge round trip, then stops the server.
// Every log line must be a single JSON object with exactly the string fields event, peer and
// detail.
TEST(SessionLifecycle, LogLinesAreJsonObjects) {
  auto lServer = std::make_unique<TqorTestServer>();
  {
    TqorTestSshClient lClient(lServer->Port());
    lClient.Login(AccountCode(), "wrong");
    TqorSshChannel lChannel = lClient.LoggedIn().OpenProtocolChannel();
    TqorTestProtocolPeer lPeer(lChannel.get());
    auto lCommand = ChallengeCommand(CodeOf(QStringLiteral("x"), ChallengeKeyPair()), 1);
    lPeer.Send(*lCommand);
    lPeer.Receive(5s);
  }
  (*lServer)->Stop();
  std::set<std::string> lEvents;
  for (const std::string& lLine : lServer->LogLines()) {
    EXPECT_EQ(lLine.find('\n'), std::string::npos);
    // With exceptions turned off, bad input parses to a discarded value, which the is_object check
    // below rejects.
    const nlohmann::json lObject = nlohmann::json::parse(lLine, nullptr, false);
    ASSERT_TRUE(lObject.is_object()) << lLine;
    ASSERT_EQ(lObject.size(), 3u) << lLine;
    ASSERT_TRUE(lObject["event"].is_string() && lObject["peer"].is_string() && lObject["detail"].is_string()) << lLine;
    lEvents.insert(lObject["event"].get<std::string>());
  }
  for (const char* lExpected : {"listening", "accepted", "login-refused", "login-accepted", "protocol-channel-open",
                                "challenge-answered", "protocol-channel-closed", "closed", "stopped"}) {
    // lEvents is a set, so a count of 1 proves only that the event appeared, not how many times.
    EXPECT_EQ(lEvents.count(lExpected), 1u) << lExpected;
  }
}
