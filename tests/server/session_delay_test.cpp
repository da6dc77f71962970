// The banner delay of the session server: a login slowed down on purpose, so
// that a client's waiting can be watched. Set from the server's options, at
// run time, or through the session host's misbehaviour switches and the
// control interface.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <string>

#include "qorSessionControl.h"
#include "qorSessionHost.h"
#include "session_test_support.h"

namespace {

using TqorClock = std::chrono::steady_clock;

// The first line the server sends (its SSH identification), read until its
// line end or until the server closes; waits for it however long it takes,
// up to plLimit (a hang guard, not a measure).
std::string ReadBanner(int plFd, std::chrono::seconds plLimit) {
  const timeval lTimeout{static_cast<time_t>(plLimit.count()), 0};
  ::setsockopt(plFd, SOL_SOCKET, SO_RCVTIMEO, &lTimeout, sizeof lTimeout);
  std::string lLine;
  char lByte = 0;
  while (lLine.find('\n') == std::string::npos && ::recv(plFd, &lByte, 1, 0) == 1) lLine += lByte;
  return lLine;
}

// True when bytes (or the end) are waiting on plFd right now.
bool Readable(int plFd) {
  pollfd lWatch{plFd, POLLIN, 0};
  return ::poll(&lWatch, 1, 0) > 0;
}

// Connects and reads the banner; the time from before the connect.
std::chrono::milliseconds BannerTime(int plPort, std::string& ptBanner) {
  const auto lStart = TqorClock::now();
  TqorFd lSocket = ConnectLoopback(plPort);
  if (!lSocket) return std::chrono::milliseconds::zero();
  ptBanner = ReadBanner(lSocket.Get(), 60s);
  return std::chrono::duration_cast<std::chrono::milliseconds>(TqorClock::now() - lStart);
}

TqorServerConfig OneUser() {
  return ParseServerConfig(R"({"users": [{"mail": "anna@example.org", "password": "Geheim!",
                                          "server_host": "127.0.0.1", "server_port": 22}]})",
                           "/", "test");
}

}  // namespace

TEST(SessionBannerDelay, TheBannerComesNoEarlierThanTheDelay) {
  TqorSessionServerOptions lOptions;
  lOptions.clBannerDelaySeconds = 1;
  TqorTestServer lServer(lOptions);
  EXPECT_EQ(lServer->BannerDelay(), 1s);

  std::string lBanner;
  EXPECT_GE(BannerTime(lServer.Port(), lBanner), 1s);
  EXPECT_EQ(lBanner.rfind("SSH-2.0-", 0), 0u) << lBanner;
  EXPECT_TRUE(lServer.WaitForEvent("banner-delayed", 5s));

  // Switched off while running: the next connection logs in as always.
  lServer->SetBannerDelay(0ms);
  TqorTestSshClient lClient(lServer.Port());
  lClient.LoggedIn();
  EXPECT_TRUE(lClient.Connected());
}

TEST(SessionBannerDelay, AWaitingConnectionHoldsUpNeitherOthersNorStop) {
  auto lServer = std::make_unique<TqorTestServer>();
  (*lServer)->SetBannerDelay(std::chrono::hours(1));
  TqorFd lWaiting = ConnectLoopback(lServer->Port());
  ASSERT_TRUE(lWaiting);
  ASSERT_TRUE(lServer->WaitForEvent("banner-delayed", 5s));

  // The delay counts from each connection's accept: a later one without it
  // is served while the first still waits.
  (*lServer)->SetBannerDelay(0ms);
  TqorTestSshClient lOther(lServer->Port());
  lOther.LoggedIn();
  TqorSshChannel lProtocol = lOther.OpenProtocolChannel();
  EXPECT_TRUE(lProtocol);
  EXPECT_FALSE(Readable(lWaiting.Get())) << "the waiting connection got its banner early";

  // Stop does not wait out the hour; the waiting socket is closed unanswered.
  (*lServer)->Stop();
  EXPECT_FALSE((*lServer)->Running());
  EXPECT_EQ(ReadBanner(lWaiting.Get(), 60s), "");
}

TEST(SessionBannerDelay, TheHostsSwitchesAndTheControlInterfaceSetIt) {
  TqorSessionHostOptions lHostOptions;
  lHostOptions.ccMisbehaviour.clBannerDelaySeconds = 2;
  TqorSessionHost lHost(OneUser(), lHostOptions);
  TqorSessionServer lServer(TqorSessionServerOptions{});
  lHost.Attach(lServer);
  lServer.Start();
  EXPECT_EQ(lServer.BannerDelay(), 2s);

  TqorSessionControl lControl(lHost);
  const nlohmann::json lRefused =
      nlohmann::json::parse(lControl.Execute(R"({"action":"misbehave","banner_delay_seconds":-1})"));
  EXPECT_EQ(lRefused["ok"], false);
  EXPECT_EQ(lServer.BannerDelay(), 2s);

  const nlohmann::json lOutcome =
      nlohmann::json::parse(lControl.Execute(R"({"action":"misbehave","banner_delay_seconds":1})"));
  EXPECT_EQ(lOutcome["ok"], true);
  EXPECT_EQ(lOutcome["banner_delay_seconds"], 1);
  EXPECT_EQ(lHost.Misbehaviour().clBannerDelaySeconds, 1);
  std::string lBanner;
  EXPECT_GE(BannerTime(lServer.Port(), lBanner), 1s);
  EXPECT_EQ(lBanner.rfind("SSH-2.0-", 0), 0u) << lBanner;

  // Other switches leave the delay as it is.
  const nlohmann::json lOther = nlohmann::json::parse(lControl.Execute(R"({"action":"misbehave","silent_commands":[]})"));
  EXPECT_EQ(lOther["banner_delay_seconds"], 1);
  lServer.Stop();
  lHost.Stop();
}
