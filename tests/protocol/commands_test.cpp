/*
 * Checks the helpers that build and read each protocol command: the Make functions that create
 * requests, the Set...Answer functions that replace a received request's parameters with an
 * answer, and the Read functions that turn received parameters back into typed values. KindsOf
 * names a command's parameter kinds in order, OverTheWire writes only the parameters and parses
 * them into a fresh command as the peer would, and With builds raw parameter lists such as a
 * malformed peer might send. The last test pins how FileInfoPath takes the path out of a file info
 * text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "qorProtocolCommands.h"
#include "wire_helpers.h"

namespace {

// The kind names of a command's parameters, in order: "String Integer ...".
std::string KindsOf(const TqorBaseProtocolCommand& pcCommand) {
  std::string lKinds;
  for (int i = 0; i < pcCommand.ParamCount(); ++i) {
    const TqorBaseProtocolParam& lParam = pcCommand.GetParam(i);
    if (!lKinds.empty()) lKinds += ' ';
    // The dynamic type of each parameter is looked up in the parameter register, so the text holds
    // registered kind names, not C++ type names.
    lKinds += ParamsRegister().ItemByClass(typeid(lParam))->ParamClass().ctName;
  }
  return lKinds;
}

// What the other side reads: the parameters through their wire bytes.
std::unique_ptr<TqorBaseProtocolCommand> OverTheWire(TqorBaseProtocolCommand& pcCommand) {
  // Only the parameter bytes travel, not the header, so readers see just what ReadParams rebuilds
  // from the wire.
  auto lReceived = Received(ParamsOf(pcCommand));
  lReceived->ReadParams();
  return lReceived;
}

// A received request whose parameters the answer replaces.
TqorProtocolCommand& Answered(TqorProtocolCommand& pcCommand, const std::function<void(TqorProtocolCommand&)>& pcSet) {
  // The request parameter goes in before the setter runs; a setter that appended instead of
  // replacing would leave a leading String in every answer row and in front of every answer read.
  pcCommand.Add<TqorProtocolStringParam>("request parameter");
  pcSet(pcCommand);
  return pcCommand;
}

// A command carrying the given parameters, as a malformed peer might send it.
std::unique_ptr<TqorBaseProtocolCommand> With(const std::function<void(TqorBaseProtocolCommand&)>& pcAdd) {
  // The code 1 never reaches the readers, since OverTheWire sends only the parameters.
  auto lCommand = std::make_unique<TqorProtocolCommand>(1);
  pcAdd(*lCommand);
  return lCommand;
}

// The literal is split because \xDF followed directly by e would be read as one longer hex escape;
// the separate "e" keeps the bytes as written.
const std::string ctHighText =
    "Gr\xFC\xDF"
    "e";  // 8-bit text goes through unchanged

}  // namespace

// The parameters each command carries, in the order the other side reads
// them: a swapped pair here would pass every round trip and still break the
// peer.
TEST(ProtocolCommands, EachCommandCarriesItsParameterKinds) {
  // A set ccRequest makes a request row, checked for code and kinds; a null one makes an answer
  // row, where chBuild fills an answer on a fresh request and clCommand stays 0 and unused.
  struct TqorCase {
    const char* ctName;
    std::function<void(TqorProtocolCommand&)> chBuild;  // fills a received request's answer, or is ignored
    TqorCommandPtr ccRequest;                           // a request, or null for an answer row
    int clCommand;
    const char* ctKinds;
  };
  // Small differences matter here: passing file info, even an empty one, adds a trailing String to
  // a chunk answer; a refused register or a cancelled file name sends only the Boolean; a
  // challenge answer without a version drops its second String.
  const TqorCase laCases[] = {
      {"register", nullptr, MakeRegisterCommand({"m", "p", "s"}), 10, "String String String"},
      {"register answer",
       [](auto& c) {
         // Five fields give six parameters: a leading Boolean, then host, port, the mode as a
         // Byte, login and start command.
         SetRegisterAnswer(c, {"h", 3389, 1, "l", "s"});
       },
       nullptr, 0, "Boolean String Integer Byte String String"},
      {"register refused", [](auto& c) { SetBooleanAnswer(c, false); }, nullptr, 0, "Boolean"},
      {"check alive", nullptr, MakeCommand(ciCheckAlive), 30, ""},
      {"terminate", nullptr, MakeCommand(ciTerminate), 32, ""},
      {"document chunk", nullptr, MakeDocumentChunkCommand({5, 0, "abcde", "SAVE=x"}), 31,
       "Integer Integer Stream String"},
      {"chunk answer of the server", [](auto& c) { SetDocumentChunkAnswer(c, true, 7); }, nullptr, 0,
       "Boolean Integer"},
      {"chunk answer of the client", [](auto& c) { SetDocumentChunkAnswer(c, false, 7, ""); }, nullptr, 0,
       "Boolean Integer String"},
      {"scanner profiles", nullptr, MakeCommand(ciScannerProfiles), 33, ""},
      {"scanner profiles answer",
       [](auto& c) {
         // Each profile becomes its own String after the Boolean, so the parameter count follows
         // the length of the list.
         SetScannerProfilesAnswer(c, {"a", "b"});
       },
       nullptr, 0, "Boolean String String"},
      {"open url", nullptr, MakeOpenURLCommand("https://example.org"), 34, "String"},
      {"load file name", nullptr, MakeFileNameCommand(ifrLoad, {"*.pdf", "pdf"}), 35, "String String"},
      {"save file name", nullptr, MakeFileNameCommand(ifrSave, {"*.pdf", "pdf"}), 36, "String String"},
      {"file name chosen", [](auto& c) { SetFileNameAnswer(c, "a.pdf"); }, nullptr, 0, "Boolean String"},
      {"file name cancelled", [](auto& c) { SetFileNameAnswer(c, std::nullopt); }, nullptr, 0, "Boolean"},
      {"load file", nullptr, MakeLoadFileCommand({"LOAD=x", 0}), 37, "String Integer"},
      {"load file chunk",
       [](auto& c) {
         // The Boolean is followed by handle, total and the bytes as a Stream; with std::nullopt
         // only the Boolean goes.
         SetLoadFileAnswer(c, TqorLoadFileChunk{4, 9, "abc"});
       },
       nullptr, 0, "Boolean Integer Integer Stream"},
      {"load file, no transfer", [](auto& c) { SetLoadFileAnswer(c, std::nullopt); }, nullptr, 0, "Boolean"},
      {"challenge", nullptr, MakeChallengeCommand({"C0DE", "1.0"}), 100, "String String"},
      {"challenge answer",
       [](auto& c) {
         // Unlike the other answers, a challenge answer has no leading Boolean: only the plain
         // text and, when given, the version.
         SetChallengeAnswer(c, {"plain", "2.0"});
       },
       nullptr, 0, "String String"},
      {"challenge answer without version",
       [](auto& c) {
         SetChallengeAnswer(c, {"plain", std::nullopt});
       },
       nullptr, 0, "String"},
  };
  for (const TqorCase& c : laCases) {
    // Request rows check the code as built; answer rows have no code of their own, since they sit
    // on a request of code 1.
    if (c.ccRequest) {
      EXPECT_EQ(c.ccRequest->Command(), c.clCommand) << c.ctName;
      EXPECT_EQ(KindsOf(*c.ccRequest), c.ctKinds) << c.ctName;
    } else {
      TqorProtocolCommand lRequest(1);
      EXPECT_EQ(KindsOf(Answered(lRequest, c.chBuild)), c.ctKinds) << c.ctName;
    }
  }
}

TEST(ProtocolCommands, WhatOneSideBuildsTheOtherReadsBack) {
  // The explicit length keeps the embedded zero and the FF byte; built from a plain C string the
  // array would stop at the zero.
  const QByteArray lChunk("\x00\x01\xFF", 3);
  // Each case is a lambda so that a failed ASSERT returns from that lambda only and the loop goes
  // on to the next case, which SCOPED_TRACE names.
  const std::pair<const char*, std::function<void()>> laCases[] = {
      {"register",
       [&] {
         const auto lRead = ReadRegisterRequest(*OverTheWire(*MakeRegisterCommand({ctHighText, "pw", "{id}"})));
         ASSERT_TRUE(lRead);
         EXPECT_EQ(lRead->ctMail, ctHighText);
         EXPECT_EQ(lRead->ctPassword, "pw");
         EXPECT_EQ(lRead->ctSessionID, "{id}");
       }},
      {"register answer",
       [&] {
         TqorProtocolCommand lCommand(ciRegister);
         const auto lRead = ReadRegisterAnswer(*OverTheWire(Answered(lCommand, [](auto& c) {
           SetRegisterAnswer(c, {"10.0.0.5", 3389, 1, "anna", "x %ID%"});
         })));
         ASSERT_TRUE(lRead);
         EXPECT_EQ(lRead->ctTunnelHost, "10.0.0.5");
         EXPECT_EQ(lRead->clTunnelPort, 3389);
         EXPECT_EQ(lRead->coMode, 1);
         EXPECT_EQ(lRead->ctLogin, "anna");
         EXPECT_EQ(lRead->ctStartCommand, "x %ID%");
       }},
      {"document chunk",
       [&] {
         // Handle -1 checks that a negative Integer survives; the chunk carries a zero byte and
         // the file info carries 8-bit text.
         const auto lRead = ReadDocumentChunk(*OverTheWire(*MakeDocumentChunkCommand({300, -1, lChunk, ctHighText})));
         ASSERT_TRUE(lRead);
         EXPECT_EQ(lRead->clTotal, 300);
         EXPECT_EQ(lRead->clHandle, -1);
         EXPECT_EQ(lRead->ccChunk, lChunk);
         EXPECT_EQ(lRead->ctFileInfo, ctHighText);
       }},
      {"chunk answer with file info",
       [&] {
         TqorProtocolCommand lCommand(ciDocumentChunk);
         const auto lRead = ReadDocumentChunkAnswer(
             *OverTheWire(Answered(lCommand, [](auto& c) { SetDocumentChunkAnswer(c, true, 41, "SAVE=a"); })));
         ASSERT_TRUE(lRead);
         EXPECT_TRUE(lRead->cbAccepted);
         EXPECT_EQ(lRead->clHandle, 41);
         EXPECT_EQ(lRead->ctFileInfo, "SAVE=a");
       }},
      {"chunk answer without file info",
       [&] {
         TqorProtocolCommand lCommand(ciDocumentChunk);
         const auto lRead = ReadDocumentChunkAnswer(
             *OverTheWire(Answered(lCommand, [](auto& c) { SetDocumentChunkAnswer(c, false, 0); })));
         ASSERT_TRUE(lRead);
         EXPECT_FALSE(lRead->cbAccepted);
         EXPECT_EQ(lRead->clHandle, 0);
         // With no file info passed, no trailing String is sent and the reader reports the file
         // info as absent.
         EXPECT_FALSE(lRead->ctFileInfo);
       }},
      {"scanner profiles, none",
       [&] {
         TqorProtocolCommand lCommand(ciScannerProfiles);
         const auto lRead = ReadScannerProfilesAnswer(
             *OverTheWire(Answered(lCommand, [](auto& c) { SetScannerProfilesAnswer(c, {}); })));
         ASSERT_TRUE(lRead);
         // An empty list is still a read value; in the next test a false Boolean for profiles
         // yields no value at all.
         EXPECT_TRUE(lRead->empty());
       }},
      {"open url",
       [&] { EXPECT_EQ(ReadOpenURLRequest(*OverTheWire(*MakeOpenURLCommand("https://a/?b=c"))), "https://a/?b=c"); }},
      {"file name",
       [&] {
         const auto lRead = ReadFileNameRequest(*OverTheWire(*MakeFileNameCommand(ifrSave, {"*.odt", ""})));
         ASSERT_TRUE(lRead);
         EXPECT_EQ(lRead->ctFilter, "*.odt");
         // An empty default extension is still sent and read back as an empty String, not dropped.
         EXPECT_EQ(lRead->ctDefaultExtension, "");
       }},
      {"file name chosen",
       [&] {
         TqorProtocolCommand lCommand(ciLoadFileName);
         const auto lRead =
             ReadFileNameAnswer(*OverTheWire(Answered(lCommand, [](auto& c) { SetFileNameAnswer(c, "C:\\a b.pdf"); })));
         ASSERT_TRUE(lRead);
         EXPECT_TRUE(lRead->cbChosen);
         EXPECT_EQ(lRead->ctFileName, "C:\\a b.pdf");
       }},
      {"file name cancelled",
       [&] {
         TqorProtocolCommand lCommand(ciLoadFileName);
         const auto lRead =
             ReadFileNameAnswer(*OverTheWire(Answered(lCommand, [](auto& c) { SetFileNameAnswer(c, std::nullopt); })));
         ASSERT_TRUE(lRead);
         // A cancelled choice reads as a value with cbChosen false, not as a failed read.
         EXPECT_FALSE(lRead->cbChosen);
       }},
      {"load file",
       [&] {
         const auto lRead = ReadLoadFileRequest(*OverTheWire(*MakeLoadFileCommand({"LOAD=a", 12})));
         ASSERT_TRUE(lRead);
         EXPECT_EQ(lRead->ctFileInfo, "LOAD=a");
         EXPECT_EQ(lRead->clHandle, 12);
       }},
      {"load file chunk",
       [&] {
         TqorProtocolCommand lCommand(ciLoadFile);
         const auto lRead = ReadLoadFileAnswer(*OverTheWire(Answered(lCommand, [&](auto& c) {
           SetLoadFileAnswer(c, TqorLoadFileChunk{12, 3, lChunk});
         })));
         // The chunk is optional inside the answer, so both are checked before the chunk fields
         // are used.
         ASSERT_TRUE(lRead && lRead->ccChunk);
         EXPECT_TRUE(lRead->cbAccepted);
         EXPECT_EQ(lRead->ccChunk->clHandle, 12);
         EXPECT_EQ(lRead->ccChunk->clTotal, 3);
         EXPECT_EQ(lRead->ccChunk->ccChunk, lChunk);
       }},
      {"challenge",
       [&] {
         const auto lRead = ReadChallengeRequest(*OverTheWire(*MakeChallengeCommand({"ABC123", "1.2"})));
         ASSERT_TRUE(lRead);
         EXPECT_EQ(lRead->ctCode, "ABC123");
         EXPECT_EQ(lRead->ctClientVersion, "1.2");
       }},
      {"challenge answer",
       [&] {
         TqorProtocolCommand lCommand(ciChallenge);
         const auto lRead = ReadChallengeAnswer(*OverTheWire(Answered(lCommand, [](auto& c) {
           SetChallengeAnswer(c, {"x", "v"});
         })));
         ASSERT_TRUE(lRead);
         EXPECT_EQ(lRead->ctPlain, "x");
         EXPECT_EQ(lRead->ctServerVersion, "v");
       }},
  };
  for (const auto& [lName, lCheck] : laCases) {
    SCOPED_TRACE(lName);
    lCheck();
  }
}

// A peer that leaves out a parameter or sends one of another kind must not
// be read as if it had sent a value.
TEST(ProtocolCommands, ReadersRefuseWhatIsMissingOrOfAnotherKind) {
  using TqorAdd = std::function<void(TqorBaseProtocolCommand&)>;
  using TqorRead = std::function<bool(const TqorBaseProtocolCommand&)>;  // true: read something
  // Adds the two leading Integers of a document chunk, total 3 and handle 0, so the chunk rows
  // below fail only on what follows them.
  const auto lChunkOk = [](TqorBaseProtocolCommand& c) {
    c.Add<TqorProtocolIntegerParam>(3);
    c.Add<TqorProtocolIntegerParam>(0);
  };
  // Every row must come back empty after the round trip. A refused register answer or a refused
  // profile list gives no value, while a cancelled file name, tested above, still reads.
  const std::tuple<const char*, TqorAdd, TqorRead> laCases[] = {
      {"register without password", [](auto& c) { c.template Add<TqorProtocolStringParam>("m"); },
       [](auto& c) { return ReadRegisterRequest(c).has_value(); }},
      {"register, mail as Integer",
       [](auto& c) {
         // The first parameter is an Integer where a String belongs.
         c.template Add<TqorProtocolIntegerParam>(1);
         c.template Add<TqorProtocolStringParam>("p");
       },
       [](auto& c) { return ReadRegisterRequest(c).has_value(); }},
      {"register answer: yes without tunnel data", [](auto& c) { c.template Add<TqorProtocolBooleanParam>(true); },
       [](auto& c) { return ReadRegisterAnswer(c).has_value(); }},
      {"register answer: refused", [](auto& c) { c.template Add<TqorProtocolBooleanParam>(false); },
       [](auto& c) { return ReadRegisterAnswer(c).has_value(); }},
      {"register answer: mode as Integer",
       [](auto& c) {
         c.template Add<TqorProtocolBooleanParam>(true);
         c.template Add<TqorProtocolStringParam>("h");
         c.template Add<TqorProtocolIntegerParam>(1);
         // The fourth parameter is an Integer where the answer carries the mode as a Byte, so a
         // value that would fit is still refused for its kind.
         c.template Add<TqorProtocolIntegerParam>(1);
         c.template Add<TqorProtocolStringParam>("l");
         c.template Add<TqorProtocolStringParam>("s");
       },
       [](auto& c) { return ReadRegisterAnswer(c).has_value(); }},
      {"chunk without file info",
       [&](auto& c) {
         lChunkOk(c);
         // The Stream is there but the trailing file info String is missing.
         c.template Add<TqorProtocolStreamParam>(QByteArray("abc"));
       },
       [](auto& c) { return ReadDocumentChunk(c).has_value(); }},
      {"chunk as String",
       [&](auto& c) {
         lChunkOk(c);
         // The chunk bytes come as a String where a Stream belongs.
         c.template Add<TqorProtocolStringParam>("abc");
         c.template Add<TqorProtocolStringParam>("SAVE=x");
       },
       [](auto& c) { return ReadDocumentChunk(c).has_value(); }},
      {"chunk answer without Boolean", [](auto& c) { c.template Add<TqorProtocolIntegerParam>(4); },
       [](auto& c) { return ReadDocumentChunkAnswer(c).has_value(); }},
      {"empty answer", [](auto&) {}, [](auto& c) { return ReadBooleanAnswer(c).has_value(); }},
      {"profiles refused", [](auto& c) { c.template Add<TqorProtocolBooleanParam>(false); },
       [](auto& c) { return ReadScannerProfilesAnswer(c).has_value(); }},
      {"open url without url", [](auto&) {}, [](auto& c) { return ReadOpenURLRequest(c).has_value(); }},
      {"file name without extension", [](auto& c) { c.template Add<TqorProtocolStringParam>("*.pdf"); },
       [](auto& c) { return ReadFileNameRequest(c).has_value(); }},
      {"file name chosen without a name", [](auto& c) { c.template Add<TqorProtocolBooleanParam>(true); },
       [](auto& c) { return ReadFileNameAnswer(c).has_value(); }},
      {"load file without handle", [](auto& c) { c.template Add<TqorProtocolStringParam>("LOAD=x"); },
       [](auto& c) { return ReadLoadFileRequest(c).has_value(); }},
      {"load file answer without Boolean", [](auto& c) { c.template Add<TqorProtocolIntegerParam>(1); },
       [](auto& c) { return ReadLoadFileAnswer(c).has_value(); }},
      {"load file answer with half a chunk",
       [](auto& c) {
         c.template Add<TqorProtocolBooleanParam>(true);
         c.template Add<TqorProtocolIntegerParam>(1);
         // A chunk's Boolean and two Integers arrive without its Stream: the answer is still read
         // and only its chunk is refused, so this row checks ccChunk.
         c.template Add<TqorProtocolIntegerParam>(3);
       },
       [](auto& c) { return ReadLoadFileAnswer(c)->ccChunk.has_value(); }},
      {"challenge without code", [](auto& c) { c.template Add<TqorProtocolIntegerParam>(1); },
       [](auto& c) { return ReadChallengeRequest(c).has_value(); }},
      {"challenge answer as Boolean", [](auto& c) { c.template Add<TqorProtocolBooleanParam>(true); },
       [](auto& c) { return ReadChallengeAnswer(c).has_value(); }},
  };
  for (const auto& [lName, lAdd, lRead] : laCases) {
    // Each list goes through the wire first, so readers see the parameters as ReadParams rebuilt
    // them.
    EXPECT_FALSE(lRead(*OverTheWire(*With(lAdd)))) << lName;
  }
}

TEST(ProtocolCommands, FileInfoPathIsTheTextAfterItsPrefix) {
  struct TqorCase {
    const char* ctInfo;
    std::string_view ctPrefix;
    std::optional<QString> ctPath;
  };
  // Only an exact, case-sensitive prefix at the very start matches; everything after it is the
  // path, further = signs included, and a bare prefix gives an empty path instead of no path.
  const TqorCase laCases[] = {
      {"SAVE=C:\\Users\\anna\\Brief.pdf", ctInfoSave, QStringLiteral("C:\\Users\\anna\\Brief.pdf")},
      {"SAVE=/home/u/a=b/x=1.pdf", ctInfoSave, QStringLiteral("/home/u/a=b/x=1.pdf")},
      {"SAVE=", ctInfoSave, QString()},
      {"LOAD=brief.odt", ctInfoLoad, QStringLiteral("brief.odt")},
      {"LOAD=brief.odt", ctInfoSave, std::nullopt},
      {"save=x", ctInfoSave, std::nullopt},
      {"SAVE", ctInfoSave, std::nullopt},
      {" SAVE=x", ctInfoSave, std::nullopt},
  };
  for (const TqorCase& c : laCases) {
    EXPECT_EQ(FileInfoPath(QString::fromUtf8(c.ctInfo), c.ctPrefix), c.ctPath) << c.ctInfo;
  }
}
