// The server's documents end to end, in remote-program mode with the real
// remote desktop: the session host pushes "SAVE=" and "EDIT" documents and
// pulls a "LOAD=" file, and the window uploads the scanner folders on the
// desktop of a private home. The edit program is the desktop's default
// application for PDF files from a private XDG tree: a script that adds a
// line to the file it gets.
#include "qorAppData.h"
#include "qorProgramWindow.h"
#include "qorScopedEnv.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace std::chrono;
using nlohmann::json;

namespace {

constexpr const char* ctEdited = "% bearbeitet\n";

QTemporaryDir* gcXdg = nullptr;

bool WriteFile(const QString& ptPath, const QByteArray& ptBytes) {
  QDir().mkpath(QFileInfo(ptPath).absolutePath());
  QFile lFile(ptPath);
  return lFile.open(QIODevice::WriteOnly | QIODevice::Truncate) && lFile.write(ptBytes) == ptBytes.size();
}

QByteArray ReadFile(const QString& ptPath) {
  QFile lFile(ptPath);
  return lFile.open(QIODevice::ReadOnly) ? lFile.readAll() : QByteArray();
}

// Bytes that show a lost, doubled or shifted chunk.
QByteArray Pattern(qsizetype plSize, char pcSeed) {
  QByteArray lBytes(plSize, Qt::Uninitialized);
  for (qsizetype i = 0; i < plSize; ++i) lBytes[i] = static_cast<char>((i * 31 + pcSeed) ^ (i >> 11));
  return lBytes;
}

QByteArray Pdf(const QByteArray& ptBody) { return "%PDF-1.4\n" + ptBody + "\n%%EOF\n"; }

// GLib reads the XDG directories once per process: they are set before it is
// first asked.
class TqorPrivateDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    gcXdg = new QTemporaryDir();
    ASSERT_TRUE(gcXdg->isValid());
    const QString lScript = gcXdg->filePath(QStringLiteral("bin/qor-pdf-editor.sh"));
    ASSERT_TRUE(WriteFile(lScript, QByteArray("#!/bin/sh\ncat >> \"$1\" <<'EOF'\n") + ctEdited + "EOF\n"));
    QFile::setPermissions(lScript, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(WriteFile(gcXdg->filePath(QStringLiteral("data/applications/qor-pdf-editor.desktop")),
                          QStringLiteral("[Desktop Entry]\nType=Application\nName=PDF-Editor\nExec=%1 %f\n"
                                         "MimeType=application/pdf;\n")
                              .arg(lScript)
                              .toUtf8()));
    ASSERT_TRUE(WriteFile(gcXdg->filePath(QStringLiteral("config/mimeapps.list")),
                          "[Default Applications]\napplication/pdf=qor-pdf-editor.desktop\n"));
    ccEnv.push_back(std::make_unique<TqorScopedEnv>("XDG_DATA_HOME", gcXdg->filePath(QStringLiteral("data"))));
    ccEnv.push_back(std::make_unique<TqorScopedEnv>("XDG_CONFIG_HOME", gcXdg->filePath(QStringLiteral("config"))));
    ccEnv.push_back(std::make_unique<TqorScopedEnv>("XDG_CURRENT_DESKTOP", QStringLiteral("X-Qor-Test")));
  }
  void TearDown() override {
    ccEnv.clear();
    delete gcXdg;
    gcXdg = nullptr;
  }

 private:
  std::vector<std::unique_ptr<TqorScopedEnv>> ccEnv;
};

const auto* gcEnvironment = ::testing::AddGlobalTestEnvironment(new TqorPrivateDesktop);

