/*
 * Checks the exact bytes a TqorProtocolCommand writes: a header of command code, message ID,
 * timeout, answer flag and parameter size, then each parameter as a kind byte followed by its
 * value. Each test compares the Hex text of WireOf or ParamsOf with a fixed string, so any change
 * to field order, width or byte order fails here. The other tests pin the defaults after
 * construction and how ParamSize, NeedFree, Write and AssignData behave.
 */
#include "qorProtocolBufferedStreamParam.h"
#include "qorProtocolCommand.h"
#include "qorProtocolErrors.h"
#include "wire_helpers.h"

#include <gtest/gtest.h>

TEST(CommandWire, HeaderOnlyRequest) {
  TqorProtocolCommand lCommand(30);
  lCommand.SetMessageID(5);
  lCommand.SetTimeout(15);
  // The header is 14 bytes: code 30 as 1E, message ID 5 and timeout 15 as four little-endian bytes
  // each, a zero answer flag, and a zero parameter size because nothing was added.
  EXPECT_EQ(Hex(WireOf(lCommand)), "1E 05 00 00 00 0F 00 00 00 00 00 00 00 00");
}

TEST(CommandWire, RequestAndAnswerWithParameters) {
  TqorProtocolCommand lCommand(33);
  lCommand.SetMessageID(7);
  lCommand.SetTimeout(-1);
  lCommand.Add<TqorProtocolIntegerParam>(5);
  lCommand.Add<TqorProtocolBooleanParam>(true);
  // Timeout -1 travels as FF FF FF FF. The 07 00 00 00 after the answer flag is the parameter
  // size: 5 bytes for the Integer (kind 02 and four value bytes) plus 2 for the Boolean.
  EXPECT_EQ(Hex(WireOf(lCommand)), "21 07 00 00 00 FF FF FF FF 00 07 00 00 00 02 05 00 00 00 08 01");
  lCommand.SetIsAnswer(true);
  // 29 characters are the first ten bytes in Hex form (ten pairs, nine spaces), ending at the
  // answer flag that SetIsAnswer turns to 01.
  EXPECT_EQ(Hex(WireOf(lCommand)).substr(0, 29), "21 07 00 00 00 FF FF FF FF 01");
}

TEST(CommandWire, ParameterValueBytes) {
  struct Case {
    const char* name;
    std::function<void(TqorBaseProtocolCommand&)> add;
    const char* hex;
  };
  const Case lCases[] = {
      {"empty string", [](auto& c) { c.template Add<TqorProtocolStringParam>(""); }, "03 00 00 00 00"},
      {"string", [](auto& c) { c.template Add<TqorProtocolStringParam>("abc"); }, "03 03 00 00 00 61 62 63"},
      {"integer -1", [](auto& c) { c.template Add<TqorProtocolIntegerParam>(-1); }, "02 FF FF FF FF"},
      {"byte 200", [](auto& c) { c.template Add<TqorProtocolByteParam>(200); }, "01 C8"},
      {"boolean true", [](auto& c) { c.template Add<TqorProtocolBooleanParam>(true); }, "08 01"},
      {"boolean false", [](auto& c) { c.template Add<TqorProtocolBooleanParam>(false); }, "08 00"},
      {"date-time 0", [](auto& c) { c.template Add<TqorProtocolDateTimeParam>(0.0); }, "0A 00 00 00 00 00 00 00 00"},
      {"date-time 1.5", [](auto& c) { c.template Add<TqorProtocolDateTimeParam>(1.5); }, "0A 00 00 00 00 00 00 F8 3F"},
      {"empty stream", [](auto& c) { c.template Add<TqorProtocolStreamParam>(QByteArray()); }, "04 00 00 00 00"},
      {"stream", [](auto& c) { c.template Add<TqorProtocolStreamParam>(QByteArray("\x01\x00\xFF", 3)); },
       "04 03 00 00 00 01 00 FF"},
      {"empty buffered stream", [](auto& c) { c.template Add<TqorProtocolBufferedStreamParam>(nullptr); },
       "07 00 00 00 00"},
      // zlib stream of nothing at the default level: 78 9C 03 00 00 00 00 01
      {"empty compressed stream", [](auto& c) { c.template Add<TqorProtocolCompressedStreamParam>(QByteArray()); },
       "06 08 00 00 00 78 9C 03 00 00 00 00 01"},
  };
  for (const Case& c : lCases) {
    TqorProtocolCommand lCommand(1);
    c.add(lCommand);
    const std::string lParams = ParamsOf(lCommand);
    EXPECT_EQ(Hex(lParams), c.hex) << c.name;
    // ParamSize of the command and Size of its only parameter must both equal the bytes actually
    // written, kind byte included.
    EXPECT_EQ(lCommand.ParamSize(), static_cast<int>(lParams.size())) << c.name;
    EXPECT_EQ(lCommand.GetParam(0).Size(), static_cast<int>(lParams.size())) << c.name;
  }
}

TEST(CommandWire, ParamSizeAndNeedFree) {
  TqorProtocolCommand lCommand(1);
  EXPECT_EQ(lCommand.ParamSize(), 0);
  lCommand.Add<TqorProtocolStringParam>("abc");
  // 8 bytes: one kind byte, a four-byte length and the three characters.
  EXPECT_EQ(lCommand.ParamSize(), 8);

  // Timeouts 0 and -2 need no free; 120, 15 and -1 do, so -1 is not treated like the other
  // negative value.
  const std::pair<int, bool> lCases[] = {{0, false}, {-2, false}, {120, true}, {15, true}, {-1, true}};
  for (auto [lTimeout, lNeedFree] : lCases) {
    lCommand.SetTimeout(lTimeout);
    EXPECT_EQ(lCommand.NeedFree(), lNeedFree) << lTimeout;
  }
}

TEST(CommandWire, DefaultsAfterConstruction) {
  TqorProtocolCommand lCommand(9);
  EXPECT_EQ(lCommand.Timeout(), 120);
  EXPECT_EQ(lCommand.MessageID(), 0);
  EXPECT_EQ(lCommand.BufferSize(), 8192);
  EXPECT_FALSE(lCommand.IsAnswer());
  EXPECT_FALSE(lCommand.Keep());
  EXPECT_EQ(lCommand.Size(), 0);
  EXPECT_THROW(lCommand.GetParam(0), std::out_of_range);
}

TEST(CommandWire, WritingTwiceAppendsTwice) {
  TqorProtocolCommand lCommand(30);
  lCommand.Write();
  lCommand.Write();
  // Each Write appends another 14-byte header instead of replacing the buffer: 2 × 14 = 28.
  EXPECT_EQ(lCommand.Size(), 28);
}

TEST(CommandWire, AssignDataIgnoresEmptyAndNegativeSizes) {
  TqorProtocolCommand lCommand(1);
  lCommand.AssignData("ab", 2);
  lCommand.AssignData("cd", 0);
  lCommand.AssignData("cd", -4);
  // Only the first call adds bytes; sizes 0 and -4 leave the buffer at 2.
  EXPECT_EQ(lCommand.Size(), 2);
}
