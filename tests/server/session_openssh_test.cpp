// OpenSSH's client as the peer: it must not hang in login (it does when the
// server installs its callbacks late), and "ssh -W" reaches both the protocol
// channel (port 65535) and a forward. Skipped where no ssh binary exists.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "qorProtocolParams.h"
#include "qorTestOpenSsh.h"
#include "session_test_support.h"

namespace {

class SessionOpenSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TqorTestOpenSsh::Program().empty()) GTEST_SKIP() << "no OpenSSH client installed";
    ASSERT_TRUE(ccDir.isValid());
    ccSsh = std::make_unique<TqorTestOpenSsh>(ccDir.path());
    ccSsh->SetPassword(PasswordCode());
  }

  // "ssh -W host:port" to the server: the child's stdin and stdout are the channel.
  std::unique_ptr<TqorTestChild> StartSsh(int plServerPort, const std::string& ptTarget) {
    return ccSsh->Start(plServerPort, AccountCode(), {"-W", ptTarget});
  }

  QTemporaryDir ccDir;
  std::unique_ptr<TqorTestOpenSsh> ccSsh;
};

}  // namespace

TEST_F(SessionOpenSsh, ChallengeOverTheProtocolChannel) {
  TqorTestServer lServer;
  auto lSsh = StartSsh(lServer.Port(), "127.0.0.1:65535");
  auto lCommand = ChallengeCommand(CodeOf(QStringLiteral("OpenSSH-Peer_1"), ChallengeKeyPair()), 11);
  lCommand->Write();
  lSsh->Write(
      std::string_view(reinterpret_cast<const char*>(lCommand->Data()), static_cast<std::size_t>(lCommand->Size())));
  // The answer: header, String("OpenSSH-Peer_1"), String("1.0").
  const std::size_t lExpected = 14 + (1 + 4 + 14) + (1 + 4 + 3);
  const std::string lBytes = lSsh->ReadAtLeast(lExpected, 20s);
  ASSERT_EQ(lBytes.size(), lExpected) << lSsh->Errors();
  TqorBaseProtocolCommandHandler lReader;
  lReader.AddData(lBytes.data(), static_cast<int>(lBytes.size()));
  const auto lAnswer = lReader.ReadCommand();
  ASSERT_TRUE(lAnswer);
  lAnswer->ReadParams();
  EXPECT_EQ(lAnswer->MessageID(), 11);
  ASSERT_NE(lAnswer->ParamAs<TqorProtocolStringParam>(0), nullptr);
  EXPECT_EQ(lAnswer->ParamAs<TqorProtocolStringParam>(0)->Value(), "OpenSSH-Peer_1");
  lSsh->CloseStdin();
  EXPECT_EQ(lSsh->WaitExit(10s), 0) << lSsh->Errors();
}

TEST_F(SessionOpenSsh, ForwardToAnEchoServer) {
  TqorTestTcpServer lEcho(&EchoHandler);
  TqorTestServer lServer;
  auto lSsh = StartSsh(lServer.Port(), "127.0.0.1:" + std::to_string(lEcho.Port()));
  const std::string lData = RandomBytes(1024 * 1024, 5);
  lSsh->Write(lData);
  lSsh->CloseStdin();
  const std::string lBack = lSsh->ReadAtLeast(lData.size() + 1, 30s);  // one more: read to the end
  EXPECT_EQ(lBack.size(), lData.size()) << lSsh->Errors();
  EXPECT_TRUE(lBack == lData);
  EXPECT_EQ(lSsh->WaitExit(10s), 0) << lSsh->Errors();
}

TEST_F(SessionOpenSsh, WrongPasswordIsRefused) {
  ccSsh->SetPassword("plain-password");
  TqorTestServer lServer;
  auto lSsh = StartSsh(lServer.Port(), "127.0.0.1:65535");
  const int lExit = lSsh->WaitExit(20s);
  EXPECT_NE(lExit, 0);
  EXPECT_NE(lExit, -1) << "ssh still waits";
  EXPECT_TRUE(lServer.WaitForEvent("login-refused", 1s));
}
