// The desktop's default applications come from a private XDG tree whose
// handlers are shell scripts written here; the printer is a real
// ippeveprinter on loopback.

#include "qorScopedEnv.h"
#include "qorShellTools.h"
#include "qorTestPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QProcess>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Generous: only there so that a broken run ends instead of hanging.
constexpr int clPatienceMs = 60000;

QTemporaryDir* gcXdg = nullptr;

QString XdgPath(const QString& ptName) { return gcXdg->filePath(ptName); }

void WriteFile(const QString& ptPath, const QByteArray& ptText) {
  QDir().mkpath(QFileInfo(ptPath).absolutePath());
  QFile lFile(ptPath);
  ASSERT_TRUE(lFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) << ptPath.toStdString();
  lFile.write(ptText);
}

QByteArray ReadFile(const QString& ptPath) {
  QFile lFile(ptPath);
  return lFile.open(QIODevice::ReadOnly) ? lFile.readAll() : QByteArray();
}

// A handler writes "<its name> <file>" to the marker (renamed into place, so
// the marker is whole once seen), then, if a gate is asked for, waits for the
// gate before it ends.
void AddApplication(const QString& ptName, const QString& ptMime) {
  const QString lScript = XdgPath(QStringLiteral("bin/%1.sh").arg(ptName));
  WriteFile(lScript, QStringLiteral("#!/bin/sh\n"
                                    "printf '%s %s\\n' %1 \"$1\" > \"$QOR_MARKER.tmp\"\n"
                                    "mv \"$QOR_MARKER.tmp\" \"$QOR_MARKER\"\n"
                                    "if [ -n \"$QOR_GATE\" ]; then\n"
                                    "  while [ ! -e \"$QOR_GATE\" ]; do sleep 0.05; done\n"
                                    "  touch \"$QOR_MARKER.ended\"\n"
                                    "fi\n")
                         .arg(ptName)
                         .toUtf8());
  QFile::setPermissions(lScript, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  WriteFile(XdgPath(QStringLiteral("data/applications/%1.desktop").arg(ptName)),
            QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2 %f\nMimeType=%3;\n")
                .arg(ptName, lScript, ptMime)
                .toUtf8());
}

class TqorShellEnvironment : public ::testing::Environment {
 public:
  // GLib reads the XDG directories once per process and libcups its server
  // once per thread: both are set before either library is first asked.
  void SetUp() override {
    gcXdg = new QTemporaryDir();
    ASSERT_TRUE(gcXdg->isValid());
    AddApplication(QStringLiteral("qor-viewer"), QStringLiteral("text/html"));
    AddApplication(QStringLiteral("qor-editor"), QStringLiteral("text/plain"));
    WriteFile(XdgPath(QStringLiteral("config/mimeapps.list")),
              "[Default Applications]\ntext/html=qor-viewer.desktop\ntext/plain=qor-editor.desktop\n");
    ccCupsDown = std::make_unique<TqorRefusingPort>();
    for (const auto& [lName, lValue] : std::initializer_list<std::pair<const char*, QString>>{
             {"XDG_DATA_HOME", XdgPath(QStringLiteral("data"))},
             {"XDG_CONFIG_HOME", XdgPath(QStringLiteral("config"))},
             {"XDG_CURRENT_DESKTOP", QStringLiteral("X-Qor-Test")},
             {"HOME", XdgPath(QStringLiteral("home"))},
             {"CUPS_SERVER", QStringLiteral("127.0.0.1:%1").arg(ccCupsDown->Port())}}) {
      ccEnv.push_back(std::make_unique<TqorScopedEnv>(lName, lValue));
    }
    qunsetenv("PRINTER");
    qunsetenv("LPDEST");
  }
  void TearDown() override {
    ccEnv.clear();
    ccCupsDown.reset();
    delete gcXdg;
    gcXdg = nullptr;
  }

 private:
  std::unique_ptr<TqorRefusingPort> ccCupsDown;
  std::vector<std::unique_ptr<TqorScopedEnv>> ccEnv;
};

const auto* gcEnvironment = ::testing::AddGlobalTestEnvironment(new TqorShellEnvironment);

// Waits, serving events, until ptPath exists.
bool WaitForFile(const QString& ptPath) {
  QFileSystemWatcher lWatcher({QFileInfo(ptPath).absolutePath()});
  QSignalSpy lSpy(&lWatcher, &QFileSystemWatcher::directoryChanged);
  while (!QFileInfo::exists(ptPath)) {
    if (!lSpy.wait(clPatienceMs)) return QFileInfo::exists(ptPath);
  }
  return true;
}

class ShellTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ccDir.isValid());
    ctMarker = ccDir.filePath(QStringLiteral("marker"));
    ccMarkerEnv = std::make_unique<TqorScopedEnv>("QOR_MARKER", ctMarker);
  }
  QString Document(const QString& ptName, const QByteArray& ptText) {
    const QString lPath = ccDir.filePath(ptName);
    WriteFile(lPath, ptText);
    return lPath;
  }

  QTemporaryDir ccDir;
  QString ctMarker;
  std::unique_ptr<TqorScopedEnv> ccMarkerEnv;
};

