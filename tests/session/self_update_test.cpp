// The self-update as the window runs it: the check in the background, the
// trial start of the new build, the swap of the program files, and the
// refusals that leave everything as it was; with real child processes and
// the reference dispatcher over HTTPS on loopback.
#include "qorSelfUpdate.h"

#include "qorDispatcherSoap.h"
#include "qorServiceTestSupport.h"
#include "qorTestPorts.h"
#include "qorTestPump.h"
#include "qorUpdateCheck.h"
#include "qorUpdateDownload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

// Qt starts a child with clone(CLONE_VM | CLONE_VFORK). When that happens
// on a thread other than the main one (the self-update's worker), TSan
// afterwards takes the whole process for a forked child and stops it at the
// next new thread, though nothing was forked. Only the TSan build reads this.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace {

// Only a guard against a hang: the tests state no durations.
constexpr std::chrono::minutes ccPatience{3};

const QString ctOffered = QStringLiteral("0.1.0.1");  // what the test dispatcher serves
const QString ctOlder = QStringLiteral("0.1.0.0");

// Everything a TqorSelfUpdate tells, in order.
struct TqorSeen {
  explicit TqorSeen(TqorSelfUpdate& pcUpdate) {
    QObject::connect(&pcUpdate, &TqorSelfUpdate::OnUpdateAvailable, &pcUpdate,
                     [this](const QString& ptVersion) { ctOffered << ptVersion; });
    QObject::connect(&pcUpdate, &TqorSelfUpdate::OnProgress, &pcUpdate,
                     [this](int plPercent) { clProgress.push_back(plPercent); });
    QObject::connect(&pcUpdate, &TqorSelfUpdate::OnInstalled, &pcUpdate, [this] { ++clInstalled; });
    QObject::connect(&pcUpdate, &TqorSelfUpdate::OnFailed, &pcUpdate,
                     [this](const QString& ptMessage) { ctFailures << ptMessage; });
    QObject::connect(&pcUpdate, &TqorSelfUpdate::OnLog, &pcUpdate,
                     [this](const QString& ptLine) { ctLogs << ptLine; });
  }
  QStringList ctOffered, ctFailures, ctLogs;
  std::vector<int> clProgress;
  int clInstalled = 0;
};

// A factory as the program passes one, for a service at ptEndpoint; counts
// the clients it makes (one per check or install that asks the service).
TqorServiceFactory ServiceAt(const QString& ptEndpoint, std::atomic<int>& pcMade) {
  return [ptEndpoint, &pcMade] {
    ++pcMade;
    return GetDelvano_RemotePortType(false, ptEndpoint, TestClient(ptEndpoint));
  };
}

void WaitIdle(const TqorSelfUpdate& pcUpdate) {
  ASSERT_TRUE(PumpUntil([&] { return !pcUpdate.Busy(); }, ccPatience));
}

// A build that names ptVersion for --version and, started without
// arguments, leaves ptMarker behind.
QByteArray BuildNaming(const QString& ptVersion, const QString& ptMarker = QStringLiteral("/dev/null")) {
  return QStringLiteral("#!/bin/sh\nif [ \"$1\" = --version ]; then echo '%1'; exit 0; fi\n: > '%2'\n")
      .arg(ptVersion, ptMarker)
      .toUtf8();
}

// A program folder with the running build in it.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ccFolder.isValid());
    ctProgram = ccFolder.filePath(QStringLiteral("delvano-remote"));
    WriteFile(ctProgram.toStdString(), ctOldBuild);
    QFile::setPermissions(ctProgram, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }

  void ExpectUntouched() const {
    EXPECT_EQ(ReadFile(ctProgram.toStdString()), ctOldBuild);
    EXPECT_FALSE(QFile::exists(TqorUpdateDownload::PartialFileName(ctProgram)));
    EXPECT_FALSE(QFile::exists(PreviousBuildName(ctProgram)));
  }

  QTemporaryDir ccFolder;
  QString ctProgram;
  const QByteArray ctOldBuild = "#!/bin/sh\necho old build\n";
};

