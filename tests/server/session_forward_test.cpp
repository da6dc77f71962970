// Port forwards through the session server: direct-tcpip channels to a TCP
// destination (the client's tunnels) and tcpip-forward listeners that open
// channels back to the client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>

#include "qorTestPorts.h"
#include "session_test_support.h"

namespace {

void EchoTest(std::size_t plBytes, std::chrono::seconds plLimit) {
  TqorTestTcpServer lEcho(&EchoHandler);
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  TqorSshChannel lChannel = lClient.LoggedIn().OpenForward("127.0.0.1", lEcho.Port());
  ASSERT_TRUE(lChannel);
  const std::string lData = RandomBytes(plBytes, 42);
  const std::string lBack = PumpThrough(lChannel.get(), lData, lData.size(), plLimit);
  ASSERT_EQ(lBack.size(), lData.size());
  EXPECT_EQ(Checksum(lBack), Checksum(lData));
  EXPECT_TRUE(lBack == lData);
  // The echo ends after our EOF; the server passes that end on as a channel end.
  TqorTestProtocolPeer lWatcher(lChannel.get());
  EXPECT_TRUE(lWatcher.WaitEnded(5s));
  EXPECT_TRUE(lServer.WaitForEvent("forward-closed", 5s));
}

}  // namespace

TEST(SessionForward, EchoCarriesMegabytesBothWays) { EchoTest(6 * 1024 * 1024 + 123, std::chrono::seconds(120)); }

// The client's tunnels carry whole remote desktop sessions.
// Run with --gtest_also_run_disabled_tests.
TEST(SessionForward, DISABLED_HundredMegabytesArriveIntact) { EchoTest(100 * 1024 * 1024, std::chrono::seconds(600)); }

TEST(SessionForward, SeveralForwardsAtOnceKeepTheirBytesApart) {
  TqorTestTcpServer lEcho(&EchoHandler);
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  lClient.LoggedIn();
  std::vector<TqorSshChannel> lChannels;
  std::vector<std::string> lData;
  for (unsigned i = 0; i < 4; ++i) {
    lChannels.push_back(lClient.OpenForward("127.0.0.1", lEcho.Port()));
    ASSERT_TRUE(lChannels.back());
    lData.push_back(RandomBytes(200 * 1024 + i, 100 + i));
  }
  // Interleaved, so that the server has all four open together.
  for (unsigned i = 0; i < 4; ++i) {
    const std::string lBack = PumpThrough(lChannels[i].get(), lData[i], lData[i].size(), std::chrono::seconds(30));
    EXPECT_TRUE(lBack == lData[i]) << i;
  }
  EXPECT_EQ(lEcho.Accepted(), 4);
}

TEST(SessionForward, UnreachableDestinationIsRefused) {
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  lClient.LoggedIn();
  const TqorRefusingPort lClosed;
  EXPECT_FALSE(lClient.OpenForward("127.0.0.1", lClosed.Port()));
  EXPECT_FALSE(lClient.OpenForward("no-such-host.invalid", 80));
  EXPECT_TRUE(lServer.WaitForEvent("forward-refused", 1s));
  // The connection is fine afterwards.
  TqorSshChannel lChannel = lClient.OpenProtocolChannel();
  EXPECT_TRUE(lChannel);
}

// A destination that does not read must hold the client back instead of
// making the server buffer: while it sleeps, the client can only place what
// fits into the channel window and the socket buffers on the way.
TEST(SessionForward, SlowDestinationHoldsTheClientBack) {
  std::atomic<bool> lRelease{false};
  std::atomic<std::uint64_t> lSinkBytes{0};
  std::atomic<std::uint64_t> lSinkSum{14695981039346656037ull};
  TqorTestTcpServer lSink([&](int plFd) {
    while (!lRelease.load()) std::this_thread::sleep_for(10ms);
    std::array<char, 64 * 1024> laBuffer;
    std::uint64_t lHash = 14695981039346656037ull;
    std::uint64_t lCount = 0;
    while (true) {
      const ssize_t lRead = ::recv(plFd, laBuffer.data(), laBuffer.size(), 0);
      if (lRead <= 0) break;
      for (ssize_t i = 0; i < lRead; ++i) {
        lHash ^= static_cast<unsigned char>(laBuffer[static_cast<std::size_t>(i)]);
        lHash *= 1099511628211ull;
      }
      lCount += static_cast<std::uint64_t>(lRead);
    }
    lSinkSum.store(lHash);
    lSinkBytes.store(lCount);
  });
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  TqorSshChannel lChannel = lClient.LoggedIn().OpenForward("127.0.0.1", lSink.Port());
  ASSERT_TRUE(lChannel);

  const std::string lData = RandomBytes(48 * 1024 * 1024, 9);
  std::size_t lSent = 0;
  const auto lPushFor = [&](std::chrono::milliseconds plTime) {
    const auto lUntil = std::chrono::steady_clock::now() + plTime;
    while (lSent < lData.size() && std::chrono::steady_clock::now() < lUntil) {
      const std::uint32_t lWindow = ssh_channel_window_size(lChannel.get());
      if (lWindow == 0) {
        ssh_channel_poll_timeout(lChannel.get(), 10, 0);  // takes window adjustments in
        continue;
      }
      const int lWritten = ssh_channel_write(
          lChannel.get(), lData.data() + lSent,
          static_cast<std::uint32_t>(std::min<std::size_t>({lWindow, 64 * 1024, lData.size() - lSent})));
      ASSERT_GE(lWritten, 0);
      lSent += static_cast<std::size_t>(lWritten);
    }
  };
  lPushFor(1500ms);
  // Kernel socket buffers on loopback grow to a few MB each; the server
  // itself holds one read and the channel window.
  EXPECT_LT(lSent, 24u * 1024 * 1024) << "the client was not held back";
  EXPECT_GT(lSent, 0u);

  lRelease.store(true);
  lPushFor(std::chrono::milliseconds(120000));
  ASSERT_EQ(lSent, lData.size());
  ssh_channel_send_eof(lChannel.get());
  ASSERT_TRUE(Eventually([&] { return lSinkBytes.load() == lData.size(); }, 60s)) << lSinkBytes.load();
  EXPECT_EQ(lSinkSum.load(), Checksum(lData));
}

