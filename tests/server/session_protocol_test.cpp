// The protocol channel: command 100 in every answering mode, requests handed
// to the installed handler, requests from the server, bytes that are no
// commands at all, and the out-queue that several threads write to.
#include <gtest/gtest.h>

#include <condition_variable>

#include "qorProtocolParams.h"
#include "qorSessionChannels.h"
#include "session_test_support.h"

namespace {

const std::string* StringAt(const TqorBaseProtocolCommand& pcCommand, int plIndex) {
  const auto* lParam = pcCommand.ParamAs<TqorProtocolStringParam>(plIndex);
  return lParam != nullptr ? &lParam->Value() : nullptr;
}

std::string Header(std::uint8_t poCommand, std::int32_t plMessageID, std::int32_t plParamSize) {
  std::string lBytes(14, '\0');
  lBytes[0] = static_cast<char>(poCommand);
  for (int i = 0; i < 4; ++i) {
    lBytes[static_cast<std::size_t>(1 + i)] =
        static_cast<char>((static_cast<std::uint32_t>(plMessageID) >> (8 * i)) & 0xFF);
    lBytes[static_cast<std::size_t>(5 + i)] = static_cast<char>((15u >> (8 * i)) & 0xFF);
    lBytes[static_cast<std::size_t>(10 + i)] =
        static_cast<char>((static_cast<std::uint32_t>(plParamSize) >> (8 * i)) & 0xFF);
  }
  return lBytes;
}

// Sends a fresh challenge and returns the answer, or null.
std::unique_ptr<TqorBaseProtocolCommand> Challenge(TqorTestProtocolPeer& pcPeer, const std::string& ptPlain, int plID,
                                                   std::chrono::milliseconds plWait = 5s) {
  auto lCommand = ChallengeCommand(CodeOf(QString::fromStdString(ptPlain), ChallengeKeyPair()), plID);
  pcPeer.Send(*lCommand);
  return pcPeer.Receive(plWait);
}

}  // namespace

TEST(SessionChallenge, AnswersAsEachModeSays) {
  using TqorMode = TqorSessionServerOptions::TqorChallengeMode;
  struct TqorCase {
    TqorMode ceMode;
    bool cbAnswered;
    bool cbPlainText;  // answer 0 is the challenge's plain text
    int clParams;
  };
  const TqorCase laCases[] = {
      {TqorSessionServerOptions::cmCorrect, true, true, 2},
      {TqorSessionServerOptions::cmWrong, true, false, 2},
      {TqorSessionServerOptions::cmOneParam, true, true, 1},
      {TqorSessionServerOptions::cmSilent, false, false, 0},
  };
  const std::string lPlain = "Ab,cd9efGh#ijkL";
  for (const TqorCase& c : laCases) {
    TqorSessionServerOptions lOptions;
    lOptions.ceChallenge = c.ceMode;
    lOptions.ctVersion = QStringLiteral("7.3 \u00e4");
    TqorTestServer lServer(lOptions);
    TqorTestSshClient lClient(lServer.Port());
    TqorSshChannel lChannel = lClient.LoggedIn().OpenProtocolChannel();
    ASSERT_TRUE(lChannel) << c.ceMode;
    TqorTestProtocolPeer lPeer(lChannel.get());

    const auto lAnswer = Challenge(lPeer, lPlain, 17, c.cbAnswered ? 5s : 700ms);
    ASSERT_EQ(lAnswer != nullptr, c.cbAnswered) << c.ceMode;
    if (!lAnswer) continue;
    EXPECT_EQ(lAnswer->Command(), 100);
    EXPECT_EQ(lAnswer->MessageID(), 17);
    EXPECT_TRUE(lAnswer->IsAnswer());
    ASSERT_EQ(lAnswer->ParamCount(), c.clParams) << c.ceMode;
    ASSERT_NE(StringAt(*lAnswer, 0), nullptr);
    EXPECT_EQ(*StringAt(*lAnswer, 0) == lPlain, c.cbPlainText) << c.ceMode << ": " << *StringAt(*lAnswer, 0);
    if (c.ceMode == TqorSessionServerOptions::cmWrong) {
      // Differs in letter case only: the edge a client must catch.
      EXPECT_EQ(QString::fromStdString(*StringAt(*lAnswer, 0)).toLower(), QString::fromStdString(lPlain).toLower());
    }
    if (c.clParams == 2) {
      ASSERT_NE(StringAt(*lAnswer, 1), nullptr);
      EXPECT_EQ(*StringAt(*lAnswer, 1), "7.3 \xe4");  // the version in the 8-bit code page
    }
  }
}