enum TqorCheckService : std::uint8_t { csDispatcher, csNoVersion, csUnreachable };

struct TqorCheckCase {
  const char* ctName;
  QString ctMail;
  QString ctLocalVersion;
  TqorCheckService ceService;
  bool cbProgramExists;
  QString ctOffered;      // empty: nothing offered
  int clServiceClients;   // made by the factory
  const char* ctLogPart;  // in the one log line, when one is demanded
};

}  // namespace

TEST_F(SelfUpdate, CheckOffersOnlyAnotherVersionAndNeverBothersTheUser) {
  const std::vector<TqorCheckCase> lCases = {
      {"same version", ctAnnaMail, ctOffered, csDispatcher, true, QString(), 1, nullptr},
      {"other version", ctAnnaMail, ctOlder, csDispatcher, true, ctOffered, 1, nullptr},
      {"service names no version", ctAnnaMail, ctOlder, csNoVersion, true, QString(), 1, nullptr},
      {"no login yet", QString(), ctOlder, csDispatcher, true, QString(), 0, nullptr},
      {"service unreachable", ctAnnaMail, ctOlder, csUnreachable, true, QString(), 1,
       "Updateprüfung: Der Dispatcher-Dienst"},
      {"program file not replaceable", ctAnnaMail, ctOlder, csDispatcher, false, QString(), 0, "Paketverwaltung"},
  };
  for (const TqorCheckCase& lCase : lCases) {
    SCOPED_TRACE(lCase.ctName);
    TqorTestDispatcher lDispatcher;
    TqorScriptedServer lNoVersion([](const std::string&) {
      return TqorSoapAnswer{200, SoapStringResponse("ReadUpdateVersion", "")};
    });
    const TqorRefusingPort lRefusing;
    const QString lEndpoint =
        lCase.ceService == csDispatcher  ? lDispatcher.EndpointText()
        : lCase.ceService == csNoVersion ? lNoVersion.Endpoint()
                                         : QStringLiteral("https://127.0.0.1:%1/delvanoremote/wsdl.php").arg(
                                               lRefusing.Port());
    if (lCase.cbProgramExists) {
      WriteFile(PreviousBuildName(ctProgram).toStdString(), "the build before");
    } else {
      QFile::remove(ctProgram);
    }
    std::atomic<int> lMade{0};
    TqorSelfUpdate lUpdate(ServiceAt(lEndpoint, lMade), ctProgram, lCase.ctLocalVersion);
    TqorSeen lSeen(lUpdate);

    lUpdate.Check(lCase.ctMail);
    EXPECT_TRUE(lUpdate.Busy() || !lCase.cbProgramExists);
    WaitIdle(lUpdate);
    lUpdate.Check(lCase.ctMail);  // a second check tells nothing new
    WaitIdle(lUpdate);

    const QStringList lOffered = lCase.ctOffered.isEmpty() ? QStringList() : QStringList{lCase.ctOffered,
                                                                                            lCase.ctOffered};
    EXPECT_EQ(lSeen.ctOffered, lOffered);
    EXPECT_EQ(lUpdate.OfferedVersion(), lCase.ctOffered);
    EXPECT_EQ(lMade, lCase.clServiceClients * 2);
    if (lCase.ctLogPart) {
      const qsizetype lLines = lCase.cbProgramExists ? 2 : 1;
      ASSERT_EQ(lSeen.ctLogs.size(), lLines) << lSeen.ctLogs.join(QLatin1Char('\n')).toStdString();
      EXPECT_TRUE(lSeen.ctLogs.front().contains(QString::fromUtf8(lCase.ctLogPart)))
          << lSeen.ctLogs.front().toStdString();
    }
    EXPECT_TRUE(lSeen.ctFailures.isEmpty());
    if (lCase.cbProgramExists) {
      EXPECT_FALSE(QFile::exists(PreviousBuildName(ctProgram)));
      EXPECT_EQ(ReadFile(ctProgram.toStdString()), ctOldBuild);
    } else {
      WriteFile(ctProgram.toStdString(), ctOldBuild);
    }
  }
}

