/*
 * Drives the windowless login through the session controller and turns its signals into log lines
 * and one exit status. The constructor sets the controller up for a single attempt and hooks the
 * starter's callbacks. Saved documents and requested files go through the documents folder on the
 * receiving thread, while file dialogs are refused and other documents are dropped. Finish records
 * the ending once, then disconnects and calls the finished callback from a queued call; from then
 * on the controller's log lines are muted.
 */
#include "qorHeadlessSession.h"

#include "qorProtocolCommands.h"
#include "qorSpoolDevice.h"

#include <QTime>
#include <QTimer>

// ccDocuments reads ccOptions after it was moved in, and ccController is given ccSettings. Both
// work only because ccOptions and ccSettings are declared before the members that use them.
TqorHeadlessSession::TqorHeadlessSession(TqorHeadlessOptions pcOptions, TqorLogFn pcLog, TqorFinishedFn pcFinished)
    : ccOptions(std::move(pcOptions)),
      ccDocuments(ccOptions.ctDocumentFolder),
      ccLog(std::move(pcLog)),
      ccFinished(std::move(pcFinished)),
      ccController(ccSettings, [] { return PrepareDelvanoRemoteService(); }) {
  TqorSessionController& c = ccController;
  // No retry and no idle probing: a failed login ends the run instead of being tried again.
  c.SetRetryIntervalMs(0);
  c.SetProbeWhenIdle(false);
  c.SetConnectTimeout(ccOptions.clConnectTimeout);
  c.SetLoginText(ccOptions.ctMail);
  c.PasswordChange(ccOptions.ctPassword);
  QObject::connect(&c, &TqorSessionController::OnLog, &c, [this](const QString& m) {
    if (!cbFinished) Log(m);  // our own ending is no lost connection
  });
  QObject::connect(&c, &TqorSessionController::OnProgressChanged, &c, [this](const QString& m, bool pbVisible) {
    // Progress texts are logged only while they are shown.
    if (pbVisible) Log(m);
  });
  QObject::connect(&c, &TqorSessionController::OnSessionStartRequested, &c, [this] { SessionStart(); });
  QObject::connect(&c, &TqorSessionController::OnMessage, &c, [this](const QString&, const QString& m) {
    Log(QStringLiteral("Fehler: ") + m);
    // Any controller message counts as a failure, with exit status 1.
    Finish(1);
  });
  // No remote desktop here: the server's end of the session ends the program.
  QObject::connect(&c, &TqorSessionController::OnRemoteDesktopDisconnectRequested, &c, [this] {
    Log(QStringLiteral("Der Server hat die Sitzung beendet"));
    Finish(0);
  });

  TqorRDPStarterClient& s = c.Starter();
  s.SetDebug(ccOptions.cbVerbose);
  s.OnFileReceived = [this](TqorRDPStarterClient&, const QString& i, QIODevice& d, TqorEventState& e) {
    FileReceived(i, d, e);
  };
  s.OnFileLoad = [this](TqorRDPStarterClient&, const QString& i, QIODevice& d, TqorEventState&) { FileLoad(i, d); };
  s.OnRequestFileName = [this](TqorRDPStarterClient&, TqorFileRequestType t, const QString&, const QString&, QString&,
                               bool& pbCancel) {
    // Without a window there is nothing to choose with, so every file-name request is cancelled.
    pbCancel = true;
    Log(t == ifrLoad ? QStringLiteral("Dateiauswahl zum Laden abgelehnt (ohne Fenster)")
                     : QStringLiteral("Dateiauswahl zum Speichern abgelehnt (ohne Fenster)"));
  };
  s.OnOpenURL = [this](TqorRDPStarterClient&, const QString& u) {
    Log(QStringLiteral("Der Server bittet, diese Adresse zu öffnen: ") + u);
  };
  s.OnDebug = [this](TqorBaseProtocolClient&, const QString& m, TqorEventState&) {
    if (ccOptions.cbVerbose) Log(m);
  };
}

TqorHeadlessSession::~TqorHeadlessSession() {
  // Set first, so the disconnect's own log lines are not printed and Finish schedules nothing
  // more.
  cbFinished = true;
  Starter().Disconnect();
}

