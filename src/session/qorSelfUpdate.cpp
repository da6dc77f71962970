/*
 * Checks for and installs a newer program build on a worker thread, handing each result back to
 * the object's thread. RouteOf decides whether the program file may be replaced here at all. Check
 * and Install run one job at a time, guarded by cbBusy, which is set on the calling thread and
 * cleared only when the job's last hand-over runs there. Jobs capture copies of the mail, program
 * path and version. Each message to the owner goes through Deliver, which drops it once the worker
 * is stopping.
 */
#include "qorSelfUpdate.h"

#include "qorHandOver.h"
#include "qorServiceError.h"
#include "qorUpdateCheck.h"
#include "qorUpdateDownload.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

namespace {

const QString ctCheckLog = QStringLiteral("Updateprüfung: %1");

// Thrown from the download's progress report when the owner goes away; the
// download then removes its partial file on the way out.
class EqorUpdateStopped {};

}  // namespace

// The thread of the one running job. A new job waits for the previous
// thread, which has then at most its last hand-over left to do.
class TqorSelfUpdate::TqorWorker {
 public:
  TqorWorker() = default;
  // Stops, then joins, so a running job hands nothing more over and the thread has ended before
  // the worker goes.
  ~TqorWorker() {
    Stop();
    Join();
  }
  TqorWorker(const TqorWorker&) = delete;
  TqorWorker& operator=(const TqorWorker&) = delete;

  void Start(std::function<void()> pcJob) {
    // Joins first; move-assigning to a still-joinable std::thread would terminate the program.
    Join();
    ccThread = std::thread(std::move(pcJob));
  }
  // From then on nothing is handed to the owner any more.
  void Stop() { cbStopping = true; }
  bool Stopping() const { return cbStopping; }
  void Join() {
    if (ccThread.joinable()) ccThread.join();
  }

 private:
  // Atomic because the job reads it on its own thread while the owner sets it.
  std::atomic<bool> cbStopping{false};
  std::thread ccThread;
};

TqorSelfUpdate::TqorSelfUpdate(TqorServiceFactory pcServiceFactory, QString ptProgramFile, QString ptLocalVersion,
                               QObject* pcParent)
    : QObject(pcParent),
      ccWorker(std::make_unique<TqorWorker>()),
      chServiceFactory(std::move(pcServiceFactory)),
      ctProgramFile(std::move(ptProgramFile)),
      ctLocalVersion(std::move(ptLocalVersion)) {}

// The worker is joined here, before QObject's destructor: its hand-overs are
// posted to a living object and dropped with it.
// The job reaches the worker through ccWorker, so it must still be set.
TqorSelfUpdate::~TqorSelfUpdate() {
  ccWorker->Stop();
  ccWorker->Join();
}

QString TqorSelfUpdate::PackageMarkerFor(const QString& ptProgramFile) {
  // The marker file is looked for in the program's own folder: for /opt/app/bin/prog, that is
  // /opt/app/bin.
  return QDir::cleanPath(QFileInfo(ptProgramFile).absolutePath() + u'/' + QStringLiteral(DELVANO_PACKAGE_MARKER));
}

TqorSelfUpdate::TqorUpdateRoute TqorSelfUpdate::RouteOf(const QString& ptProgramFile) {
  const QFileInfo lFile(ptProgramFile);
  // Order matters: a missing file or a non-file is never replaceable, and a packaged install
  // defers to the package manager before any permissions are checked.
  if (!lFile.exists() || !lFile.isFile()) return urNotReplaceable;
  if (QFileInfo::exists(PackageMarkerFor(ptProgramFile))) return urPackaged;
  // access() rather than the permission bits alone: it also knows read-only
  // mounts, ACLs and the user's groups.
  const QByteArray lPath = QFile::encodeName(lFile.absoluteFilePath());
  const QByteArray lFolder = QFile::encodeName(lFile.absolutePath());
  // The file needs write access, and its folder needs write and search access, for a new build to
  // take its place.
  if (::access(lPath.constData(), W_OK) != 0 || ::access(lFolder.constData(), W_OK | X_OK) != 0) {
    return urNotReplaceable;
  }
  return urSelf;
}

bool TqorSelfUpdate::CanReplace(const QString& ptProgramFile) { return RouteOf(ptProgramFile) == urSelf; }

QString TqorSelfUpdate::RouteText(const QString& ptProgramFile) {
  switch (RouteOf(ptProgramFile)) {
    case urSelf:
      return QStringLiteral("%1 kann ersetzt werden; Updates kommen vom Dispatcher-Dienst.").arg(ptProgramFile);
    case urPackaged:
      return QStringLiteral("%1 wurde aus einem Paket installiert (%2); Updates kommen über die Paketverwaltung.")
          .arg(ptProgramFile, PackageMarkerFor(ptProgramFile));
    case urNotReplaceable:
      break;
  }
  return QStringLiteral("%1 kann nicht ersetzt werden; Updates kommen über die Paketverwaltung.").arg(ptProgramFile);
}

void TqorSelfUpdate::SetProgramFile(const QString& ptPath) { ctProgramFile = ptPath; }
void TqorSelfUpdate::SetLocalVersion(const QString& ptVersion) { ctLocalVersion = ptVersion; }
// At least 1 ms: 0 or a negative value becomes 1.
void TqorSelfUpdate::SetVerifyTimeoutMs(int plMs) { clVerifyTimeoutMs = std::max(plMs, 1); }
bool TqorSelfUpdate::Busy() const { return cbBusy; }
QString TqorSelfUpdate::OfferedVersion() const { return ctOfferedVersion; }

