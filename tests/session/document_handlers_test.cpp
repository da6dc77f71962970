// The document handlers against the reference session host over real SSH:
// documents pushed by the server are saved, edited and sent back, files are
// pulled, file names asked for, scanner folders uploaded. The desktop's
// programs are stood in for by the shell functions (the real ones are tested
// with the shell tools).
#include "qorDocumentHandlers.h"
#include "qorServerConfig.h"
#include "qorSessionHost.h"
#include "qorSessionServer.h"
#include "qorTestPump.h"
#include "qorTestTcp.h"
#include "qorTestUser.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

using namespace std::chrono;

namespace {

// The test user's mail address, used both for the session host calls and for the starter's login.
constexpr const char* ctMail = ctTestMail;

// A missing file yields a marker that no expected content equals, so a comparison fails instead of
// matching empty data.
QByteArray Read(const QString& ptPath) {
  QFile lFile(ptPath);
  return lFile.open(QIODevice::ReadOnly) ? lFile.readAll() : QByteArray("<missing>");
}

// By default the file is backdated, which is what the scanner-folder test counts as finished.
void Write(const QString& ptPath, const QByteArray& pcData, bool pbOld = true) {
  QFile lFile(ptPath);
  ASSERT_TRUE(lFile.open(QIODevice::WriteOnly));
  lFile.write(pcData);
  lFile.close();
  if (pbOld) {
    // Written a minute ago: the scanner is done with it.
    utimbuf lTimes{};
    lTimes.actime = lTimes.modtime = ::time(nullptr) - 60;
    ::utime(QFile::encodeName(ptPath).constData(), &lTimes);
  }
}

class HandlersFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ccDir.isValid());
    TqorUserConfig lAnna = TestUser(ccEcho.Port());
    // Only "Scan" and "Fax" are expected to become desktop folders. The climbing, hidden and empty
    // profile names are expected to be skipped.
    lAnna.ccScannerProfiles = {"Scan", "../Ausbruch", ".versteckt", "", "Fax"};
    TqorServerConfig lConfig;
    lConfig.ccUsers.push_back(lAnna);
    TqorSessionHostOptions lOptions;
    lOptions.ctStateFolder = Path("state").toStdString();
    ccHost = std::make_unique<TqorSessionHost>(lConfig, lOptions);
    ccHost->Attach(ccServer);
    ccServer.Start();

    ccStarter.SetMail(QString::fromLatin1(ctMail));
    ccStarter.SetPasswd(QStringLiteral("Geheim!"));
    // The dispatcher lookup always answers with the local session server's port.
    ccStarter.OnQueryDispatcher = [this](TqorRDPStarterClient&, const QString&, QString& h, int& p) {
      h = QStringLiteral("127.0.0.1");
      p = ccServer.Port();
    };
    TqorDocumentShell lShell;
    // Every desktop program the handlers would start is routed to Program below.
    lShell.chExecuteAndWait = [this](const QString& ptFile, TqorShellVerb peVerb) {
      return Program(ptFile, peVerb);
    };
    // The documents, work and desktop folders all live under the temporary directory. Documents
    // and desktop are created next, before connecting.
    ccHandlers = std::make_unique<TqorDocumentHandlers>(ccStarter, lShell, Path("docs"), Path("work"), Path("desktop"));
    QObject::connect(ccHandlers.get(), &TqorDocumentHandlers::OnLog, ccHandlers.get(),
                     [this](const QString& l) { ccLog << l; });
    QDir().mkpath(Path("docs"));
    QDir().mkpath(Path("desktop"));
    ASSERT_TRUE(ccStarter.Connect(10)) << ccStarter.LastError().toStdString();
    // The handlers react only once the host has the user registered, so pushes made before this
    // could find no session.
    ASSERT_TRUE(ccHost->WaitForUser(ctMail, seconds(10)));
  }
  void TearDown() override {
    ccStarter.Disconnect();
    ccServer.Stop();
  }

  QString Path(const char* ptName) const { return ccDir.filePath(QString::fromLatin1(ptName)); }

  // The stand-in for the desktop's programs: what was asked, and for an
  // edit the change the user makes.
  bool Program(const QString& ptFile, TqorShellVerb peVerb) {
    // If the handlers start a second program while one is still running on the work file, this
    // expectation fails.
    EXPECT_FALSE(cbInProgram) << "two programs on the work file at once";
    cbInProgram = true;
    // Each call is recorded as "<verb as int>:<work file content>", for example "2:zu drucken", so
    // tests compare order and content in one list.
    ccCalls << QStringLiteral("%1:%2").arg(int(peVerb)).arg(QString::fromUtf8(Read(ptFile)));
    if (chDuringProgram) chDuringProgram();
    bool lResult = true;
    // cbPrinter=false makes a print report failure, as with no printer present.
    if (peVerb == svPrint) lResult = cbPrinter;
    // An empty ctEdit leaves the file untouched, like closing without saving. Otherwise the text
    // is appended with a current mtime.
    if (peVerb == svEdit && !ctEdit.isEmpty()) Write(ptFile, Read(ptFile) + ctEdit.toUtf8(), false);
    cbInProgram = false;
    return lResult;
  }

  // The uploads the host stored: file info -> content.
  std::map<std::string, QByteArray> Uploads() {
    std::map<std::string, QByteArray> lFound;
    const std::filesystem::path lFolder = ccHost->UploadFolder();
    std::error_code lError;
    for (const auto& e : std::filesystem::directory_iterator(lFolder, lError)) {
      // Beside each document the host keeps its file info in "<name>.info".
      if (e.path().filename().string().front() == '.' || e.path().extension() == ".info") continue;
      lFound[e.path().filename().string()] = Read(QString::fromStdString(e.path().string()));
    }
    return lFound;
  }
  // Matches a substring of the stored name, either a file name or the request kind "EDITMODIFIED",
  // together with the exact content.
  bool HasUpload(const std::string& ptNamePart, const QByteArray& pcContent) {
    for (const auto& [lName, lData] : Uploads()) {
      if (lName.find(ptNamePart) != std::string::npos && lData == pcContent) return true;
    }
    return false;
  }
  void Push(const QByteArray& pcData, const std::string& ptInfo) {
    // Only the host-side success of the push is asserted here. What the handlers do with it is
    // awaited separately with PumpUntil.
    ASSERT_TRUE(OffGui([&] { return ccHost->PushDocument(ctMail, pcData, ptInfo); }).cbOk);
  }

  QTemporaryDir ccDir;
  // The echo server is the user's tunnel target, given to TestUser by its port.
  TqorTestTcpServer ccEcho{&EchoHandler};
  TqorSessionServer ccServer{TqorSessionServerOptions{}};
  std::unique_ptr<TqorSessionHost> ccHost;
  TqorRDPStarterClient ccStarter;
  std::unique_ptr<TqorDocumentHandlers> ccHandlers;
  QStringList ccCalls;
  QStringList ccLog;
  QString ctEdit;
  bool cbPrinter = true;
  bool cbInProgram = false;
  // This hook runs inside Program, while the work file is in use, and lets a test act at that
  // moment.
  std::function<void()> chDuringProgram;
};

}  // namespace