TEST(SessionChallenge, IsAnsweredOnEveryChannelAndEveryTime) {
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  lClient.LoggedIn();
  TqorSshChannel lFirst = lClient.OpenProtocolChannel();
  TqorSshChannel lSecond = lClient.OpenProtocolChannel();
  ASSERT_TRUE(lFirst && lSecond);
  TqorTestProtocolPeer lPeerA(lFirst.get());
  TqorTestProtocolPeer lPeerB(lSecond.get());
  for (int lRound = 1; lRound <= 3; ++lRound) {
    const std::string lPlain = "round" + std::to_string(lRound) + "Xy";
    for (TqorTestProtocolPeer* lPeer : {&lPeerA, &lPeerB}) {
      const auto lAnswer = Challenge(*lPeer, lPlain, lRound);
      ASSERT_TRUE(lAnswer);
      EXPECT_EQ(*StringAt(*lAnswer, 0), lPlain);
      EXPECT_EQ(*StringAt(*lAnswer, 1), "1.0");
    }
  }
}

// Documents travel as 100 KiB chunks, each answered by a short reply. With
// Nagle's algorithm on the server's socket about one round trip in seven
// waited for the client's delayed acknowledgement (40 ms and more) instead of
// taking well under one.
TEST(SessionProtocol, ChunkRoundTripsAreNotDelayed) {
  TqorSessionServer lSession(TqorSessionServerOptions{});
  lSession.OnProtocolChannel = [](TqorProtocolServerEndpoint& pcEndpoint) {
    pcEndpoint.OnCommand = [](TqorProtocolServerEndpoint& pcSender, const TqorCommandPtr& pcCommand) {
      pcCommand->ClearParams();
      pcCommand->Add<TqorProtocolBooleanParam>(true);
      pcSender.SendAnswer(pcCommand);
    };
  };
  lSession.Start();
  TqorTestSshClient lClient(lSession.Port());
  TqorSshChannel lChannel = lClient.LoggedIn().OpenProtocolChannel();
  TqorTestProtocolPeer lPeer(lChannel.get());
  const QByteArray lChunk = QByteArray::fromStdString(RandomBytes(100 * 1024, 3));
  constexpr int clRounds = 80;
  int lSlow = 0;
  for (int lRound = 1; lRound <= clRounds; ++lRound) {
    TqorProtocolCommand lCommand(31);
    lCommand.Add<TqorProtocolStreamParam>(lChunk);
    lCommand.SetMessageID(lRound);
    const auto lStart = std::chrono::steady_clock::now();
    lPeer.Send(lCommand);
    ASSERT_TRUE(lPeer.Receive(5s)) << lRound;
    if (std::chrono::steady_clock::now() - lStart > 35ms) ++lSlow;
  }
  // A busy machine may stall a few round trips; Nagle's delay (40 ms at the
  // least on Linux) stalled about a dozen of these.
  EXPECT_LE(lSlow, 4) << "of " << clRounds << " round trips took more than 35 ms";
  lChannel.reset();
  lSession.Stop();
}

TEST(SessionChallenge, CodeOfAnotherPairGetsAnEmptyAnswer) {
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  TqorSshChannel lChannel = lClient.LoggedIn().OpenProtocolChannel();
  TqorTestProtocolPeer lPeer(lChannel.get());
  auto lCommand = ChallengeCommand(CodeOf(QStringLiteral("Ab,cd9efGh#ijkL"), CredentialKeyPair()), 3);
  lPeer.Send(*lCommand);
  const auto lAnswer = lPeer.Receive(5s);
  ASSERT_TRUE(lAnswer);
  EXPECT_EQ(*StringAt(*lAnswer, 0), "");
}

TEST(SessionProtocol, UnhandledRequestsGetNoAnswer) {
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  TqorSshChannel lChannel = lClient.LoggedIn().OpenProtocolChannel();
  TqorTestProtocolPeer lPeer(lChannel.get());
  TqorProtocolCommand lRegister(10);
  lRegister.Add<TqorProtocolStringParam>(std::string("user@example.org"));
  lRegister.SetMessageID(5);
  lPeer.Send(lRegister);
  EXPECT_FALSE(lPeer.Receive(500ms));
  // The channel still works.
  const auto lAnswer = Challenge(lPeer, "still here", 6);
  ASSERT_TRUE(lAnswer);
  EXPECT_EQ(lAnswer->MessageID(), 6);
}