void TqorHeadlessSession::Log(const QString& ptLine) {
  // Locked because the receiving thread logs too; each line is prefixed with the local time as
  // hh:mm:ss.
  std::lock_guard lLock(ccLogLock);
  if (ccLog) ccLog(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) + u' ' + ptLine);
}

void TqorHeadlessSession::Finish(int plExitStatus) {
  // Only the first ending counts: a later failure or Stop cannot change the exit status.
  if (cbFinished) return;
  cbFinished = true;
  // Outside the controller's own call chain: the callback may end the program.
  QTimer::singleShot(0, &ccController, [this, plExitStatus] {
    // The session is disconnected before the callback, which may end the program.
    Starter().Disconnect();
    if (ccFinished) ccFinished(plExitStatus);
  });
}

void TqorHeadlessSession::Start() {
  Log(QStringLiteral("Anmeldung als ") + ccOptions.ctMail);
  ccController.StartLogin();
}

void TqorHeadlessSession::Stop() {
  if (cbFinished) return;
  Log(QStringLiteral("Abbruch durch den Benutzer"));
  Finish(130);
}

void TqorHeadlessSession::SessionStart() {
  TqorRDPStarterClient& c = Starter();
  Log(QStringLiteral("Tunnel offen: 127.0.0.1:%1 (Ziel %2:%3, Modus %4, Anmeldename %5)")
          .arg(c.TunnelSourcePort())
          .arg(c.TunnelHost())
          .arg(c.TunnelDestPort())
          .arg(c.Mode() == rmProgram ? QStringLiteral("Programm") : QStringLiteral("Desktop"), c.Login()));
  if (!c.StartCommand().isEmpty()) {
    QString lCommand = c.StartCommand();
    // %ID% is replaced in a copy, so the starter's command stays unchanged.
    Log(QStringLiteral("Startbefehl: ") + lCommand.replace(QStringLiteral("%ID%"), c.SessionID()));
  }
}

// On the protocol's receiving thread: touches only files, the stream and the log.
void TqorHeadlessSession::FileReceived(const QString& ptFileInfo, QIODevice& pcStream, TqorEventState& peEventState) {
  // Only the threaded call acts, and no sync is requested, as nothing here needs the event loop.
  if (peEventState != iesThreaded) return;
  // Only SAVE documents have a path; print, preview and edit need a window, so they are logged and
  // discarded.
  const std::optional<QString> lPath = FileInfoPath(ptFileInfo, ctInfoSave);
  if (!lPath) {
    Log(QStringLiteral("Dokument \"%1\" (%2 Bytes) erhalten; ohne Fenster nicht ausführbar, verworfen")
            .arg(ptFileInfo.left(40))
            .arg(pcStream.size()));
    return;
  }
  try {
    const QString lSaved = ccDocuments.Save(*lPath, pcStream);
    Log(QStringLiteral("Dokument gespeichert: %1 (%2 Bytes)").arg(lSaved).arg(pcStream.size()));
  } catch (const std::exception& e) {
    Log(QStringLiteral("Fehler: ") + QString::fromUtf8(e.what()));
  }
}

void TqorHeadlessSession::FileLoad(const QString& ptFileInfo, QIODevice& pcStream) {
  const std::optional<QString> lWanted = FileInfoPath(ptFileInfo, ctInfoLoad);
  if (!lWanted) {
    // The stream is left untouched, so the server gets an empty answer.
    Log(QStringLiteral("Unbekannte Dateianfrage \"%1\": leer beantwortet").arg(ptFileInfo.left(40)));
    return;
  }
  try {
    QString lPath;
    const qint64 lSize = ccDocuments.Load(*lWanted, pcStream, &lPath);
    Log(QStringLiteral("Datei geliefert: %1 (%2 Bytes)").arg(lPath).arg(lSize));
  } catch (const std::exception& e) {
    // Nothing of a half-read file goes out.
    if (auto* lSpool = dynamic_cast<TqorSpoolDevice*>(&pcStream)) lSpool->Clear();
    Log(QStringLiteral("Fehler: %1; leer beantwortet").arg(QString::fromUtf8(e.what())));
  }
}
