// The self-update without its dialog: names, the version check, progress,
// chunk decoding, and downloads that succeed or break off, against the
// reference dispatcher over HTTPS.
#include "qorServiceError.h"
#include "qorServiceTestSupport.h"
#include "qorUpdateCheck.h"
#include "qorUpdateDownload.h"

#include "qorDispatcherSoap.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>

// PreviousBuildName replaces .exe in any letter case inside the last path component by $00, and
// appends $00 when that component has none; a folder named tools.exe is left alone, while
// my.exe.old becomes my$00.old.
TEST(UpdateNames, PreviousBuildReplacesExeInTheFileNameOnly) {
  const std::vector<std::pair<QString, QString>> lCases = {
      {"C:/Programme/Delvano/DelvanoRemote.exe", "C:/Programme/Delvano/DelvanoRemote$00"},
      {"C:/Programme/Delvano/DELVANOREMOTE.EXE", "C:/Programme/Delvano/DELVANOREMOTE$00"},
      {"/opt/delvano/bin/delvano-remote", "/opt/delvano/bin/delvano-remote$00"},
      {"/srv/tools.exe/delvano-remote", "/srv/tools.exe/delvano-remote$00"},
      {"/srv/tools.exe/DelvanoRemote.Exe", "/srv/tools.exe/DelvanoRemote$00"},
      {"/srv/my.exe.old", "/srv/my$00.old"},
      {"delvano-remote", "delvano-remote$00"},
  };
  for (const auto& [lProgram, lPrevious] : lCases) {
    EXPECT_EQ(PreviousBuildName(lProgram), lPrevious);
    // The name must differ from the program's own, since after a download both files lie side by
    // side.
    EXPECT_NE(PreviousBuildName(lProgram), lProgram);
  }
}

TEST(UpdateCheck, OffersAnyOtherNonEmptyVersion) {
  struct TqorVersionCase {
    QString ctService, ctLocal;
    bool cbOffered;
  };
  for (const TqorVersionCase& lCase : std::vector<TqorVersionCase>{{"", "0.1.0.0", false},
                                                                   {"0.1.0.0", "0.1.0.0", false},
                                                                   {"0.1.0.1", "0.1.0.0", true},
                                                                   {"0.0.9.0", "0.1.0.0", true},
                                                                   {"0.1.0.0 ", "0.1.0.0", true},
                                                                   {"0.1.0.0", "0.0.0.0", true}}) {
    EXPECT_EQ(NeedsUpdate(lCase.ctService, lCase.ctLocal), lCase.cbOffered) << lCase.ctService.toStdString();
  }
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$")).match(LocalVersion()).hasMatch())
      << LocalVersion().toStdString();
}

TEST(UpdateCheck, RemovesThePreviousBuildAndAsksTheService) {
  TqorTestDispatcher lDispatcher;
  QTemporaryDir lFolder;
  const QString lProgram = lFolder.filePath(QStringLiteral("delvano-remote"));
  const auto lService =
      GetDelvano_RemotePortType(false, lDispatcher.EndpointText(), TestClient(lDispatcher.EndpointText()));

  WriteFile(PreviousBuildName(lProgram).toStdString(), "old");
  EXPECT_FALSE(CheckForUpdate(*lService, QString(), lProgram, QStringLiteral("0.1.0.0")));
  EXPECT_FALSE(QFile::exists(PreviousBuildName(lProgram)));
  EXPECT_TRUE(lDispatcher.Requests().empty());  // no login, no question to the service

  EXPECT_TRUE(CheckForUpdate(*lService, ctAnnaMail, lProgram, QStringLiteral("0.1.0.0")));
  EXPECT_FALSE(CheckForUpdate(*lService, ctAnnaMail, lProgram, QStringLiteral("0.1.0.1")));
}