TEST(SessionProtocol, OtherRequestsGoToTheInstalledHandlerButNot100) {
  // Handlers are installed before Start, as the callbacks require.
  TqorSessionServer lSession(TqorSessionServerOptions{});
  std::atomic<int> lSeen100{0};
  std::atomic<int> lOpened{0};
  lSession.OnProtocolChannel = [&](TqorProtocolServerEndpoint& pcEndpoint) {
    lOpened.fetch_add(1);
    pcEndpoint.OnCommand = [&](TqorProtocolServerEndpoint& pcSender, const TqorCommandPtr& pcCommand) {
      if (pcCommand->Command() == 100) lSeen100.fetch_add(1);
      pcCommand->ClearParams();
      pcCommand->Add<TqorProtocolIntegerParam>(4242);
      pcSender.SendAnswer(pcCommand);
    };
  };
  lSession.Start();
  TqorTestSshClient lClient(lSession.Port());
  TqorSshChannel lChannel = lClient.LoggedIn().OpenProtocolChannel();
  TqorTestProtocolPeer lPeer(lChannel.get());

  TqorProtocolCommand lRegister(10);
  lRegister.SetMessageID(8);
  lPeer.Send(lRegister);
  const auto lAnswer = lPeer.Receive(5s);
  ASSERT_TRUE(lAnswer);
  EXPECT_EQ(lAnswer->Command(), 10);
  EXPECT_EQ(lAnswer->MessageID(), 8);
  ASSERT_NE(lAnswer->ParamAs<TqorProtocolIntegerParam>(0), nullptr);
  EXPECT_EQ(lAnswer->ParamAs<TqorProtocolIntegerParam>(0)->Value(), 4242);

  const auto lChallenge = Challenge(lPeer, "mine", 9);
  ASSERT_TRUE(lChallenge);
  EXPECT_EQ(*StringAt(*lChallenge, 0), "mine");
  EXPECT_EQ(lSeen100.load(), 0);
  EXPECT_EQ(lOpened.load(), 1);
  lChannel.reset();
  lSession.Stop();
}

// A server request sent from a thread other than the connection's own, as the
// session layer does (check-alive, documents): numbered from 4097, answered
// by the client, and the endpoint is announced gone when the client leaves.
TEST(SessionProtocol, RequestsFromAnotherThreadReachTheClient) {
  TqorSessionServer lSession(TqorSessionServerOptions{});
  std::mutex lLock;
  std::condition_variable lChanged;
  TqorProtocolServerEndpoint* lEndpoint = nullptr;
  bool lClosed = false;
  lSession.OnProtocolChannel = [&](TqorProtocolServerEndpoint& pcEndpoint) {
    std::lock_guard lGuard(lLock);
    lEndpoint = &pcEndpoint;
    lChanged.notify_all();
  };
  lSession.OnProtocolChannelClosed = [&](TqorProtocolServerEndpoint& pcEndpoint) {
    std::lock_guard lGuard(lLock);
    EXPECT_EQ(&pcEndpoint, lEndpoint);
    lEndpoint = nullptr;
    lClosed = true;
    lChanged.notify_all();
  };
  lSession.Start();

  TqorTestSshClient lClient(lSession.Port());
  TqorSshChannel lChannel = lClient.LoggedIn().OpenProtocolChannel();
  TqorTestProtocolPeer lPeer(lChannel.get());
  TqorProtocolServerEndpoint* lTarget = nullptr;
  {
    std::unique_lock lGuard(lLock);
    ASSERT_TRUE(lChanged.wait_for(lGuard, 5s, [&] { return lEndpoint != nullptr; }));
    lTarget = lEndpoint;
  }

  // A large request, so that it travels through the bounded out-queue in
  // several pieces while the client reads.
  const std::string lBlock = RandomBytes(3 * 1024 * 1024, 7);
  std::atomic<bool> lAnswered{false};
  std::thread lSender([&] {
    auto lRequest = std::make_shared<TqorProtocolCommand>(30);
    lRequest->Add<TqorProtocolStreamParam>(QByteArray(lBlock.data(), static_cast<int>(lBlock.size())));
    lRequest->SetTimeout(10);
    lAnswered.store(lTarget->Send(lRequest));
  });
  const auto lRequest = lPeer.Receive(20s);
  ASSERT_TRUE(lRequest);
  EXPECT_EQ(lRequest->Command(), 30);
  EXPECT_GE(lRequest->MessageID(), 4097);
  EXPECT_FALSE(lRequest->IsAnswer());
  const auto* lStream = lRequest->ParamAs<TqorProtocolStreamParam>(0);
  ASSERT_NE(lStream, nullptr);
  EXPECT_EQ(Checksum(std::string_view(lStream->Value().constData(), static_cast<std::size_t>(lStream->Value().size()))),
            Checksum(lBlock));

  TqorProtocolCommand lReply(30);
  lReply.Add<TqorProtocolBooleanParam>(true);
  lReply.SetMessageID(lRequest->MessageID());
  lReply.SetIsAnswer(true);
  lPeer.Send(lReply);
  lSender.join();
  EXPECT_TRUE(lAnswered.load());

  ssh_channel_close(lChannel.get());
  {
    std::unique_lock lGuard(lLock);
    EXPECT_TRUE(lChanged.wait_for(lGuard, 5s, [&] { return lClosed; }));
  }
  lChannel.reset();
  lSession.Stop();
}