TEST(SessionForward, RemoteForwardCarriesBytesAndCanBeCancelled) {
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  lClient.LoggedIn();
  int lBound = 0;
  ASSERT_EQ(ssh_channel_listen_forward(lClient.Session(), "127.0.0.1", 0, &lBound), SSH_OK);
  ASSERT_GT(lBound, 0);

  // A local program connects to the listener; the channel comes to the client.
  std::thread lProgram;
  std::string lProgramGot;
  lProgram = std::thread([&] {
    TqorFd lSocket = ConnectLoopback(lBound);
    if (!lSocket) return;
    const timeval lLimit{10, 0};  // a test that fails must not hang
    ::setsockopt(lSocket.Get(), SOL_SOCKET, SO_RCVTIMEO, &lLimit, sizeof lLimit);
    const std::string lHello = "hello through the remote forward";
    ::send(lSocket.Get(), lHello.data(), lHello.size(), MSG_NOSIGNAL);
    ::shutdown(lSocket.Get(), SHUT_WR);
    std::array<char, 256> laBuffer;
    ssize_t lRead;
    while ((lRead = ::recv(lSocket.Get(), laBuffer.data(), laBuffer.size(), 0)) > 0) {
      lProgramGot.append(laBuffer.data(), static_cast<std::size_t>(lRead));
    }
  });
  int lDestination = 0;
  char* lOriginator = nullptr;
  int lOriginatorPort = 0;
  TqorSshChannel lChannel(
      ssh_channel_open_forward_port(lClient.Session(), 10000, &lDestination, &lOriginator, &lOriginatorPort));
  const TqorSshText lOrigin(lOriginator);
  ASSERT_TRUE(lChannel);
  EXPECT_EQ(lDestination, lBound);
  EXPECT_STREQ(lOrigin.get(), "127.0.0.1");
  EXPECT_GT(lOriginatorPort, 0);
  const std::string lAnswer = "and back again";
  const std::string lGot = PumpThrough(lChannel.get(), lAnswer, 32, std::chrono::seconds(10));
  EXPECT_EQ(lGot, "hello through the remote forward");
  lProgram.join();
  EXPECT_EQ(lProgramGot, lAnswer);

  ASSERT_EQ(ssh_channel_cancel_forward(lClient.Session(), "127.0.0.1", lBound), SSH_OK);
  EXPECT_TRUE(Eventually([&] { return !ConnectLoopback(lBound); }, 3s));
}

TEST(SessionForward, RemoteForwardOnATakenPortIsRefused) {
  TqorTestTcpServer lTaken(&EchoHandler);
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  lClient.LoggedIn();
  int lBound = 0;
  EXPECT_NE(ssh_channel_listen_forward(lClient.Session(), "127.0.0.1", lTaken.Port(), &lBound), SSH_OK);
  EXPECT_TRUE(lClient.OpenProtocolChannel());
}

// Listeners belong to their connection and go with it.
TEST(SessionForward, RemoteForwardListenerClosesWithItsConnection) {
  TqorTestServer lServer;
  int lBound = 0;
  {
    TqorTestSshClient lClient(lServer.Port());
    lClient.LoggedIn();
    ASSERT_EQ(ssh_channel_listen_forward(lClient.Session(), "localhost", 0, &lBound), SSH_OK);
    EXPECT_TRUE(ConnectLoopback(lBound));
  }
  EXPECT_TRUE(lServer.WaitForConnections(0, 5s));
  EXPECT_FALSE(ConnectLoopback(lBound));
}
