// What a client may send the server on the RAIL channel and on stdin:
// malformed lengths are refused whole, good messages decoded exactly.
#include "qorRailPdu.h"
#include "qorRdpControlIn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;

// Writes plValue little-endian, low byte first: 0x1234 goes out as 0x34 then 0x12.
void Put16(TBytes& pcOut, std::uint16_t plValue) {
  pcOut.push_back(static_cast<std::uint8_t>(plValue));
  pcOut.push_back(static_cast<std::uint8_t>(plValue >> 8));
}

// Each UTF-16 code unit becomes two bytes through Put16, with no byte-order mark and no
// terminator. The result is exactly twice the text's length, so u"a.exe" gives 10 bytes.
TBytes Utf16(const std::u16string& ptText) {
  TBytes lBytes;
  for (const char16_t lChar : ptText) Put16(lBytes, lChar);
  return lBytes;
}

// Lays out a 16-bit zero, then the three lengths, then the three texts back to back. The lengths
// are given apart from the texts so that a case can claim sizes the bytes do not have.
TBytes ExecBody(const TBytes& pcProgram, const TBytes& pcDir, const TBytes& pcArgs, std::uint16_t plProgramLength,
                std::uint16_t plDirLength, std::uint16_t plArgsLength) {
  TBytes lBody;
  Put16(lBody, 0);
  Put16(lBody, plProgramLength);
  Put16(lBody, plDirLength);
  Put16(lBody, plArgsLength);
  for (const TBytes* lPart : {&pcProgram, &pcDir, &pcArgs}) lBody.insert(lBody.end(), lPart->begin(), lPart->end());
  return lBody;
}

}  // namespace

TEST(RailPdu, SplitsBackToBackPdusAndRefusesBadLengths) {
  struct TCase {
    const char* ctName;
    TBytes ccMessage;
    int clPdus;  // -1: refused
  };
  // An empty message yields no PDUs rather than an error. One bad length anywhere, even after a
  // good PDU, makes the whole call throw.
  const std::vector<TCase> lCases = {
      {"empty", {}, 0},
      {"header only", {0x0B, 0x00, 0x04, 0x00}, 1},
      {"two", {0x0B, 0x00, 0x08, 0x00, 1, 0, 0, 0, 0x05, 0x00, 0x04, 0x00}, 2},
      {"length below header wraps", {0x0B, 0x00, 0x02, 0x00}, -1},
      {"length zero", {0x0B, 0x00, 0x00, 0x00}, -1},
      {"length beyond message", {0x0B, 0x00, 0x09, 0x00, 1, 0, 0, 0}, -1},
      {"header cut", {0x0B, 0x00, 0x04}, -1},
      {"trailing partial header", {0x0B, 0x00, 0x04, 0x00, 0x01}, -1},
  };
  for (const TCase& lCase : lCases) {
    SCOPED_TRACE(lCase.ctName);
    // A negative clPdus marks a message that SplitRailPdus must throw on; otherwise only the count
    // of PDUs is checked.
    if (lCase.clPdus < 0) {
      EXPECT_THROW(SplitRailPdus(lCase.ccMessage), EqorRailError);
    } else {
      EXPECT_EQ(SplitRailPdus(lCase.ccMessage).size(), static_cast<std::size_t>(lCase.clPdus));
    }
  }
}

TEST(RailPdu, DecodesTheExecRequest) {
  const TBytes lProgram = Utf16(u"C:\\Apps\\app.exe");
  const TBytes lDir = Utf16(u"C:\\Apps\\");
  const TBytes lArgs = Utf16(u"/session 42 \u00e4");
  // Each length passed is the UTF-16 byte count, twice the characters, so all three match the
  // bytes sent.
  const TqorRailExec lExec = ParseRailExec(ExecBody(lProgram, lDir, lArgs, static_cast<std::uint16_t>(lProgram.size()),
                                                    static_cast<std::uint16_t>(lDir.size()),
                                                    static_cast<std::uint16_t>(lArgs.size())));
  EXPECT_EQ(lExec.ctProgram, "C:\\Apps\\app.exe");
  EXPECT_EQ(lExec.ctWorkDir, "C:\\Apps\\");
  // The decoder turns UTF-16 into UTF-8: U+00E4 arrives as one code unit and must come out as the
  // two bytes C3 A4.
  EXPECT_EQ(lExec.ctArguments, "/session 42 \xC3\xA4");
}