class DocumentsEndToEnd : public RemoteProgramWindow {
 protected:
  QString DocumentsFolder() const { return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); }
  QString ScanFolder(const QString& ptProfile) const { return QDir(AppData().DesktopFolder()).filePath(ptProfile); }

  // The host's upload events for that file info.
  std::vector<json> Uploads(const std::string& ptInfo) {
    return s.ccHostEvents.Matching({{"event", "upload"}, {"info", ptInfo}});
  }
  QByteArray Uploaded(const std::string& ptInfo) {
    const json lEvent = s.ccHostEvents.WaitFor({{"event", "upload"}, {"info", ptInfo}}, seconds(60));
    return lEvent.is_null() ? QByteArray() : ReadFile(QString::fromStdString(lEvent.value("file", "")));
  }

  // A file the scanner finished long ago.
  void PutScan(const QString& ptPath, const QByteArray& ptBytes) {
    ASSERT_TRUE(WriteFile(ptPath, ptBytes));
    MakeOld(ptPath);
  }
  static void MakeOld(const QString& ptPath) {
    QFile lFile(ptPath);
    ASSERT_TRUE(lFile.open(QIODevice::ReadWrite));
    ASSERT_TRUE(lFile.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-7200), QFileDevice::FileModificationTime));
  }
};

}  // namespace

TEST_F(DocumentsEndToEnd, SavedEditedAndLoadedDocumentsTakeTheUsersWay) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenProgram());

  // "SAVE=" with the server's Windows path: the name lands in the documents folder.
  const QByteArray lInvoice = Pdf(Pattern(1 << 20, 'r'));
  const TqorPushOutcome lSave = OffGui([&] {
    return s.ccHost->PushDocument(ctStackMail, lInvoice, "SAVE=C:\\Users\\anna\\Documents\\Rechnung 2026.pdf");
  });
  ASSERT_TRUE(lSave.cbOk) << lSave.ctError;
  const QString lSaved = QDir(DocumentsFolder()).filePath(QStringLiteral("Rechnung 2026.pdf"));
  ASSERT_TRUE(PumpUntil([&] { return QFileInfo::exists(lSaved); }, seconds(60))) << s.Log();
  EXPECT_EQ(ReadFile(lSaved), lInvoice);

  // "EDIT": the desktop's PDF program changes the work file; the change goes back.
  const QByteArray lLetter = Pdf("Brief an Herrn Meier");
  const TqorPushOutcome lEdit = OffGui([&] { return s.ccHost->PushDocument(ctStackMail, lLetter, "EDIT"); });
  ASSERT_TRUE(lEdit.cbOk) << lEdit.ctError;
  EXPECT_EQ(Uploaded("EDITMODIFIED"), lLetter + ctEdited) << s.Log();
  EXPECT_EQ(ReadFile(s.ccWindow->Documents().WorkFile()), lLetter + ctEdited);

  // "LOAD=": only the name counts, served from the documents folder.
  const QByteArray lTemplate = Pattern(300000, 'v');
  ASSERT_TRUE(WriteFile(QDir(DocumentsFolder()).filePath(QStringLiteral("Vorlage.odt")), lTemplate));
  const TqorPullOutcome lLoad =
      OffGui([&] { return s.ccHost->Pull(ctStackMail, "LOAD=D:\\Vorlagen\\Vorlage.odt"); });
  ASSERT_TRUE(lLoad.cbOk) << lLoad.ctError;
  EXPECT_EQ(ReadFile(QString::fromStdString(lLoad.ctFile.string())), lTemplate);

  // Nothing outside the documents folder, whatever the path says.
  ASSERT_TRUE(WriteFile(s.ccDir.filePath(QStringLiteral("home/geheim.txt")), "geheim"));
  const TqorPullOutcome lOutside = OffGui([&] { return s.ccHost->Pull(ctStackMail, "LOAD=../geheim.txt"); });
  EXPECT_EQ(lOutside.clSize, 0) << lOutside.JsonLine();
  EXPECT_EQ(s.ccController->State(), ssSessionOpen);
}