// ProgressPercent rounds halves to even: 1/8 is 12.5 and gives 12, 3/8 is 37.5 and gives 38, 1/200
// is 0.5 and gives 0, 3/200 is 1.5 and gives 2. Near 2^31 it must not overflow: 1073741823 of
// 2147483647 lies just below half and gives 50.
TEST(UpdateProgress, RoundsHalvesToEven) {
  struct TqorProgressCase {
    qint64 clDone, clTotal;
    int clPercent;
  };
  for (const TqorProgressCase& lCase : std::vector<TqorProgressCase>{{0, 7, 0},
                                                                     {1, 8, 12},
                                                                     {3, 8, 38},
                                                                     {5, 8, 62},
                                                                     {7, 8, 88},
                                                                     {1, 200, 0},
                                                                     {3, 200, 2},
                                                                     {1, 3, 33},
                                                                     {2, 3, 67},
                                                                     {2147483646, 2147483647, 100},
                                                                     {1073741823, 2147483647, 50},
                                                                     {9, 9, 100}}) {
    EXPECT_EQ(ProgressPercent(lCase.clDone, lCase.clTotal), lCase.clPercent) << lCase.clDone << "/" << lCase.clTotal;
  }
}

// DecodeChunk skips CR and LF between groups and keeps zero bytes; a character outside the
// alphabet, padding alone, a single character, data after padding and a non-ASCII character must
// each throw EqorUpdateError with ufBadChunk.
TEST(UpdateChunks, DecodeBase64OrRefuse) {
  EXPECT_EQ(DecodeChunk(QStringLiteral("SGFsbG8=")), QByteArray("Hallo"));
  EXPECT_EQ(DecodeChunk(QStringLiteral("SGFs\r\nbG8=\n")), QByteArray("Hallo"));
  EXPECT_EQ(DecodeChunk(QStringLiteral("AP8A/w==")), QByteArray("\x00\xff\x00\xff", 4));
  for (const QString& lBad : {QStringLiteral("SGFs!G8="), QStringLiteral("===="), QStringLiteral("S"),
                              QStringLiteral("SGFsbG8=SGFs"), QStringLiteral("SGFsbG8ä")}) {
    try {
      DecodeChunk(lBad);
      ADD_FAILURE() << "decoded " << lBad.toStdString();
    } catch (const EqorUpdateError& lError) {
      EXPECT_EQ(lError.Failure(), ufBadChunk);
    }
  }
}