TEST_F(HandlersFixture, SavedDocumentsGoIntoTheDocumentsFolderUnderTheirNameOnly) {
  struct {
    const char* info;
    const char* stored;  // null: refused
  } const lCases[] = {
      {"SAVE=C:\\Users\\anna\\Rechnung.pdf", "Rechnung.pdf"},
      {"SAVE=C:\\a=b\\Brief=1.txt", "Brief=1.txt"},
      {"SAVE=/etc/cron.d/evil", "evil"},
      {"SAVE=C:\\x\\.bashrc", nullptr},
  };
  for (const auto& c : lCases) {
    SCOPED_TRACE(c.info);
    const QByteArray lData = QByteArray(c.info) + " Inhalt";
    Push(lData, c.info);
    if (c.stored != nullptr) {
      EXPECT_TRUE(PumpUntil([&] { return Read(QDir(Path("docs")).filePath(QString::fromLatin1(c.stored))) == lData; }));
    }
  }
  EXPECT_FALSE(QFile::exists(QDir(Path("docs")).filePath(QStringLiteral(".bashrc"))));
  // Three of the four cases are stored. Hidden files are counted too, so a stored .bashrc would
  // show up here.
  EXPECT_EQ(QDir(Path("docs")).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

TEST_F(HandlersFixture, AnEditedDocumentGoesBackAsEditModified) {
  struct {
    const char* info;
    const char* edit;  // what the user adds; empty: closes without saving
  } const lCases[] = {
      {"EDIT", " geändert"},
      {"EDITMODIFIED", " auch"},  // from the server: an edit like any other
      {"EDIT", ""},
  };
  // Each round's document differs by its number, so an upload left from an earlier round cannot
  // satisfy a later check.
  int lRound = 0;
  for (const auto& c : lCases) {
    SCOPED_TRACE(c.info);
    ctEdit = QString::fromUtf8(c.edit);
    const QByteArray lDoc = "%PDF Dokument " + QByteArray::number(++lRound);
    Push(lDoc, c.info);
    // Even the third case, with no edit, is expected to send the unchanged document back as
    // EDITMODIFIED.
    EXPECT_TRUE(PumpUntil([&] { return HasUpload("EDITMODIFIED", lDoc + c.edit); }, seconds(10)))
        << ccLog.join(u'\n').toStdString();
  }
  // The work file lies in a folder only its user may enter.
  const QFileInfo lWorkFolder(QFileInfo(ccHandlers->WorkFile()).absolutePath());
  // The work folder must have no read or search permission for group or others.
  EXPECT_EQ(lWorkFolder.permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                          QFileDevice::ExeGroup),
            QFileDevice::Permissions());
}

TEST_F(HandlersFixture, PrintAndPreviewUseTheWorkFileAndSendNothingBack) {
  cbPrinter = false;  // no printer: nothing printed, nothing sent
  Push("zu drucken", "PRINT");
  ASSERT_TRUE(PumpUntil([&] { return ccCalls.size() == 1; }));
  Push("anzusehen", "PREVIEW");
  ASSERT_TRUE(PumpUntil([&] { return ccCalls.size() == 2; }));
  EXPECT_EQ(ccCalls, (QStringList{QStringLiteral("2:zu drucken"), QStringLiteral("1:anzusehen")}));
  // The condition is never true, so this simply waits 200 ms to give a stray upload time to appear
  // before checking that none did.
  PumpUntil([] { return false; }, milliseconds(200));
  EXPECT_TRUE(Uploads().empty());
}

// A second request while the program of the first still runs waits for it.
TEST_F(HandlersFixture, RequestsForTheWorkFileWaitForThePreviousProgram) {
  ctEdit = QStringLiteral("+");
  bool lSecondPushed = false;
  // This runs only on the first program call. The second document is pushed and pumped for 300 ms
  // while the first edit is still open, so the handlers must hold it back.
  chDuringProgram = [&] {
    if (lSecondPushed) return;
    lSecondPushed = true;
    // The server sends the next document while the user still edits.
    ccHost->PushDocument(ctMail, "zweites", "EDIT");
    PumpUntil([] { return false; }, milliseconds(300));
  };
  Push("erstes", "EDIT");
  ASSERT_TRUE(PumpUntil([&] { return HasUpload("EDITMODIFIED", "zweites+"); }, seconds(15)))
      << ccLog.join(u'\n').toStdString();
  EXPECT_TRUE(HasUpload("EDITMODIFIED", "erstes+"));
  // Exactly one program call per document, in push order, each seeing its own content.
  EXPECT_EQ(ccCalls, (QStringList{QStringLiteral("1:erstes"), QStringLiteral("1:zweites")}));
}

TEST_F(HandlersFixture, PulledFilesAreRegularFilesOfTheDocumentsFolder) {
  // The template is backdated like any old file; its 7 bytes are the expected pull size.
  Write(QDir(Path("docs")).filePath(QStringLiteral("Vorlage.txt")), "Vorlage");
  ASSERT_EQ(::mkfifo(QFile::encodeName(QDir(Path("docs")).filePath(QStringLiteral("Rohr"))).constData(), 0600), 0);
  struct {
    const char* info;
    qint64 size;
  } const lCases[] = {
      {"LOAD=C:\\Vorlagen\\Vorlage.txt", 7},
      {"LOAD=/home/anna/Rohr", 0},
      {"LOAD=C:\\fehlt.txt", 0},
  };
  for (const auto& c : lCases) {
    SCOPED_TRACE(c.info);
    const TqorPullOutcome lPull = OffGui([&] { return ccHost->Pull(ctMail, c.info); });
    EXPECT_EQ(lPull.clSize, c.size);
  }
}

TEST_F(HandlersFixture, FileNamesComeFromTheDialogAndAChosenPathMayBeUsed) {
  const QString lChosen = Path("elsewhere/Export.csv");
  QDir().mkpath(Path("elsewhere"));
  TqorFileRequestType lAsked = ifrLoad;
  ccHandlers->SetFileDialog([&](TqorFileRequestType peType, const QString&, const QString&) -> std::optional<QString> {
    lAsked = peType;
    return lChosen;
  });
  const TqorFileNameOutcome lName = OffGui([&] { return ccHost->AskFileName(ctMail, ifrSave, "CSV|*.csv", "csv"); });
  EXPECT_TRUE(lName.cbChosen);
  EXPECT_EQ(lName.ctFileName, lChosen.toStdString());
  EXPECT_EQ(lAsked, ifrSave);
  // Because that path was chosen in the dialog, the SAVE writes it in place instead of reducing it
  // to the documents folder.
  Push("a;b", "SAVE=" + lChosen.toStdString());
  EXPECT_TRUE(PumpUntil([&] { return Read(lChosen) == "a;b"; }));

  // Returning nullopt stands for a cancelled dialog, which must report nothing chosen.
  ccHandlers->SetFileDialog([](TqorFileRequestType, const QString&, const QString&) { return std::nullopt; });
  EXPECT_FALSE(OffGui([&] { return ccHost->AskFileName(ctMail, ifrLoad, "", ""); }).cbChosen);
}

TEST_F(HandlersFixture, ScannerFoldersAreUploadedWhenTheirFilesAreReady) {
  // The first cycle only creates the profile folders; there is nothing in them to upload yet.
  ccHandlers->UploadCycle();  // makes the folders
  const QDir lDesktop(Path("desktop"));
  EXPECT_EQ(lDesktop.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden),
            (QStringList{QStringLiteral("Fax"), QStringLiteral("Scan")}));
  const QDir lScan(lDesktop.filePath(QStringLiteral("Scan")));
  Write(lScan.filePath(QStringLiteral("fertig.pdf")), "gescannt");
  // Written with the current time, so it is treated as still being scanned and is left alone.
  Write(lScan.filePath(QStringLiteral("noch-im-Gang.pdf")), "halb", false);
  Write(lScan.filePath(QStringLiteral(".tmp")), "versteckt");
  lScan.mkdir(QStringLiteral("Unterordner"));
  Write(lScan.filePath(QStringLiteral("Unterordner/innen.pdf")), "innen");
  Write(lDesktop.filePath(QStringLiteral("Fax/fax1.tif")), "fax");

  ccHandlers->UploadCycle();
  EXPECT_TRUE(HasUpload("fertig.pdf", "gescannt"))
      << ccLog.join(u'\n').toStdString();
  EXPECT_TRUE(HasUpload("fax1.tif", "fax"));
  std::string lNames;
  for (const auto& [lName, lData] : Uploads()) lNames += lName + " ";
  // Only fertig.pdf and fax1.tif go up. The hidden file, the recent file and the file in the
  // subfolder do not.
  EXPECT_EQ(Uploads().size(), 2u) << lNames;
  // An uploaded file is removed from the scanner folder; the rest stay for a later cycle.
  EXPECT_FALSE(QFile::exists(lScan.filePath(QStringLiteral("fertig.pdf"))));
  for (const char* lLeft : {"noch-im-Gang.pdf", ".tmp", "Unterordner/innen.pdf"}) {
    EXPECT_TRUE(QFile::exists(lScan.filePath(QString::fromLatin1(lLeft)))) << lLeft;
  }

  // Not sent while the connection is down: kept for the next cycle.
  Write(lScan.filePath(QStringLiteral("spaeter.pdf")), "später");
  ccStarter.Disconnect();
  // With the starter disconnected the cycle cannot send, and the file must remain in place.
  ccHandlers->UploadCycle();
  EXPECT_TRUE(QFile::exists(lScan.filePath(QStringLiteral("spaeter.pdf"))));
}