// Files finished in the profile folders arrive with their content and are
// deleted; a scan still being written waits until it stayed unchanged; what
// is hidden or in a subfolder stays where it is.
TEST_F(DocumentsEndToEnd, ScannerFoldersAreUploadedWhileTheProgramShows) {
  ASSERT_NO_FATAL_FAILURE(Start({}, {"Scan", "Fax"}));
  const QByteArray lFirst = Pdf(Pattern(250000, 's'));
  const QByteArray lFax = Pattern(40000, 'f');
  const QByteArray lGrowing = Pdf(Pattern(120000, 'g'));
  const QString lGrowingPath = QDir(ScanFolder(QStringLiteral("Scan"))).filePath(QStringLiteral("Seite 2.pdf"));
  ASSERT_NO_FATAL_FAILURE(PutScan(QDir(ScanFolder(QStringLiteral("Scan"))).filePath(QStringLiteral("Seite 1.pdf")), lFirst));
  ASSERT_NO_FATAL_FAILURE(PutScan(QDir(ScanFolder(QStringLiteral("Fax"))).filePath(QStringLiteral("fax.tif")), lFax));
  ASSERT_NO_FATAL_FAILURE(PutScan(QDir(ScanFolder(QStringLiteral("Scan"))).filePath(QStringLiteral(".~lock")), "x"));
  ASSERT_NO_FATAL_FAILURE(PutScan(QDir(ScanFolder(QStringLiteral("Scan"))).filePath(QStringLiteral("alt/alt.pdf")), "y"));
  // Half written, just now.
  ASSERT_TRUE(WriteFile(lGrowingPath, lGrowing.left(50000)));
  // Any change within the hour counts as still being written.
  s.ccWindow->Documents().SetStableSeconds(3600);
  s.ccController->SetUploadIntervalMs(100);

  ASSERT_NO_FATAL_FAILURE(OpenProgram());
  EXPECT_EQ(Uploaded("SCANNER=Scan|Seite 1.pdf"), lFirst) << s.Log();
  EXPECT_EQ(Uploaded("SCANNER=Fax|fax.tif"), lFax) << s.Log();
  EXPECT_TRUE(PumpUntil([&] {
    return !QFileInfo::exists(QDir(ScanFolder(QStringLiteral("Scan"))).filePath(QStringLiteral("Seite 1.pdf"))) &&
           !QFileInfo::exists(QDir(ScanFolder(QStringLiteral("Fax"))).filePath(QStringLiteral("fax.tif")));
  }, seconds(60)));
  // The cycle that sent the first page has passed over the second.
  EXPECT_TRUE(Uploads("SCANNER=Scan|Seite 2.pdf").empty());
  EXPECT_EQ(ReadFile(lGrowingPath), lGrowing.left(50000));

  // The scanner finishes the page and leaves it alone.
  {
    QFile lFile(lGrowingPath);
    ASSERT_TRUE(lFile.open(QIODevice::Append));
    lFile.write(lGrowing.mid(50000));
  }
  ASSERT_NO_FATAL_FAILURE(MakeOld(lGrowingPath));
  EXPECT_EQ(Uploaded("SCANNER=Scan|Seite 2.pdf"), lGrowing) << s.Log();
  EXPECT_TRUE(PumpUntil([&] { return !QFileInfo::exists(lGrowingPath); }, seconds(60)));

  // Each file once; the hidden file and the subfolder untouched.
  EXPECT_EQ(Uploads("SCANNER=Scan|Seite 1.pdf").size(), 1u);
  EXPECT_EQ(Uploads("SCANNER=Scan|Seite 2.pdf").size(), 1u);
  EXPECT_TRUE(QFileInfo::exists(QDir(ScanFolder(QStringLiteral("Scan"))).filePath(QStringLiteral(".~lock"))));
  EXPECT_TRUE(QFileInfo::exists(QDir(ScanFolder(QStringLiteral("Scan"))).filePath(QStringLiteral("alt/alt.pdf"))));
  EXPECT_EQ(s.ccController->State(), ssSessionOpen);
}