namespace {

// A program folder with a running build in it.
class UpdateDownload : public ::testing::Test {
 protected:
  // The ASSERT stops SetUp when no temporary folder could be made; the old build is a small shell
  // script with owner read, write and execute rights, so a download has an executable program to
  // replace.
  void SetUp() override {
    ASSERT_TRUE(ccFolder.isValid());
    ctProgram = ccFolder.filePath(QStringLiteral("delvano-remote"));
    WriteFile(ctProgram.toStdString(), ctOldBuild);
    QFile::setPermissions(ctProgram, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }

  // Each test gets its own service bound to the given endpoint, which is either the reference
  // dispatcher or a scripted server.
  std::unique_ptr<Delvano_RemotePortType> ServiceAt(const QString& ptEndpoint) const {
    return GetDelvano_RemotePortType(false, ptEndpoint, TestClient(ptEndpoint));
  }

  // The state every failed or refused update must leave: the old script's bytes in place, no
  // partial download file and no previous build beside the program.
  void ExpectUntouched() const {
    EXPECT_EQ(ReadFile(ctProgram.toStdString()), ctOldBuild);
    EXPECT_FALSE(QFile::exists(TqorUpdateDownload::PartialFileName(ctProgram)));
    EXPECT_FALSE(QFile::exists(PreviousBuildName(ctProgram)));
  }

  QTemporaryDir ccFolder;
  QString ctProgram;
  const QByteArray ctOldBuild = "#!/bin/sh\necho old build\n";
};

// True only if stat succeeds and the owner execute bit is set, so a missing file gives false.
bool IsExecutable(const QString& ptPath) {
  struct stat lStat {};
  return ::stat(ptPath.toLocal8Bit().constData(), &lStat) == 0 && (lStat.st_mode & S_IXUSR) != 0;
}

}  // namespace

// A 250000-byte build in 65536-byte chunks takes four chunk calls; Run reports 0 before the first
// and one percentage after each. Afterwards the previous build holds the old script, the partial
// file is gone and the program is executable.
TEST_F(UpdateDownload, ReplacesTheProgramAndReportsEveryChunk) {
  const QByteArray lBuild = SomeBytes(250000, 3);
  TqorTestDispatcher lDispatcher(65536, lBuild);
  const auto lService = ServiceAt(lDispatcher.EndpointText());
  TqorUpdateDownload lDownload(*lService, ctAnnaMail, ctProgram);
  std::vector<int> lProgress;
  lDownload.chOnProgress = [&](int plPercent) { lProgress.push_back(plPercent); };
  lDownload.Run();

  // 65536, 131072, 196608 and 250000 of 250000 bytes
  EXPECT_EQ(lProgress, (std::vector<int>{0, 26, 52, 79, 100}));
  EXPECT_EQ(ReadFile(ctProgram.toStdString()), lBuild);
  EXPECT_EQ(ReadFile(PreviousBuildName(ctProgram).toStdString()), ctOldBuild);
  EXPECT_FALSE(QFile::exists(TqorUpdateDownload::PartialFileName(ctProgram)));
  EXPECT_TRUE(IsExecutable(ctProgram));
}

// With one-byte chunks of an 8-byte build each step is an exact eighth: 12.5 and 62.5 go down to
// the even 12 and 62, while 37.5 and 87.5 go up to 38 and 88.
TEST_F(UpdateDownload, ProgressOfOneByteChunksRoundsHalvesToEven) {
  TqorTestDispatcher lDispatcher(1, "12345678");
  const auto lService = ServiceAt(lDispatcher.EndpointText());
  TqorUpdateDownload lDownload(*lService, ctAnnaMail, ctProgram);
  std::vector<int> lProgress;
  lDownload.chOnProgress = [&](int plPercent) { lProgress.push_back(plPercent); };
  lDownload.Run();
  EXPECT_EQ(lProgress, (std::vector<int>{0, 12, 25, 38, 50, 62, 75, 88, 100}));
  EXPECT_EQ(ReadFile(ctProgram.toStdString()), QByteArray("12345678"));
}

// The previous build takes the $00 name inside tools.exe, beside the program, and the program path
// itself receives the new bytes and stays executable.
TEST_F(UpdateDownload, ExeInAFolderNameStaysInPlace) {
  QDir(ccFolder.path()).mkpath(QStringLiteral("tools.exe"));
  const QString lProgram = ccFolder.filePath(QStringLiteral("tools.exe/DelvanoRemote.exe"));
  WriteFile(lProgram.toStdString(), ctOldBuild);
  TqorTestDispatcher lDispatcher(4096, SomeBytes(10000, 5));
  const auto lService = ServiceAt(lDispatcher.EndpointText());
  TqorUpdateDownload(*lService, ctAnnaMail, lProgram).Run();
  EXPECT_EQ(ReadFile(ccFolder.filePath(QStringLiteral("tools.exe/DelvanoRemote$00")).toStdString()), ctOldBuild);
  EXPECT_EQ(ReadFile(lProgram.toStdString()), SomeBytes(10000, 5));
  EXPECT_TRUE(IsExecutable(lProgram));
}

namespace {

// The chunk answers of a service whose build is "ABCDEFGHIJ" in chunks of 4,
// but with chunk 1 (or the size) replaced.
TqorSoapAnswer BrokenService(const std::string& ptRequest, const std::string& ptChunk1, std::int32_t plSize) {
  // The request is parsed as a server would; ReadUpdateSize gets plSize, chunk 0 and every chunk
  // after 1 get fixed base64 answers, and chunk 1 gets ptChunk1 verbatim as the whole body, so a
  // caller can put a fault or broken text there.
  const TqorSoapCall lCall = ParseSoapCall(ptRequest);
  if (lCall.ctOperation == "ReadUpdateSize") return {200, SoapIntResponse(lCall.ctOperation, plSize)};
  // Every operation other than ReadUpdateSize must carry ChunkNumber, since at throws
  // std::out_of_range when the key is absent.
  const std::string lNumber = lCall.ccParams.at("ChunkNumber");
  if (lNumber == "0") return {200, SoapStringResponse(lCall.ctOperation, "QUJDRA==")};
  if (lNumber == "1") return {200, ptChunk1};
  return {200, SoapStringResponse(lCall.ctOperation, "SUo=")};
}

// One way a download breaks: the failure Run must report, and either a scripted server or a change
// made to the reference dispatcher once the first chunk is in.
struct TqorBrokenDownloadCase {
  const char* ctName;
  TqorUpdateFailure ceFailure;
  // Answers instead of the reference dispatcher, when set.
  std::function<TqorSoapAnswer(const std::string&)> ccScript;
  // Done to the dispatcher or its update file after the first chunk arrived.
  std::function<void(TqorTestDispatcher&)> ccAfterFirstChunk;
};

}  // namespace

// A 4500-byte build spans five chunks of 1000, so a break after the first chunk happens
// mid-download. Every case must end Run with EqorUpdateError of the listed failure, a message with
// the fixed abort prefix, and the program untouched.
TEST_F(UpdateDownload, BrokenDownloadLeavesTheProgramAsItWas) {
  const int lChunk = 1000;
  const QByteArray lBuild = SomeBytes(4500, 9);
  const std::vector<TqorBrokenDownloadCase> lCases = {
      {"service stops serving chunks", ufNoMoreChunks, nullptr,
       [&](TqorTestDispatcher& pcDispatcher) { WriteFile(pcDispatcher.UpdateFile(), lBuild.left(lChunk)); }},
      {"more bytes than announced", ufOvershoot, nullptr,
       [&](TqorTestDispatcher& pcDispatcher) { WriteFile(pcDispatcher.UpdateFile(), lBuild + lBuild); }},
      {"service goes away", ufService, nullptr, [](TqorTestDispatcher& pcDispatcher) { pcDispatcher.Server().Stop(); }},
      {"empty build announced", ufBadSize, nullptr, nullptr},
      {"negative size announced", ufBadSize,
       [](const std::string& ptRequest) { return BrokenService(ptRequest, "", -1); }, nullptr},
      {"chunk that is no base64", ufBadChunk,
       [](const std::string& ptRequest) {
         // With size 10 announced, chunk 1 carries a character outside the base64 alphabet, so
         // decoding must fail with ufBadChunk.
         return BrokenService(ptRequest, SoapStringResponse("ReadUpdateChunk", "RUZH*A=="), 10);
       },
       nullptr},
      {"fault instead of a chunk", ufService,
       [](const std::string& ptRequest) {
         // A SOAP fault in place of chunk 1 must be reported as ufService, not as a bad chunk.
         return BrokenService(ptRequest, SoapFaultResponse("Server", "Update gesperrt"), 10);
       },
       nullptr},
  };
  for (const TqorBrokenDownloadCase& lCase : lCases) {
    SCOPED_TRACE(lCase.ctName);
    // The empty-build case has neither script nor hook, so it is recognized by its failure alone
    // and gets a dispatcher serving no bytes.
    const bool lEmptyBuild = lCase.ceFailure == ufBadSize && !lCase.ccScript;
    TqorTestDispatcher lDispatcher(lChunk, lEmptyBuild ? QByteArray() : lBuild);
    std::optional<TqorScriptedServer> lScripted;
    // The dispatcher is always built so the hook has one to act on, but with a script the service
    // talks only to the scripted endpoint.
    if (lCase.ccScript) lScripted.emplace(lCase.ccScript);
    const auto lService = ServiceAt(lScripted ? lScripted->Endpoint() : lDispatcher.EndpointText());

    TqorUpdateDownload lDownload(*lService, ctAnnaMail, ctProgram);
    int lChunks = 0;
    // The first report is 0 before any chunk, so the hook fires at the first positive percent,
    // once the first chunk has arrived, and only that once.
    lDownload.chOnProgress = [&](int plPercent) {
      if (plPercent > 0 && ++lChunks == 1 && lCase.ccAfterFirstChunk) lCase.ccAfterFirstChunk(lDispatcher);
    };
    try {
      lDownload.Run();
      ADD_FAILURE() << "the download went through";
    } catch (const EqorUpdateError& lError) {
      EXPECT_EQ(lError.Failure(), lCase.ceFailure) << lError.what();
      EXPECT_TRUE(QString::fromUtf8(lError.what()).startsWith(QStringLiteral("Das Programmupdate wurde abgebrochen")));
    }
    ExpectUntouched();
  }
}

namespace {

struct TqorVerifyCase {
  const char* ctName;
  QByteArray ctBuild;  // the new program file
  bool cbAccepted;
  const char* ctReason;  // in the refusal's text
};

}  // namespace

// VerifyBuildVersion starts the file with --version as first argument, as the needs --version case
// shows, and accepts only one output line equal to the version after trimming, a zero exit and an
// end within 500 ms; everything else throws ufNotVerified with a reason.
TEST(UpdateVerify, TheNewBuildMustStartAndNameTheAnnouncedVersion) {
  const std::vector<TqorVerifyCase> lCases = {
      {"names it", "#!/bin/sh\necho 0.1.0.1\n", true, ""},
      {"names it in a Windows line", "#!/bin/sh\nprintf ' 0.1.0.1\\r\\n'\n", true, ""},
      {"needs --version", "#!/bin/sh\n[ \"$1\" = --version ] && echo 0.1.0.1\n", true, ""},
      {"names another", "#!/bin/sh\necho 0.1.0.10\n", false, "als \u201E0.1.0.10\u201C statt \u201E0.1.0.1\u201C"},
      {"names none", "#!/bin/sh\n", false, "als \u201E\u201C statt"},
      {"more than a version", "#!/bin/sh\necho 0.1.0.1\necho 0.1.0.1\n", false, "meldet sich als"},
      {"fails", "#!/bin/sh\necho 0.1.0.1\nexit 3\n", false, "Exit-Code 3"},
      {"crashes", "#!/bin/sh\necho 0.1.0.1\nkill -SEGV $$\n", false, "abgestürzt"},
      {"floods its output", "#!/bin/sh\nexec head -c 1000000 /dev/zero\n", false, "Bytes aus"},
      {"never answers", "#!/bin/sh\nexec sleep 600\n", false, "nicht innerhalb von 0,5 Sekunden"},
      {"closes its output and stays", "#!/bin/sh\nexec >&-\nexec sleep 600\n", false, "nicht innerhalb"},
      {"is no program", SomeBytes(2000, 11), false, "startet nicht"},
  };
  QTemporaryDir lFolder;
  ASSERT_TRUE(lFolder.isValid());
  const QString lBuild = lFolder.filePath(QStringLiteral("new-build"));
  for (const TqorVerifyCase& lCase : lCases) {
    SCOPED_TRACE(lCase.ctName);
    // Every case reuses the same path, so the file is rewritten and its owner rights set again
    // before each run.
    WriteFile(lBuild.toStdString(), lCase.ctBuild);
    QFile::setPermissions(lBuild, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    try {
      VerifyBuildVersion(lBuild, QStringLiteral("0.1.0.1"), 500);
      EXPECT_TRUE(lCase.cbAccepted);
    } catch (const EqorUpdateError& lError) {
      EXPECT_FALSE(lCase.cbAccepted) << lError.what();
      EXPECT_EQ(lError.Failure(), ufNotVerified);
      EXPECT_TRUE(QString::fromUtf8(lError.what()).contains(QString::fromUtf8(lCase.ctReason))) << lError.what();
    }
  }
}

// chVerify is called with the path of the complete new file before it replaces the program, and
// the file is already executable then; throwing from it must abort Run and leave the program, the
// previous build and the partial file as before.
TEST_F(UpdateDownload, RefusedBuildLeavesTheProgramAsItWas) {
  TqorTestDispatcher lDispatcher(1000, SomeBytes(3000, 4));
  const auto lService = ServiceAt(lDispatcher.EndpointText());
  TqorUpdateDownload lDownload(*lService, ctAnnaMail, ctProgram);
  QByteArray lVerified;
  lDownload.chVerify = [&](const QString& ptNewFile) {
    lVerified = ReadFile(ptNewFile.toStdString());
    EXPECT_TRUE(IsExecutable(ptNewFile));
    throw EqorUpdateError(ufNotVerified, QStringLiteral("refused"));
  };
  EXPECT_THROW(lDownload.Run(), EqorUpdateError);
  EXPECT_EQ(lVerified, SomeBytes(3000, 4));  // the whole build, before the swap
  ExpectUntouched();
}