void TqorSelfUpdate::Deliver(std::function<void()> pcOnGui) {
  // Once the worker is stopping, results are dropped instead of posted.
  if (ccWorker->Stopping()) return;
  HandOverRelease(this);
  // Queued to this object's thread; the destructor joins the worker, so the object still exists
  // when the call is posted.
  QMetaObject::invokeMethod(
      this,
      [this, lOnGui = std::move(pcOnGui)] {
        HandOverAcquire(this);
        lOnGui();
      },
      Qt::QueuedConnection);
}

void TqorSelfUpdate::Finish(std::function<void()> pcOnGui) {
  Deliver([this, pcOnGui = std::move(pcOnGui)] {
    // Cleared on the object's thread, so Busy stays true until the job's final result has arrived.
    cbBusy = false;
    if (pcOnGui) pcOnGui();
  });
}

void TqorSelfUpdate::Check(const QString& ptMail) {
  if (cbBusy) return;
  // When the file cannot be replaced, the route is logged only once per object and no job starts.
  if (!CanReplace(ctProgramFile)) {
    if (!cbToldRoute) {
      cbToldRoute = true;
      emit OnLog(ctCheckLog.arg(RouteText(ctProgramFile)));
    }
    return;
  }
  cbBusy = true;
  ctOfferedVersion.clear();
  // Copies are captured so the worker never reads members that the setters may change meanwhile.
  ccWorker->Start([this, lMail = ptMail, lProgram = ctProgramFile, lLocal = ctLocalVersion] {
    try {
      // Runs before the mail check, so even a check without a login removes the previous build.
      DeletePreviousBuild(lProgram);
      // Without a mail there is nothing to ask, so only cbBusy is cleared.
      if (lMail.isEmpty()) return Finish(nullptr);
      const std::unique_ptr<Delvano_RemotePortType> lService = chServiceFactory();
      if (!lService) throw std::runtime_error("no web service client");
      const QString lVersion = lService->ReadUpdateVersion(lMail);
      if (!NeedsUpdate(lVersion, lLocal)) {
        return Finish([this, lLocal] {
          emit OnLog(ctCheckLog.arg(QStringLiteral("Version %1 ist aktuell.").arg(lLocal)));
        });
      }
      Finish([this, lVersion] {
        // Stored on the object's thread for a later Install.
        ctOfferedVersion = lVersion;
        emit OnUpdateAvailable(lVersion);
      });
    } catch (const EqorServiceError& lError) {
      Finish([this, lText = lError.Message()] { emit OnLog(ctCheckLog.arg(lText)); });
    } catch (const std::exception& lError) {
      Finish([this, lText = QString::fromUtf8(lError.what())] { emit OnLog(ctCheckLog.arg(lText)); });
    }
  });
}

void TqorSelfUpdate::Install(const QString& ptMail) {
  if (cbBusy) return;
  cbBusy = true;
  ccWorker->Start([this, lMail = ptMail, lProgram = ctProgramFile, lVersion = ctOfferedVersion,
                   lTimeoutMs = clVerifyTimeoutMs] {
    const auto lFail = [this](const QString& ptMessage) {
      Finish([this, ptMessage] { emit OnFailed(ptMessage); });
    };
    try {
      // Install needs a version offered by an earlier Check.
      if (lVersion.isEmpty()) {
        return lFail(QStringLiteral("Das Programmupdate wurde abgebrochen: es ist keine neue Programmversion "
                                    "angeboten."));
      }
      // Checked again on the worker, since the file or its rights may have changed since the
      // check.
      if (!CanReplace(lProgram)) {
        return lFail(QStringLiteral("Das Programmupdate wurde abgebrochen: %1").arg(RouteText(lProgram)));
      }
      const std::unique_ptr<Delvano_RemotePortType> lService = chServiceFactory();
      if (!lService) throw std::runtime_error("no web service client");
      TqorUpdateDownload lDownload(*lService, lMail, lProgram);
      lDownload.chOnProgress = [this](int plPercent) {
        // Throwing here leaves Run; no further progress is posted.
        if (ccWorker->Stopping()) throw EqorUpdateStopped();
        Deliver([this, plPercent] { emit OnProgress(plPercent); });
      };
      // lVersion is the job's own copy, alive for the whole of Run.
      lDownload.chVerify = [&lVersion, lTimeoutMs](const QString& ptNewFile) {
        VerifyBuildVersion(ptNewFile, lVersion, lTimeoutMs);
      };
      lDownload.Run();
      Finish([this] { emit OnInstalled(); });
    } catch (const EqorUpdateStopped&) {
      // the owner is gone; nobody to tell
    } catch (const EqorUpdateError& lError) {
      // Caught before the general std::exception, its text is shown as it is, without the abort
      // prefix.
      lFail(QString::fromUtf8(lError.what()));
    } catch (const EqorServiceError& lError) {
      lFail(QStringLiteral("Das Programmupdate wurde abgebrochen: %1").arg(lError.Message()));
    } catch (const std::exception& lError) {
      lFail(QStringLiteral("Das Programmupdate wurde abgebrochen: %1").arg(QString::fromUtf8(lError.what())));
    }
  });
}