namespace {

struct TqorReplaceCase {
  const char* ctName;
  QFileDevice::Permissions ceFile;    // empty: no program file
  QFileDevice::Permissions ceFolder;  // of the folder the program file is in
  bool cbReplaceable;
};

constexpr QFileDevice::Permissions ceAll = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions ceNoWrite = QFileDevice::ReadOwner | QFileDevice::ExeOwner;
constexpr uid_t clNobody = 65534;

// CanReplace as an ordinary user sees it. root writes into any file and
// folder whatever their permissions say, so as root the question goes to a
// child process that became "nobody" (owner of the test files) first.
bool CanReplaceAsUser(const QString& ptProgramFile) {
  if (::geteuid() != 0) return TqorSelfUpdate::CanReplace(ptProgramFile);
  const pid_t lChild = ::fork();
  if (lChild == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(clNobody) != 0 || ::setuid(clNobody) != 0) ::_exit(2);
    ::_exit(TqorSelfUpdate::CanReplace(ptProgramFile) ? 0 : 1);
  }
  int lStatus = 0;
  if (lChild < 0 || ::waitpid(lChild, &lStatus, 0) != lChild) throw std::runtime_error("no child for the check");
  if (!WIFEXITED(lStatus) || WEXITSTATUS(lStatus) == 2) throw std::runtime_error("the child cannot become nobody");
  return WEXITSTATUS(lStatus) == 0;
}

void OwnForNobody(const QString& ptPath) {
  if (::geteuid() == 0 && ::chown(QFile::encodeName(ptPath).constData(), clNobody, clNobody) != 0) {
    throw std::runtime_error("cannot hand a test file to nobody");
  }
}

}  // namespace

TEST(SelfUpdateReplace, OnlyAWritableFileInAWritableFolder) {
  const std::vector<TqorReplaceCase> lCases = {
      {"writable file and folder", ceAll, ceAll, true},
      {"no program file", {}, ceAll, false},
      {"read-only file", ceNoWrite, ceAll, false},
      {"read-only folder", ceAll, ceNoWrite, false},
  };
  QTemporaryDir lTop;
  ASSERT_TRUE(lTop.isValid());
  // Others may pass through, so that "nobody" reaches the case folders.
  QFile::setPermissions(lTop.path(), ceAll | QFileDevice::ExeGroup | QFileDevice::ExeOther);
  int lNumber = 0;
  for (const TqorReplaceCase& lCase : lCases) {
    SCOPED_TRACE(lCase.ctName);
    const QString lFolder = lTop.filePath(QString::number(++lNumber));
    ASSERT_TRUE(QDir().mkpath(lFolder));
    const QString lProgram = lFolder + QStringLiteral("/delvano-remote");
    if (lCase.ceFile != QFileDevice::Permissions()) {
      WriteFile(lProgram.toStdString(), "#!/bin/sh\n");
      OwnForNobody(lProgram);
      QFile::setPermissions(lProgram, lCase.ceFile);
    }
    OwnForNobody(lFolder);
    QFile::setPermissions(lFolder, lCase.ceFolder);
    EXPECT_EQ(CanReplaceAsUser(lProgram), lCase.cbReplaceable);
    QFile::setPermissions(lFolder, ceAll);  // so that the folder can be removed again
  }
  EXPECT_FALSE(TqorSelfUpdate::CanReplace(lTop.path()));  // a folder is no program file
}

