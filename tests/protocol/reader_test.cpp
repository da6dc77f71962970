/*
 * Tests for the reader that turns a byte stream given to AddData into commands taken out by
 * ReadCommand. Bytes collect in the reader's buffer, which InSize reports, until a header and all
 * of its parameter bytes are there. ReadCommand then returns one command and removes its bytes, or
 * returns null while more bytes are needed. Returned commands keep their parameter bytes unparsed
 * until ReadParams is called. An owner set with SetOwner supplies the debug switch and the
 * pending-request check behind the "Size Error" log line.
 */
#include "qorProtocolCommandHandler.h"
#include "qorProtocolErrors.h"
#include "wire_helpers.h"

#include <gtest/gtest.h>

namespace {

// Wire bytes of one command with the given command byte and message ID. It carries an integer and
// the string "payload", so the integer can be checked after ReadParams.
std::string CommandBytes(std::uint8_t poCommand, int plMessageID, int plValue) {
  TqorProtocolCommand lCommand(poCommand);
  lCommand.SetMessageID(plMessageID);
  lCommand.Add<TqorProtocolIntegerParam>(plValue);
  lCommand.Add<TqorProtocolStringParam>("payload");
  return WireOf(lCommand);
}

// Hands the whole string to the reader in one AddData call; the tests cut the stream into pieces
// themselves.
void Feed(TqorBaseProtocolCommandHandler& pcReader, const std::string& ptBytes) {
  pcReader.AddData(ptBytes.data(), static_cast<int>(ptBytes.size()));
}

// Owner that records the reader's debug lines. Only clPendingID answers true to
// RequestHasUnsentBytes.
class TRecordingOwner : public TqorCommandReaderOwner {
 public:
  bool ReaderDebug() const override { return cbDebug; }
  bool RequestHasUnsentBytes(int plMessageID) override { return plMessageID == clPendingID; }
  void LogDebug(const std::string& ptLine) override { ccLines.push_back(ptLine); }

  bool cbDebug = false;
  int clPendingID = -1;
  std::vector<std::string> ccLines;
};

}  // namespace

TEST(Reader, NeedsAFullHeader) {
  TqorBaseProtocolCommandHandler lReader;
  // Thirteen bytes are not enough for a header: nothing comes out, and none of the bytes are
  // dropped.
  Feed(lReader, std::string(13, '\0'));
  EXPECT_EQ(lReader.ReadCommand(), nullptr);
  EXPECT_EQ(lReader.InSize(), 13);
}

TEST(Reader, ByteByByteYieldsTheCommandAfterItsLastByte) {
  TqorBaseProtocolCommandHandler lReader;
  const std::string lBytes = CommandBytes(31, 9, 77);
  // Every byte except the last leaves the command incomplete; the failing index is printed on
  // error.
  for (std::size_t i = 0; i + 1 < lBytes.size(); ++i) {
    Feed(lReader, lBytes.substr(i, 1));
    ASSERT_EQ(lReader.ReadCommand(), nullptr) << i;
  }
  Feed(lReader, lBytes.substr(lBytes.size() - 1));
  auto lCommand = lReader.ReadCommand();
  ASSERT_NE(lCommand, nullptr);
  EXPECT_EQ(lCommand->Command(), 31);
  EXPECT_EQ(lCommand->MessageID(), 9);
  EXPECT_EQ(lCommand->ParamCount(), 0) << "parameters stay unparsed";
  // Size counts only the parameter bytes, which is the wire length less the header.
  EXPECT_EQ(lCommand->Size(), static_cast<int>(lBytes.size()) - clCommandHeaderSize);
  lCommand->ReadParams();
  EXPECT_EQ(lCommand->ParamAs<TqorProtocolIntegerParam>(0)->Value(), 77);
  EXPECT_EQ(lReader.InSize(), 0);
}

TEST(Reader, SeveralCommandsInOnePieceComeOutInOrder) {
  TqorBaseProtocolCommandHandler lReader;
  // A command with no parameter bytes. Its command 30 and message 5 are checked below, next to the
  // two built commands.
  const std::string lEmpty = Bytes("1E 05 00 00 00 0F 00 00 00 01 00 00 00 00");
  Feed(lReader, lEmpty + CommandBytes(33, 6, 1) + CommandBytes(34, 7, 2));
  const std::pair<int, int> lExpected[] = {{30, 5}, {33, 6}, {34, 7}};
  for (auto [lId, lMessage] : lExpected) {
    auto lCommand = lReader.ReadCommand();
    ASSERT_NE(lCommand, nullptr);
    EXPECT_EQ(lCommand->Command(), lId);
    EXPECT_EQ(lCommand->MessageID(), lMessage);
  }
  // After the third command the buffer is empty, so nothing more comes out.
  EXPECT_EQ(lReader.ReadCommand(), nullptr);
  EXPECT_EQ(lReader.InSize(), 0);
}

