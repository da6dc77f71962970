/*
 * Tests for SendData, which hands a command's data buffer to the handler set with SetOnWriteData,
 * in chunks no larger than the buffer size. The handler returns how many bytes it took, and
 * SendData offers the rest again. Sent bytes leave the buffer, and SendData returns false once the
 * send timeout passes with bytes left.
 */
#include "qorProtocolCommand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

// A type-1 command whose buffer holds plCount bytes of a known pattern (i times 7, wrapping at
// 256), so order and completeness can be checked.
std::unique_ptr<TqorProtocolCommand> CommandWithBytes(std::size_t plCount) {
  auto lCommand = std::make_unique<TqorProtocolCommand>(1);
  std::vector<std::uint8_t> lBytes(plCount);
  for (std::size_t i = 0; i < plCount; ++i) lBytes[i] = static_cast<std::uint8_t>(i * 7);
  lCommand->WriteData(lBytes.data(), lBytes.size());
  return lCommand;
}

}  // namespace

TEST(SendData, ChunksAtBufferSizeAndFollowsWhatTheTransportTakes) {
  auto lCommandPtr = CommandWithBytes(10000);
  TqorProtocolCommand& lCommand = *lCommandPtr;
  std::vector<int> lOffers;
  std::vector<std::uint8_t> lSent;
  int lData = 0;
  lCommand.SetConnectionData(&lData);
  lCommand.SetOnWriteData([&](TqorBaseProtocolCommand& Sender, const std::uint8_t* ppData, int plSize, void* Data) {
    EXPECT_EQ(&Sender, &lCommand);
    EXPECT_EQ(Data, &lData);
    lOffers.push_back(plSize);
    const int lTaken = std::min(plSize, 3000);
    lSent.insert(lSent.end(), ppData, ppData + lTaken);
    return lTaken;
  });
  EXPECT_TRUE(lCommand.SendData());
  // The handler takes at most 3000 bytes per call. From 10000 bytes the offers are 8192, then the
  // 7000, 4000 and 1000 still unsent, each being the remainder capped at the buffer size.
  EXPECT_EQ(lOffers, (std::vector<int>{8192, 7000, 4000, 1000}));
  ASSERT_EQ(lSent.size(), 10000u);
  for (std::size_t i = 0; i < lSent.size(); ++i) ASSERT_EQ(lSent[i], static_cast<std::uint8_t>(i * 7)) << i;
  EXPECT_EQ(lCommand.Size(), 0);
}

TEST(SendData, EmptyBufferIsDoneAtOnce) {
  TqorProtocolCommand lCommand(1);
  int lCalls = 0;
  lCommand.SetOnWriteData([&](auto&, auto*, int, void*) { return ++lCalls; });
  EXPECT_TRUE(lCommand.SendData());
  EXPECT_EQ(lCalls, 0);
}

TEST(SendData, GivesUpAfterTheTimeoutAndKeepsTheRest) {
  struct Case {
    const char* name;
    TqorOnWriteDataEvent sink;
    int left;
  };
  int lCalls = 0;
  const Case lCases[] = {
      {"no handler", nullptr, 100},
      {"transport refuses", [](auto&, auto*, int, void*) { return -1; }, 100},
      {"transport stalls after 60 bytes", [&](auto&, auto*, int, void*) { return lCalls++ == 0 ? 60 : 0; }, 40},
  };
  for (const Case& c : lCases) {
    auto lCommandPtr = CommandWithBytes(100);
    TqorProtocolCommand& lCommand = *lCommandPtr;
    lCommand.SetSendTimeoutMs(60);
    lCommand.SetOnWriteData(c.sink);
    const auto lStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(lCommand.SendData()) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - lStart, std::chrono::milliseconds(60)) << c.name;
    EXPECT_EQ(lCommand.Size(), c.left) << c.name;
  }
}

TEST(SendData, TransportClaimingMoreThanOfferedTookTheOffer) {
  auto lCommandPtr = CommandWithBytes(100);
  TqorProtocolCommand& lCommand = *lCommandPtr;
  lCommand.SetBufferSize(30);
  int lCalls = 0;
  lCommand.SetOnWriteData([&](auto&, auto*, int, void*) {
    ++lCalls;
    return 1000;
  });
  EXPECT_TRUE(lCommand.SendData());
  // A claim above the offer counts as the offer: 100 bytes in chunks of 30 go as 30, 30, 30 and
  // 10, which is four calls.
  EXPECT_EQ(lCalls, 4);
}