struct TqorLaunchCase {
  const char* ctName;
  const char* ctFile;
  TqorShellVerb ceVerb;
  const char* ctHandler;
};

// A web page opens in its viewer but is edited in the text editor.
TEST_F(ShellTools, StartsTheDesktopsHandlerForTheVerb) {
  const TqorLaunchCase lCases[] = {
      {"open text", "notes.txt", svOpen, "qor-editor"},
      {"open page", "page.html", svOpen, "qor-viewer"},
      {"edit page", "page.html", svEdit, "qor-editor"},
  };
  for (const TqorLaunchCase& lCase : lCases) {
    SCOPED_TRACE(lCase.ctName);
    QFile::remove(ctMarker);
    const QString lFile = Document(QString::fromUtf8(lCase.ctFile), "<html><body>Hallo</body></html>\n");
    ASSERT_TRUE(ExecuteFile(lFile, lCase.ceVerb));
    ASSERT_TRUE(WaitForFile(ctMarker));
    EXPECT_EQ(ReadFile(ctMarker), QStringLiteral("%1 %2\n").arg(QString::fromUtf8(lCase.ctHandler), lFile).toUtf8());
  }
}

// The handler only ends once the gate exists, and the gate is made by this
// thread's event loop when the handler has started: so the wait must serve
// events, and must not return before the handler ended.
TEST_F(ShellTools, WaitReturnsWhenTheHandlerEndedAndServesEventsMeanwhile) {
  const QString lGate = ccDir.filePath(QStringLiteral("gate"));
  TqorScopedEnv lGateEnv("QOR_GATE", lGate);
  QFileSystemWatcher lWatcher({ccDir.path()});
  QObject::connect(&lWatcher, &QFileSystemWatcher::directoryChanged, &lWatcher, [this, lGate] {
    if (QFileInfo::exists(ctMarker)) WriteFile(lGate, "los\n");
  });
  const QString lFile = Document(QStringLiteral("notes.txt"), "Hallo\n");
  ASSERT_TRUE(ExecuteFileAndWait(lFile, svEdit));
  EXPECT_TRUE(QFileInfo::exists(lGate));
  EXPECT_TRUE(QFileInfo::exists(ctMarker + QStringLiteral(".ended")));
}

TEST_F(ShellTools, RefusesAtOnceWhatNoHandlerTakes) {
  const QString lBlob = Document(QStringLiteral("blob.qorbin"), QByteArray("\x00\x01\x02\xff", 4));
  const struct {
    const char* ctName;
    QString ctFile;
  } lCases[] = {
      {"type without handler", lBlob},
      {"missing file", ccDir.filePath(QStringLiteral("missing.txt"))},
  };
  for (const auto& lCase : lCases) {
    SCOPED_TRACE(lCase.ctName);
    QStringList lLog;
    EXPECT_FALSE(ExecuteFileAndWait(lCase.ctFile, svOpen, [&lLog](const QString& ptLine) { lLog << ptLine; }));
    EXPECT_EQ(lLog.size(), 1);
  }
  EXPECT_FALSE(QFileInfo::exists(ctMarker));
}

// A free loopback port: bound to learn it, then released for the printer.
int FreePort() {
  const int lSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in lAddress{};
  lAddress.sin_family = AF_INET;
  lAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t lLength = sizeof(lAddress);
  ::bind(lSocket, reinterpret_cast<sockaddr*>(&lAddress), sizeof(lAddress));
  ::getsockname(lSocket, reinterpret_cast<sockaddr*>(&lAddress), &lLength);
  ::close(lSocket);
  return ntohs(lAddress.sin_port);
}

void Stop(QProcess& pcProcess) {
  if (pcProcess.state() == QProcess::NotRunning) return;
  pcProcess.terminate();
  if (!pcProcess.waitForFinished(clPatienceMs)) {
    pcProcess.kill();
    pcProcess.waitForFinished(clPatienceMs);
  }
}