TEST(Reader, HeaderFieldsAreCopied) {
  TqorBaseProtocolCommandHandler lReader;
  Feed(lReader, Bytes("21 07 00 00 00 FF FF FF FF 01 07 00 00 00 02 05 00 00 00 08 01"));
  auto lCommand = lReader.ReadCommand();
  ASSERT_NE(lCommand, nullptr);
  EXPECT_EQ(lCommand->Command(), 33);
  EXPECT_EQ(lCommand->MessageID(), 7);
  EXPECT_EQ(lCommand->Timeout(), -1);
  EXPECT_TRUE(lCommand->IsAnswer());
  // The data after the header is handed over byte for byte.
  EXPECT_EQ(Hex(lCommand->Data(), 7), "02 05 00 00 00 08 01");
}

TEST(Reader, PartialCommandStaysBufferedUntilClear) {
  TqorBaseProtocolCommandHandler lReader;
  const std::string lBytes = CommandBytes(31, 1, 5);
  Feed(lReader, lBytes.substr(0, 20));
  EXPECT_EQ(lReader.ReadCommand(), nullptr);
  EXPECT_EQ(lReader.InSize(), 20);
  // Clear drops the half command, so the full bytes fed next parse from their start instead of
  // after the stale 20.
  lReader.Clear();
  EXPECT_EQ(lReader.InSize(), 0);
  Feed(lReader, lBytes);
  EXPECT_NE(lReader.ReadCommand(), nullptr);
}

TEST(Reader, NegativeParameterSizeCountsAsNone) {
  TqorBaseProtocolCommandHandler lReader;
  // A size of -1 takes no parameter bytes, so the second command still parses with message ID 2.
  Feed(lReader, Bytes("1E 01 00 00 00 0F 00 00 00 00 FF FF FF FF") + CommandBytes(31, 2, 3));
  auto lFirst = lReader.ReadCommand();
  ASSERT_NE(lFirst, nullptr);
  EXPECT_EQ(lFirst->Size(), 0);
  auto lSecond = lReader.ReadCommand();
  ASSERT_NE(lSecond, nullptr);
  EXPECT_EQ(lSecond->MessageID(), 2);
}

TEST(Reader, AbsurdParameterSizeIsAProtocolError) {
  TqorBaseProtocolCommandHandler lReader;
  // 256 MiB is still accepted (it waits for the bytes), one more is not.
  Feed(lReader, Bytes("1E 01 00 00 00 0F 00 00 00 00 00 00 00 10"));
  EXPECT_EQ(lReader.ReadCommand(), nullptr);
  lReader.Clear();
  Feed(lReader, Bytes("1E 01 00 00 00 0F 00 00 00 00 01 00 00 10"));
  EXPECT_THROW(lReader.ReadCommand(), EqorProtocolError);
}

TEST(Reader, SizeErrorIsOnlyReportedWithDebugOn) {
  for (bool lDebug : {false, true}) {
    TRecordingOwner lOwner;
    lOwner.cbDebug = lDebug;
    // Only message 4 reports unsent bytes. With debug on, exactly one "Size Error" line is
    // expected for the two commands; with debug off, none.
    lOwner.clPendingID = 4;
    TqorBaseProtocolCommandHandler lReader;
    lReader.SetOwner(&lOwner);
    Feed(lReader, CommandBytes(31, 4, 1) + CommandBytes(31, 5, 1));
    EXPECT_NE(lReader.ReadCommand(), nullptr);
    EXPECT_NE(lReader.ReadCommand(), nullptr);
    EXPECT_EQ(lOwner.ccLines, lDebug ? std::vector<std::string>{"Size Error"} : std::vector<std::string>{});
  }
}

TEST(Reader, ManySmallCommandsAfterOneLargeOne) {
  // Exercises the buffer's compaction: a large command followed by a burst of
  // small ones, fed in uneven pieces.
  std::string lStream;
  TqorProtocolCommand lLarge(31);
  lLarge.Add<TqorProtocolStreamParam>(QByteArray(300000, 'L'));
  lStream += WireOf(lLarge);
  for (int i = 0; i < 2000; ++i) lStream += CommandBytes(30, i, i);
  TqorBaseProtocolCommandHandler lReader;
  std::size_t lPos = 0, lPiece = 1;
  int lSeen = 0;
  while (lPos < lStream.size()) {
    const std::size_t n = std::min(lPiece, lStream.size() - lPos);
    Feed(lReader, lStream.substr(lPos, n));
    lPos += n;
    // Piece sizes run 1, 4, 13, 40, 121, 364, 1093, 3280, 9841, 29524, 18572 and so on, always
    // between 1 and 70001. Some pieces split a header and others span many commands.
    lPiece = lPiece * 3 % 70001 + 1;
    // After each piece, every command that is already complete is drained.
    while (auto lCommand = lReader.ReadCommand()) {
      lCommand->ReadParams();
      if (lSeen == 0) {
        ASSERT_EQ(lCommand->ParamAs<TqorProtocolStreamParam>(0)->Value(), QByteArray(300000, 'L'));
      } else {
        ASSERT_EQ(lCommand->ParamAs<TqorProtocolIntegerParam>(0)->Value(), lSeen - 1);
      }
      ++lSeen;
    }
  }
  // The large command plus 2000 small ones; each small one carries its index as the integer.
  EXPECT_EQ(lSeen, 2001);
  EXPECT_EQ(lReader.InSize(), 0);
}