// Bytes that cut into whole commands but cannot be read as such: the command
// is dropped, the channel and the server go on.
TEST(SessionProtocol, UnreadableCommandsAreDroppedAndTheChannelGoesOn) {
  struct TqorCase {
    const char* ctName;
    std::string ctBytes;
  };
  const std::string lIntegerParam = std::string("\x02", 1) + std::string("\x07\x00\x00\x00", 4);
  const TqorCase laCases[] = {
      {"unknown parameter kind", Header(10, 1, 3) + "\xEE\x01\x02"},
      {"string parameter running past the end", Header(10, 2, 5) + std::string("\x03\xFF\xFF\x00\x00", 5)},
      {"command 100 without parameters", Header(100, 3, 0)},
      {"command 100 with an integer", Header(100, 4, static_cast<std::int32_t>(lIntegerParam.size())) + lIntegerParam},
      {"negative parameter size", Header(10, 5, -5)},
      {"answer nobody waits for", Header(100, 6, 0).replace(9, 1, "\x01")},
  };
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  TqorSshChannel lChannel = lClient.LoggedIn().OpenProtocolChannel();
  TqorTestProtocolPeer lPeer(lChannel.get());
  int lID = 100;
  for (const TqorCase& c : laCases) {
    lPeer.SendRaw(c.ctBytes);
    const auto lAnswer = Challenge(lPeer, "after garbage", ++lID);
    ASSERT_TRUE(lAnswer) << c.ctName;
    EXPECT_EQ(lAnswer->MessageID(), lID) << c.ctName;
    EXPECT_EQ(*StringAt(*lAnswer, 0), "after garbage") << c.ctName;
  }
  EXPECT_TRUE(lServer.WaitForEvent("protocol-error", 1s));
}

// A header whose size cannot be believed leaves no way to find the next
// command: that channel is closed, the connection and the server go on. The
// server's own limit comes first; without it the reader's limit still holds.
TEST(SessionProtocol, AbsurdSizeClosesOnlyThatChannel) {
  struct TqorCase {
    const char* ctName;
    int clLimit;
    std::int32_t clSize;
  };
  const TqorCase laCases[] = {
      {"largest int32", 16 * 1024 * 1024, 0x7FFFFFFF},
      {"one byte past the server's limit", 16 * 1024 * 1024, 16 * 1024 * 1024 + 1},
      {"a small limit", 1024, 1025},
      {"largest int32, reader's limit only", 0x7FFFFFFF, 0x7FFFFFFF},
      {"past the reader's limit only", 0x7FFFFFFF, 300 * 1024 * 1024},
  };
  for (const TqorCase& c : laCases) {
    TqorSessionServerOptions lOptions;
    lOptions.clMaxCommandBytes = c.clLimit;
    TqorTestServer lServer(lOptions);
    TqorTestSshClient lClient(lServer.Port());
    lClient.LoggedIn();
    TqorSshChannel lBad = lClient.OpenProtocolChannel();
    ASSERT_TRUE(lBad) << c.ctName;
    TqorTestProtocolPeer lBadPeer(lBad.get());
    lBadPeer.SendRaw(Header(31, 1, c.clSize) + "\x04\x01\x02");
    EXPECT_TRUE(lBadPeer.WaitEnded(5s)) << c.ctName;
    EXPECT_TRUE(lServer.WaitForEvent("protocol-error", 1s)) << c.ctName;

    TqorSshChannel lGood = lClient.OpenProtocolChannel();
    ASSERT_TRUE(lGood) << c.ctName;
    TqorTestProtocolPeer lGoodPeer(lGood.get());
    EXPECT_TRUE(Challenge(lGoodPeer, "fine", 2)) << c.ctName;

    TqorTestSshClient lOther(lServer.Port());
    TqorSshChannel lChannel = lOther.LoggedIn().OpenProtocolChannel();
    TqorTestProtocolPeer lPeer(lChannel.get());
    EXPECT_TRUE(Challenge(lPeer, "fine", 3)) << c.ctName;
  }
}