// A package's copy is never replaced, however writable it is (root may
// write to /usr/bin): its marker beside the program's data decides, and
// neither the check nor the install then asks the service.
TEST_F(SelfUpdate, APackagedProgramIsNeverReplaced) {
  const QString lProgram = ccFolder.filePath(QStringLiteral("usr/bin/delvano-remote"));
  ASSERT_TRUE(QDir().mkpath(QFileInfo(lProgram).absolutePath()));
  WriteFile(lProgram.toStdString(), ctOldBuild);
  const QString lMarker = TqorSelfUpdate::PackageMarkerFor(lProgram);
  ASSERT_TRUE(lMarker.startsWith(ccFolder.path() + u'/')) << lMarker.toStdString();
  ASSERT_FALSE(lMarker.startsWith(QFileInfo(lProgram).absolutePath() + u'/')) << "the marker is program data";
  EXPECT_EQ(TqorSelfUpdate::RouteOf(lProgram), TqorSelfUpdate::urSelf);

  TqorTestDispatcher lDispatcher(1000, BuildNaming(ctOffered));
  std::atomic<int> lMade{0};
  TqorSelfUpdate lUpdate(ServiceAt(lDispatcher.EndpointText(), lMade), lProgram, ctOlder);
  TqorSeen lSeen(lUpdate);
  lUpdate.Check(ctAnnaMail);  // offered while the tree is no package's
  WaitIdle(lUpdate);
  ASSERT_EQ(lUpdate.OfferedVersion(), ctOffered);

  ASSERT_TRUE(QDir().mkpath(QFileInfo(lMarker).absolutePath()));
  WriteFile(lMarker.toStdString(), "");
  EXPECT_EQ(TqorSelfUpdate::RouteOf(lProgram), TqorSelfUpdate::urPackaged);
  EXPECT_FALSE(TqorSelfUpdate::CanReplace(lProgram));
  lUpdate.Check(ctAnnaMail);
  lUpdate.Check(ctAnnaMail);  // told once
  EXPECT_FALSE(lUpdate.Busy());
  ASSERT_EQ(lSeen.ctLogs.size(), 1);
  EXPECT_TRUE(lSeen.ctLogs.front().contains(QStringLiteral("aus einem Paket installiert (%1)").arg(lMarker)))
      << lSeen.ctLogs.front().toStdString();
  lUpdate.Install(ctAnnaMail);
  WaitIdle(lUpdate);
  ASSERT_EQ(lSeen.ctFailures.size(), 1);
  EXPECT_TRUE(lSeen.ctFailures.front().contains(QStringLiteral("Paketverwaltung")));
  EXPECT_EQ(lMade, 1);
  EXPECT_EQ(lSeen.clInstalled, 0);
  EXPECT_EQ(ReadFile(lProgram.toStdString()), ctOldBuild);
  EXPECT_FALSE(QFile::exists(TqorUpdateDownload::PartialFileName(lProgram)));
}

TEST_F(SelfUpdate, InstallsTheOfferedBuildWhichThenStarts) {
  const QString lMarker = ccFolder.filePath(QStringLiteral("new build started"));
  const QByteArray lNewBuild = BuildNaming(ctOffered, lMarker);
  TqorTestDispatcher lDispatcher(32, lNewBuild);
  std::atomic<int> lMade{0};
  TqorSelfUpdate lUpdate(ServiceAt(lDispatcher.EndpointText(), lMade), ctProgram, ctOlder);
  TqorSeen lSeen(lUpdate);

  lUpdate.Check(ctAnnaMail);
  WaitIdle(lUpdate);
  ASSERT_EQ(lSeen.ctOffered, QStringList{ctOffered});

  lUpdate.Install(ctAnnaMail);
  EXPECT_TRUE(lUpdate.Busy());
  lUpdate.Check(ctAnnaMail);  // ignored while the install runs
  WaitIdle(lUpdate);
  EXPECT_EQ(lSeen.ctFailures, QStringList());
  EXPECT_EQ(lSeen.clInstalled, 1);
  EXPECT_EQ(lSeen.ctOffered.size(), 1);
  ASSERT_GE(lSeen.clProgress.size(), 3U);
  EXPECT_EQ(lSeen.clProgress.front(), 0);
  EXPECT_EQ(lSeen.clProgress.back(), 100);
  EXPECT_TRUE(std::is_sorted(lSeen.clProgress.begin(), lSeen.clProgress.end()));

  EXPECT_EQ(ReadFile(ctProgram.toStdString()), lNewBuild);
  EXPECT_EQ(ReadFile(PreviousBuildName(ctProgram).toStdString()), ctOldBuild);
  EXPECT_FALSE(QFile::exists(TqorUpdateDownload::PartialFileName(ctProgram)));

  ASSERT_TRUE(StartNewBuild(ctProgram));
  EXPECT_TRUE(PumpUntil([&] { return QFile::exists(lMarker); }, ccPatience));
}

