/*
 * Tests the wire tool commands through in-memory streams: WireEncode turns one JSON command per
 * line into a line of hex bytes, WireDecode turns hex back into one JSON object per command, and
 * WireRcx and WirePwgen take only arguments. Exit codes are checked: 0 on success, 1 for bad or
 * incomplete decoded commands or a failed rcx check, 2 for usage errors with a message.
 */
#include "qorWireCommands.h"
#include "qorWireJson.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct TRun {
  int rc;
  std::string out, err;
};

TRun Encode(const std::string& ptJsonLines, TqorArgs pcArgs = {}) {
  std::istringstream lIn(ptJsonLines);
  std::ostringstream lOut, lErr;
  const int lRc = WireEncode(pcArgs, lIn, lOut, lErr);
  return {lRc, lOut.str(), lErr.str()};
}

// "--hex" by default, so input is read as hex text as Encode writes it.
TRun Decode(const std::string& ptInput, TqorArgs pcArgs = {"--hex"}) {
  std::istringstream lIn(ptInput);
  std::ostringstream lOut, lErr;
  const int lRc = WireDecode(pcArgs, lIn, lOut, lErr);
  return {lRc, lOut.str(), lErr.str()};
}

// For commands that read no input: runs one and captures both output streams.
TRun RunTool(int (*pcCommand)(const TqorArgs&, std::ostream&, std::ostream&), TqorArgs pcArgs) {
  std::ostringstream lOut, lErr;
  const int lRc = pcCommand(pcArgs, lOut, lErr);
  return {lRc, lOut.str(), lErr.str()};
}

}  // namespace

TEST(WireTool, EncodesTheDocumentedExamplesByteExact) {
  struct Case {
    const char* json;
    const char* hex;
  };
  // Each hex line is the exact byte sequence expected; the second and third cases differ only in
  // "answer", which changes one byte.
  const Case lCases[] = {
      {R"({"command":30,"message_id":5,"timeout":15,"answer":false,"params":[]})",
       "1E 05 00 00 00 0F 00 00 00 00 00 00 00 00"},
      {R"({"command":33,"message_id":7,"timeout":-1,"answer":false,"params":[{"kind":"Integer","value":5},{"kind":"Boolean","value":true}]})",
       "21 07 00 00 00 FF FF FF FF 00 07 00 00 00 02 05 00 00 00 08 01"},
      {R"({"command":33,"message_id":7,"timeout":-1,"answer":true,"params":[{"kind":"Integer","value":5},{"kind":"Boolean","value":true}]})",
       "21 07 00 00 00 FF FF FF FF 01 07 00 00 00 02 05 00 00 00 08 01"},
      {R"({"command":1,"params":[{"kind":"String","value":""},{"kind":"Byte","value":200},{"kind":"Integer","value":-1}]})",
       "01 00 00 00 00 78 00 00 00 00 0C 00 00 00 03 00 00 00 00 01 C8 02 FF FF FF FF"},
      {R"({"command":1,"params":[{"kind":"DateTime","value":0.0},{"kind":"Stream","hex":""},{"kind":"Boolean","value":false}]})",
       "01 00 00 00 00 78 00 00 00 00 10 00 00 00 0A 00 00 00 00 00 00 00 00 04 00 00 00 00 08 00"},
  };
  for (const Case& c : lCases) {
    // Encode reads one command per line, hence the newline; its output ends in one too.
    const TRun lRun = Encode(std::string(c.json) + "\n");
    EXPECT_EQ(lRun.rc, 0) << lRun.err;
    EXPECT_EQ(lRun.out, std::string(c.hex) + "\n");
    // and back: decode prints the same command, missing fields at their defaults
    const TqorJson lIn = TqorJson::parse(c.json);
    // Decode prints every field, so the expectation fills in those the input left out: message_id
    // 0, timeout 120, answer false.
    const TqorJson lExpected = {{"command", lIn["command"]},
                                {"message_id", lIn.value("message_id", 0)},
                                {"timeout", lIn.value("timeout", 120)},
                                {"answer", lIn.value("answer", false)},
                                {"params", lIn["params"]}};
    const TRun lBack = Decode(c.hex);
    EXPECT_EQ(lBack.rc, 0);
    // Compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(TqorJson::parse(lBack.out), lExpected);
  }
}

TEST(WireTool, EveryKindSurvivesEncodeAndDecode) {
  // A 1x1 BMP file as Qt writes it is produced by encoding a bitmap once.
  const std::string lLine =
      R"({"command":31,"message_id":4097,"timeout":15,"answer":false,"params":[)"
      R"({"kind":"Byte","value":7},{"kind":"Integer","value":-5},{"kind":"String","value":"Grüße €"},)"
      R"({"kind":"Stream","hex":"00FF10"},{"kind":"CompressedStream","hex":"414141414141"},)"
      R"({"kind":"BufferedStream","hex":"C0FFEE"},{"kind":"Boolean","value":true},)"
      R"({"kind":"EncryptedString","value":"geheim"},{"kind":"DateTime","value":45000.5}]})";
  // Each of the nine kinds, including non-ASCII text and the encrypted string, must decode to
  // exactly the input JSON.
  const TRun lWire = Encode(lLine + "\n");
  ASSERT_EQ(lWire.rc, 0) << lWire.err;
  const TRun lBack = Decode(lWire.out);
  ASSERT_EQ(lBack.rc, 0);
  EXPECT_EQ(TqorJson::parse(lBack.out), TqorJson::parse(lLine));
}