// Waits until the process has written ptText to the channel.
bool WaitForOutput(QProcess& pcProcess, QProcess::ProcessChannel peChannel, const QByteArray& ptText) {
  QByteArray lSeen;
  pcProcess.setReadChannel(peChannel);
  for (;;) {
    lSeen += pcProcess.readAll();
    if (lSeen.contains(ptText)) return true;
    if (pcProcess.state() == QProcess::NotRunning || !pcProcess.waitForReadyRead(clPatienceMs)) return false;
  }
}

// ippeveprinter insists on DNS-SD; a private bus standing in for the system
// bus lets it start with registration switched off.
class TqorTestPrinter {
 public:
  explicit TqorTestPrinter(const QString& ptDir) : ctSpool(ptDir + QStringLiteral("/spool")) {
    QDir().mkpath(ctSpool);
    const QString lBus = QStringLiteral("unix:path=%1/bus").arg(ptDir);
    ccBus.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                 QStringLiteral("--address=") + lBus});
    if (!WaitForOutput(ccBus, QProcess::StandardOutput, "unix:")) return;
    clPort = FreePort();
    QProcessEnvironment lEnv = QProcessEnvironment::systemEnvironment();
    lEnv.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), lBus);
    ccPrinter.setProcessEnvironment(lEnv);
    ccPrinter.start(QStringLiteral("ippeveprinter"),
                    {QStringLiteral("-n"), QStringLiteral("localhost"), QStringLiteral("-r"), QStringLiteral("off"),
                     QStringLiteral("-v"), QStringLiteral("-p"), QString::number(clPort), QStringLiteral("-d"),
                     ctSpool, QStringLiteral("-k"), QStringLiteral("-f"),
                     QStringLiteral("application/pdf,text/plain"), QStringLiteral("QorTest")});
    // The attributes are listed once the listeners are bound.
    cbReady = WaitForOutput(ccPrinter, QProcess::StandardError, "printer-uri-supported");
  }
  ~TqorTestPrinter() {
    Stop(ccPrinter);
    Stop(ccBus);
  }
  bool Ready() const { return cbReady; }
  QString Uri() const { return QStringLiteral("ipp://localhost:%1/ipp/print").arg(clPort); }
  QString Spool() const { return ctSpool; }

 private:
  QString ctSpool;
  QProcess ccBus;
  QProcess ccPrinter;
  int clPort = 0;
  bool cbReady = false;
};

TEST_F(ShellTools, PrintsToTheGivenPrinter) {
  TqorTestPrinter lPrinter(ccDir.path());
  ASSERT_TRUE(lPrinter.Ready());
  const QByteArray lText = "Druckprobe\nZeile zwei\n";
  QStringList lLog;
  ASSERT_TRUE(PrintFile(Document(QStringLiteral("probe.txt"), lText), lPrinter.Uri(),
                        [&lLog](const QString& ptLine) { lLog << ptLine; }))
      << lLog.join(QLatin1Char('\n')).toStdString();
  // ippeveprinter has spooled the document before it answers Send-Document.
  QStringList lSpooled;
  for (const QFileInfo& lEntry : QDir(lPrinter.Spool()).entryInfoList(QDir::Files)) {
    if (ReadFile(lEntry.filePath()) == lText) lSpooled << lEntry.fileName();
  }
  EXPECT_EQ(lSpooled.size(), 1) << lSpooled.join(QLatin1Char(' ')).toStdString();
}

TEST_F(ShellTools, PrintRefusesWithoutAPrinter) {
  TqorRefusingPort lDead;
  const QString lFile = Document(QStringLiteral("probe.txt"), "Druckprobe\n");
  const struct {
    const char* ctName;
    QString ctFile;
    QString ctUri;
  } lCases[] = {
      {"no default destination", lFile, {}},
      {"printer not listening", lFile, QStringLiteral("ipp://127.0.0.1:%1/ipp/print").arg(lDead.Port())},
      {"missing file", ccDir.filePath(QStringLiteral("missing.txt")), {}},
  };
  for (const auto& lCase : lCases) {
    SCOPED_TRACE(lCase.ctName);
    QStringList lLog;
    EXPECT_FALSE(PrintFile(lCase.ctFile, lCase.ctUri, [&lLog](const QString& ptLine) { lLog << ptLine; }));
    EXPECT_EQ(lLog.size(), 1);
  }
}

}  // namespace