// Random bytes of every size, on many channels: the server never falls over.
TEST(SessionProtocol, RandomBytesNeverBringTheServerDown) {
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  lClient.LoggedIn();
  for (unsigned lSeed = 1; lSeed <= 24; ++lSeed) {
    TqorSshChannel lChannel = lClient.OpenProtocolChannel();
    ASSERT_TRUE(lChannel) << lSeed;
    TqorTestProtocolPeer lPeer(lChannel.get());
    try {
      lPeer.SendRaw(RandomBytes(static_cast<std::size_t>(lSeed) * lSeed * 97, lSeed));
      ssh_channel_send_eof(lChannel.get());
    } catch (const std::runtime_error&) {
      // The server may close the channel while the bytes are still going out.
    }
    lPeer.WaitEnded(200ms);
  }
  TqorSshChannel lChannel = lClient.OpenProtocolChannel();
  ASSERT_TRUE(lChannel);
  TqorTestProtocolPeer lPeer(lChannel.get());
  EXPECT_TRUE(Challenge(lPeer, "alive", 1));
}

// Requests that belong to shells and terminals have no place here: refused,
// and the channel they were made on goes on.
TEST(SessionProtocol, SessionChannelsAndChannelRequestsAreRefused) {
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  lClient.LoggedIn();
  TqorSshChannel lSession(ssh_channel_new(lClient.Session()));
  ASSERT_TRUE(lSession);
  EXPECT_NE(ssh_channel_open_session(lSession.get()), SSH_OK);

  TqorSshChannel lChannel = lClient.OpenProtocolChannel();
  ASSERT_TRUE(lChannel);
  EXPECT_NE(ssh_channel_request_exec(lChannel.get(), "id"), SSH_OK);
  EXPECT_NE(ssh_channel_request_pty(lChannel.get()), SSH_OK);
  EXPECT_NE(ssh_channel_request_subsystem(lChannel.get(), "sftp"), SSH_OK);
  TqorTestProtocolPeer lPeer(lChannel.get());
  EXPECT_TRUE(Challenge(lPeer, "after requests", 1));
}

// Commands written from several threads must never mix on the wire: the
// out-queue takes a piece whole or not at all, never a part of it.
TEST(SessionOutbox, TakesAPieceWholeOrNotAtAll) {
  const std::size_t lLimit = TqorProtocolOutbox::clLimit;
  TqorProtocolOutbox lOutbox(std::this_thread::get_id(), std::make_shared<TqorWakeSignal>());
  const auto WriteFromOtherThread = [&](std::size_t plSize) {
    const std::string lPiece(plSize, 'x');
    int lTaken = -1;
    std::thread([&] { lTaken = lOutbox.Write(reinterpret_cast<const std::uint8_t*>(lPiece.data()),
                                             static_cast<int>(lPiece.size())); }).join();
    return lTaken;
  };
  EXPECT_EQ(WriteFromOtherThread(lLimit - 10), static_cast<int>(lLimit - 10));
  // Room for 10 bytes only: the 64 KiB piece is still taken whole.
  EXPECT_EQ(WriteFromOtherThread(65536), 65536);
  EXPECT_EQ(lOutbox.Pending(), lLimit + 65526);
  // Full: refused whole, to be retried.
  EXPECT_EQ(WriteFromOtherThread(1), 0);
  // The I/O thread drains the queue and is never refused.
  const std::string lAnswer(100, 'a');
  EXPECT_EQ(lOutbox.Write(reinterpret_cast<const std::uint8_t*>(lAnswer.data()), 100), 100);
  lOutbox.Consume(lOutbox.Pending() - 100);
  EXPECT_EQ(lOutbox.Peek(1000), lAnswer);
  EXPECT_EQ(WriteFromOtherThread(lLimit * 2), static_cast<int>(lLimit * 2));
}