namespace {

struct TqorRefusedCase {
  const char* ctName;
  QByteArray ctBuild;
  const char* ctReason;
};

}  // namespace

TEST_F(SelfUpdate, ABuildThatIsNotTheOfferedOneIsRefused) {
  const std::vector<TqorRefusedCase> lCases = {
      {"names another version", BuildNaming(QStringLiteral("9.9.9.9")),
       "die neue Programmversion meldet sich als \u201E9.9.9.9\u201C statt \u201E0.1.0.1\u201C."},
      {"never answers", "#!/bin/sh\nexec sleep 600\n", "nicht innerhalb von 0,3 Sekunden"},
      {"is no program", SomeBytes(3000, 7), "startet nicht"},
  };
  for (const TqorRefusedCase& lCase : lCases) {
    SCOPED_TRACE(lCase.ctName);
    TqorTestDispatcher lDispatcher(1000, lCase.ctBuild);
    std::atomic<int> lMade{0};
    TqorSelfUpdate lUpdate(ServiceAt(lDispatcher.EndpointText(), lMade), ctProgram, ctOlder);
    lUpdate.SetVerifyTimeoutMs(300);
    TqorSeen lSeen(lUpdate);
    lUpdate.Check(ctAnnaMail);
    WaitIdle(lUpdate);
    ASSERT_EQ(lUpdate.OfferedVersion(), ctOffered);

    lUpdate.Install(ctAnnaMail);
    WaitIdle(lUpdate);
    EXPECT_EQ(lSeen.clInstalled, 0);
    ASSERT_EQ(lSeen.ctFailures.size(), 1);
    EXPECT_TRUE(lSeen.ctFailures.front().startsWith(QStringLiteral("Das Programmupdate wurde abgebrochen: ")));
    EXPECT_TRUE(lSeen.ctFailures.front().contains(QString::fromUtf8(lCase.ctReason)))
        << lSeen.ctFailures.front().toStdString();
    ExpectUntouched();
  }
}

TEST_F(SelfUpdate, InstallWithoutAnOfferChangesNothing) {
  TqorTestDispatcher lDispatcher(1000, BuildNaming(ctOffered));
  std::atomic<int> lMade{0};
  TqorSelfUpdate lUpdate(ServiceAt(lDispatcher.EndpointText(), lMade), ctProgram, ctOlder);
  TqorSeen lSeen(lUpdate);
  lUpdate.Install(ctAnnaMail);
  WaitIdle(lUpdate);
  EXPECT_EQ(lSeen.ctFailures.size(), 1);
  EXPECT_EQ(lMade, 0);
  ExpectUntouched();
}

TEST_F(SelfUpdate, GoingAwayDuringTheDownloadStopsItAndLeavesNoPartialFile) {
  TqorTestDispatcher lDispatcher(500, SomeBytes(100000, 8));
  std::atomic<int> lMade{0};
  auto lUpdate = std::make_unique<TqorSelfUpdate>(ServiceAt(lDispatcher.EndpointText(), lMade), ctProgram, ctOlder);
  lUpdate->Check(ctAnnaMail);
  WaitIdle(*lUpdate);
  bool lStarted = false;
  QObject::connect(lUpdate.get(), &TqorSelfUpdate::OnProgress, lUpdate.get(), [&] { lStarted = true; });
  lUpdate->Install(ctAnnaMail);
  ASSERT_TRUE(PumpUntil([&] { return lStarted; }, ccPatience));
  lUpdate.reset();  // waits for the worker, which stops at its next chunk
  ExpectUntouched();
}