TEST(RailPdu, RefusesExecRequestsWithLengthsOutOfBounds) {
  const TBytes lProgram = Utf16(u"a.exe");
  // Twice the five characters of "a.exe", so 10.
  const auto lSize = static_cast<std::uint16_t>(lProgram.size());
  struct TCase {
    const char* ctName;
    TBytes ccBody;
  };
  // Each case breaks one bound: a body shorter than ExecBody's eight leading bytes, a zero program
  // length, a claim of 12 bytes where 10 were sent, an odd 9 that no UTF-16 text can have, sizes
  // past the program or argument limits, and a directory length of 8 with no bytes behind it.
  const std::vector<TCase> lCases = {
      {"cut before lengths", {0, 0, 2, 0}},
      {"no program", ExecBody({}, {}, {}, 0, 0, 0)},
      {"program longer than sent", ExecBody(lProgram, {}, {}, static_cast<std::uint16_t>(lSize + 2), 0, 0)},
      {"odd length", ExecBody(lProgram, {}, {}, static_cast<std::uint16_t>(lSize - 1), 0, 0)},
      {"program over the limit", ExecBody(TBytes(522, 'a'), {}, {}, 522, 0, 0)},
      {"arguments over the limit", ExecBody(lProgram, {}, TBytes(16002, 'a'), lSize, 0, 16002)},
      {"directory claimed but absent", ExecBody(lProgram, {}, {}, lSize, 8, 0)},
  };
  for (const TCase& lCase : lCases) {
    SCOPED_TRACE(lCase.ctName);
    EXPECT_THROW(ParseRailExec(lCase.ccBody), EqorRailError);
  }
}

TEST(RailPdu, SystemCommandMustBeExactlyItsSize) {
  // Exactly six bytes. The first four, read little-endian, give the window id 0x00020001, and the
  // last two give 0xF060.
  const TqorRailSysCommand lCommand = ParseRailSysCommand(TBytes{0x01, 0x00, 0x02, 0x00, 0x60, 0xF0});
  EXPECT_EQ(lCommand.clWindowId, 0x00020001u);
  EXPECT_EQ(lCommand.clCommand, 0xF060u);
  // One byte short and one byte extra are both refused, so the size must match exactly.
  EXPECT_THROW(ParseRailSysCommand(TBytes{0x01, 0x00, 0x02, 0x00, 0x60}), EqorRailError);
  EXPECT_THROW(ParseRailSysCommand(TBytes{0x01, 0x00, 0x02, 0x00, 0x60, 0xF0, 0x00}), EqorRailError);
}

TEST(RailPdu, ExecResultCarriesALengthThatMatchesItsName) {
  const TBytes lPdu = RailExecResultPdu(0, 5, 0, "x.exe");
  // The name "x.exe" takes 10 bytes in UTF-16. The little-endian 16-bit value at offset 2 must
  // equal the whole PDU's size of 26.
  ASSERT_EQ(lPdu.size(), 4u + 12u + 10u);
  EXPECT_EQ(lPdu[2] | (lPdu[3] << 8), static_cast<int>(lPdu.size()));
  // The name's byte length sits little-endian at offsets 14 and 15.
  EXPECT_EQ(lPdu[14] | (lPdu[15] << 8), 10);
  // A name too long for the field is cut to it.
  const TBytes lLong = RailExecResultPdu(0, 0, 0, std::string(1000, 'a'));
  EXPECT_EQ(lLong[14] | (lLong[15] << 8), static_cast<int>(clMaxRailPath));
}

TEST(RdpControl, ParsesOnlyTheKnownActions) {
  // Extra keys are ignored. An action that is unknown, not a string, not inside an object, in
  // cut-off JSON, or an empty line all give raUnknown.
  const std::vector<std::pair<std::string, TqorRdpAction>> lCases = {
      {R"({"action":"close_window"})", raCloseWindow},
      {R"({"action":"logoff","extra":1})", raLogoff},
      {R"({"action":"reboot"})", raUnknown},
      {R"({"action":7})", raUnknown},
      {R"(["action","logoff"])", raUnknown},
      {R"({"action":"logoff")", raUnknown},
      {"", raUnknown},
  };
  for (const auto& [lLine, lAction] : lCases) EXPECT_EQ(ParseRdpControlLine(lLine), lAction) << lLine;
}

TEST(RdpControl, CutsLinesAcrossPiecesAndDropsWhatItCannotUse) {
  // Five lines: logoff, the unknown reboot, a close_window padded with clMaxLine blanks so its
  // line is too long, a plain close_window, and a logoff with no line end.
  const std::string lInput = std::string(R"({"action":"logoff"})") + "\n" + R"({"action":"reboot"})" + "\n" +
                             R"({"action":"close_window"})" + std::string(TqorRdpControlLines::clMaxLine, ' ') + "\n" +
                             R"({"action":"close_window"})" + "\n" + R"({"action":"logoff"})";
  // Pieces of 1 and 7 bytes cut lines at every place, including inside the overlong line; the
  // whole input at once checks the plain case.
  for (const std::size_t lPiece : {std::size_t{1}, std::size_t{7}, lInput.size()}) {
    // A fresh reader for each piece size, so no partial line carries over between runs.
    TqorRdpControlLines lLines;
    std::vector<TqorRdpAction> lActions;
    for (std::size_t lAt = 0; lAt < lInput.size(); lAt += lPiece) {
      lLines.Add(std::string_view(lInput).substr(lAt, lPiece), lActions);
    }
    // The unknown line and the one too long are dropped; the last has no end yet.
    EXPECT_EQ(lActions, (std::vector<TqorRdpAction>{raLogoff, raCloseWindow})) << "pieces of " << lPiece;
    // The line end completes the held logoff, which adds the third action.
    lLines.Add("\n", lActions);
    EXPECT_EQ(lActions.size(), 3u);
  }
}