TEST(WireTool, BitmapIsShownAsBmpWithItsSize) {
  // 2x1 24-bit BMP: 54-byte header and one row padded to 8 bytes.
  const std::string lBmp =
      "424D3E000000000000003600000028000000020000000100000001001800000000000800000000000000000000000000000000000000"
      "0000FF00FF000000";
  // The bitmap goes in as a BMP file's hex; decode reports width and height beside it.
  const TRun lWire = Encode(R"({"command":1,"params":[{"kind":"Bitmap","hex":")" + lBmp + "\"}]}\n");
  ASSERT_EQ(lWire.rc, 0) << lWire.err;
  const TqorJson lBack = TqorJson::parse(Decode(lWire.out).out);
  EXPECT_EQ(lBack["params"][0]["width"], 2);
  EXPECT_EQ(lBack["params"][0]["height"], 1);
  EXPECT_EQ(lBack["params"][0]["hex"].get<std::string>().substr(0, 4), "424D");
}

TEST(WireTool, DecodeReportsIncompleteAndBadCommandsAndGoesOn) {
  // 1: String that claims 16 bytes but has 2 -> error line; 2: fine; then 5 stray bytes.
  const std::string lInput =
      "01 01 00 00 00 78 00 00 00 00 07 00 00 00 03 10 00 00 00 61 62"
      " 1E 02 00 00 00 0F 00 00 00 00 00 00 00 00"
      " 1E 02 00 00 00";
  // An error line for the first command, the second decoded normally, then the count of leftover
  // bytes; any such problem gives exit code 1.
  const TRun lRun = Decode(lInput);
  EXPECT_EQ(lRun.rc, 1);
  std::istringstream lLines(lRun.out);
  std::string l1, l2, l3;
  std::getline(lLines, l1);
  std::getline(lLines, l2);
  std::getline(lLines, l3);
  EXPECT_TRUE(TqorJson::parse(l1).contains("error")) << l1;
  EXPECT_EQ(TqorJson::parse(l1)["command"], 1);
  EXPECT_EQ(TqorJson::parse(l2)["command"], 30);
  EXPECT_EQ(l3, R"({"incomplete":5})");
}

TEST(WireTool, BadInputIsAUsageError) {
  // "0G" is not hex, a usage error rather than a bad command.
  const TRun lHex = Decode("1E 0G");
  EXPECT_EQ(lHex.rc, 2);
  EXPECT_FALSE(lHex.err.empty());
  // Malformed JSON, no command, command 300, an unknown kind, a string where a number belongs and
  // hex that is no BMP each stop encoding with code 2, naming the input line.
  for (const char* lLine : {"{", R"({"params":[]})", R"({"command":300})", R"({"command":1,"params":[{"kind":"Nope"}]})",
                            R"({"command":1,"params":[{"kind":"Integer","value":"5"}]})",
                            R"({"command":1,"params":[{"kind":"Bitmap","hex":"00"}]})"}) {
    const TRun lRun = Encode(std::string(lLine) + "\n");
    EXPECT_EQ(lRun.rc, 2) << lLine;
    EXPECT_NE(lRun.err.find("line 1"), std::string::npos) << lRun.err;
  }
}

TEST(WireTool, RcxEncodeCheckDecode) {
  const TRun lCode = RunTool(WireRcx, {"encode", "--pair", "challenge", "Grüße"});
  ASSERT_EQ(lCode.rc, 0) << lCode.err;
  // Strips the closing newline, leaving 128 hex characters.
  const std::string lHex = lCode.out.substr(0, lCode.out.size() - 1);
  EXPECT_EQ(lHex.size(), 128u);
  EXPECT_EQ(RunTool(WireRcx, {"check", "--pair", "challenge", lHex}).rc, 0);
  EXPECT_EQ(RunTool(WireRcx, {"decode", "--pair", "challenge", lHex}).out, "Grüße\n");
  // A code made with the challenge pair fails check and decode under the credential pair.
  EXPECT_EQ(RunTool(WireRcx, {"check", "--pair", "credential", lHex}).rc, 1);
  EXPECT_EQ(RunTool(WireRcx, {"decode", "--pair", "credential", lHex}).rc, 1);

  // With own keys, --field-len sets the length: 40 characters plus the newline.
  const TRun lOwn = RunTool(WireRcx, {"encode", "--key-a", std::string(20, 'a'), "--key-b", std::string(20, 'b'),
                                  "--field-len", "40", "x"});
  EXPECT_EQ(lOwn.out.size(), 41u);
  // The protocol pair's code length follows the value.
  EXPECT_EQ(RunTool(WireRcx, {"encode", "--pair", "protocol", "abcdefghij"}).out.size(), 29u);

  // No arguments, no pair, an unknown pair, an unknown action, or a named pair mixed with an own
  // key.
  for (TqorArgs lBad : {TqorArgs{}, TqorArgs{"encode", "x"}, TqorArgs{"encode", "--pair", "nope", "x"},
                        TqorArgs{"mangle", "--pair", "protocol", "x"},
                        TqorArgs{"encode", "--pair", "protocol", "--key-a", "k", "x"}}) {
    EXPECT_EQ(RunTool(WireRcx, lBad).rc, 2);
  }
}

TEST(WireTool, Pwgen) {
  // 12 characters plus the newline.
  const TRun lRun = RunTool(WirePwgen, {"--length", "12", "--special", "--upper"});
  ASSERT_EQ(lRun.rc, 0);
  EXPECT_EQ(lRun.out.size(), 13u);
  // A length of 16 is refused with code 2 and this message.
  const TRun lBad = RunTool(WirePwgen, {"--length", "16"});
  EXPECT_EQ(lBad.rc, 2);
  EXPECT_NE(lBad.err.find("Length of password must be greater than 2 and less than 16"), std::string::npos);
}
