/*
 * Connects the starter's document events to the session's actions. SAVE and LOAD requests are
 * answered on the receiving thread directly through the documents folder. Print, preview and edit
 * requests are copied into spool devices and queued, so one program at a time works on the single
 * work file in the private work folder. File-name requests go to the window's dialog, and each
 * chosen path is then allowed in the documents folder. A scanner cycle makes one desktop folder
 * per usable profile and sends each settled file in it, deleting the file only once it has been
 * sent.
 */
#include "qorDocumentHandlers.h"

#include "qorProtocolCommands.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace {

// Every print, preview and edit writes this one name, so a new request overwrites the previous
// document; RunWorkQueue therefore handles them one after another.
const QString ctWorkFileName = QStringLiteral("edit.pdf");

// Case-sensitive prefix test, so a kind also matches any longer info that begins with it.
bool Begins(const QString& ptInfo, std::string_view ptKind) {
  return ptInfo.startsWith(QLatin1String(ptKind.data(), static_cast<qsizetype>(ptKind.size())));
}

QString Text(std::string_view ptKind) {
  return QString::fromLatin1(ptKind.data(), static_cast<qsizetype>(ptKind.size()));
}

// A profile name makes one folder directly on the desktop, or none.
bool UsableProfile(const QString& ptName) {
  // Rejects names that could leave the desktop or be hidden: "Scan" passes, while "", ".cache",
  // "a/b" and "..\x" fail; control characters are checked below.
  if (ptName.isEmpty() || ptName.startsWith(u'.') || ptName.contains(u'/') || ptName.contains(u'\\')) return false;
  for (const QChar lChar : ptName) {
    if (lChar.category() == QChar::Other_Control) return false;
  }
  return true;
}

}  // namespace

TqorDocumentShell DesktopShell(TqorShellLog pcLog) {
  TqorDocumentShell lShell;
  lShell.chExecuteAndWait = [lLog = std::move(pcLog)](const QString& ptFile, TqorShellVerb peVerb) {
    return ExecuteFileAndWait(ptFile, peVerb, lLog);
  };
  return lShell;
}

TqorDocumentHandlers::TqorDocumentHandlers(TqorRDPStarterClient& pcStarter, TqorDocumentShell pcShell,
                                           QString ptDocuments, QString ptWorkFolder, QString ptDesktop)
    : ccStarter(pcStarter),
      ccShell(std::move(pcShell)),
      ccDocuments(std::move(ptDocuments)),
      ctWorkFolder(std::move(ptWorkFolder)),
      ctDesktop(std::move(ptDesktop)) {
  TqorRDPStarterClient& s = ccStarter;
  // The lambdas capture this, so the starter must not call them once this object is gone.
  s.OnFileReceived = [this](TqorRDPStarterClient&, const QString& i, QIODevice& d, TqorEventState& e) {
    FileReceived(i, d, e);
  };
  s.OnFileLoad = [this](TqorRDPStarterClient&, const QString& i, QIODevice& d, TqorEventState&) { FileLoad(i, d); };
  s.OnRequestFileName = [this](TqorRDPStarterClient&, TqorFileRequestType t, const QString& f, const QString& d,
                               QString& n, bool& c) { RequestFileName(t, f, d, n, c); };
  s.OnScannerProfilesReceived = [this](TqorRDPStarterClient&, const QStringList& l) { ScannerProfilesReceived(l); };
  s.OnOpenURL = [this](TqorRDPStarterClient&, const QString& u) {
    // Only logged, with the address cut to 200 characters; nothing is opened.
    Log(QStringLiteral("Der Server bittet, eine Adresse zu öffnen (ohne Wirkung): ") + u.left(200));
  };
}

// From the receiving thread too: a queued signal, text cut to a line.
void TqorDocumentHandlers::Log(const QString& ptLine) {
  // The line is copied into the posted call, so the caller's string may go away before the signal
  // is emitted on this object's thread.
  QMetaObject::invokeMethod(this, [this, lLine = ptLine] { emit OnLog(lLine); }, Qt::QueuedConnection);
}

QString TqorDocumentHandlers::WorkFile() const { return QDir(ctWorkFolder).filePath(ctWorkFileName); }

void TqorDocumentHandlers::FileReceived(const QString& ptFileInfo, QIODevice& pcStream,
                                        TqorEventState& peEventState) {
  // In the threaded call, SAVE is stored right here from the stream. Print, preview and edit set
  // iesAquireSync to be handed on, and only a later call in the iesSynced state queues them.
  if (peEventState == iesThreaded) {
    if (Begins(ptFileInfo, ctInfoSave)) {
      try {
        // The server's path is everything after the first '=': "SAVE=C:\Docs\Brief.pdf" gives
        // "C:\Docs\Brief.pdf". With no '=', indexOf gives -1 and the whole info is used.
        const QString lSaved = ccDocuments.Save(ptFileInfo.mid(ptFileInfo.indexOf(u'=') + 1), pcStream);
        Log(QStringLiteral("Dokument gespeichert: %1 (%2 Bytes)").arg(lSaved).arg(pcStream.size()));
      } catch (const std::exception& e) {
        Log(QStringLiteral("Dokument nicht gespeichert: ") + QString::fromUtf8(e.what()));
      }
    } else if (Begins(ptFileInfo, ctInfoPrint) || Begins(ptFileInfo, ctInfoPreview) ||
               Begins(ptFileInfo, ctInfoEdit)) {
      peEventState = iesAquireSync;
    }
    return;
  }
  if (peEventState != iesSynced) return;
  // The transfer's stream is only valid during this call, so its content is copied into an owned
  // spool device first; a failed copy drops the request.
  auto lCopy = std::make_unique<TqorSpoolDevice>();
  if (CopyStream(pcStream, *lCopy) < 0) {
    emit OnLog(QStringLiteral("Dokument kann nicht zwischengespeichert werden: ") + lCopy->errorString());
    return;
  }
  ccWork.emplace_back(ptFileInfo, std::move(lCopy));
  RunWorkQueue();
}

// One program on the work file at a time; requests that come while one runs
// wait their turn.
void TqorDocumentHandlers::RunWorkQueue() {
  // HandleWork waits for the started program while events are served, so FileReceived can
  // re-enter. This flag makes the nested call only enqueue, and the outer loop below picks up the
  // new entry.
  if (cbWorking) return;
  cbWorking = true;
  while (!ccWork.empty()) {
    // Moved out before the pop, so the spool device stays alive for HandleWork even while new
    // entries are pushed.
    auto [lInfo, lData] = std::move(ccWork.front());
    ccWork.pop_front();
    HandleWork(lInfo, *lData);
  }
  cbWorking = false;
}

void TqorDocumentHandlers::HandleWork(const QString& ptFileInfo, QIODevice& pcData) {
  const QString lFile = WorkFile();
  const auto lRun = [&](TqorShellVerb peVerb) {
    // False both when no shell function is set and when the desktop has no program for the verb.
    return ccShell.chExecuteAndWait && ccShell.chExecuteAndWait(lFile, peVerb);
  };
  if (Begins(ptFileInfo, ctInfoEdit)) {  // also "EDITMODIFIED" from the server
    emit OnLog(QStringLiteral("Retrieved File for EDIT"));
    if (!WriteWorkFile(pcData)) return;
    // Edit falls back to open; the file is read back only after the program has ended.
    if (!lRun(svEdit) && !lRun(svOpen)) {
      emit OnLog(QStringLiteral("Kein Programm zum Bearbeiten von ") + lFile);
      return;
    }
    QFile lEdited(lFile);
    if (!lEdited.open(QIODevice::ReadOnly)) {
      emit OnLog(QStringLiteral("Bearbeitete Datei kann nicht gelesen werden: ") + lEdited.errorString());
      return;
    }
    // Straight from the file, chunk by chunk.
    if (!ccStarter.SendDocument(Text(ctInfoEditModified), lEdited)) {
      emit OnLog(QStringLiteral("Bearbeitetes Dokument konnte nicht zurückgesendet werden"));
    }
  } else if (Begins(ptFileInfo, ctInfoPrint)) {
    emit OnLog(QStringLiteral("Retrieved File for PRINT"));
    if (WriteWorkFile(pcData) && !lRun(svPrint)) emit OnLog(QStringLiteral("Dokument nicht gedruckt: ") + lFile);
  } else if (Begins(ptFileInfo, ctInfoPreview)) {
    emit OnLog(QStringLiteral("Retrieved File for PREVIEW"));
    if (WriteWorkFile(pcData) && !lRun(svEdit) && !lRun(svOpen)) {
      emit OnLog(QStringLiteral("Kein Programm zum Anzeigen von ") + lFile);
    }
  }
}

bool TqorDocumentHandlers::WriteWorkFile(QIODevice& pcData) {
  // The work folder is made first and restricted to its owner before the document lands in it.
  if (!QDir().mkpath(ctWorkFolder)) {
    emit OnLog(QStringLiteral("Arbeitsordner kann nicht angelegt werden: ") + ctWorkFolder);
    return false;
  }
  QFile::setPermissions(ctWorkFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  try {
    // A document folder on the work folder takes the fixed name as it is, and replaces an older
    // work file only with a complete one.
    TqorDocumentFolder(ctWorkFolder).Save(ctWorkFileName, pcData);
    return true;
  } catch (const std::exception& e) {
    emit OnLog(QString::fromUtf8(e.what()));
    return false;
  }
}

void TqorDocumentHandlers::FileLoad(const QString& ptFileInfo, QIODevice& pcStream) {
  // Any other info is ignored, and nothing is written to the stream.
  if (!Begins(ptFileInfo, ctInfoLoad)) return;
  try {
    QString lPath;
    const qint64 lSize = ccDocuments.Load(ptFileInfo.mid(ptFileInfo.indexOf(u'=') + 1), pcStream, &lPath);
    Log(QStringLiteral("Datei geliefert: %1 (%2 Bytes)").arg(lPath).arg(lSize));
  } catch (const std::exception& e) {
    // Nothing of a half-read file goes out.
    if (auto* lSpool = dynamic_cast<TqorSpoolDevice*>(&pcStream)) lSpool->Clear();
    Log(QStringLiteral("Datei nicht geliefert: ") + QString::fromUtf8(e.what()));
  }
}

void TqorDocumentHandlers::RequestFileName(TqorFileRequestType peType, const QString& ptFilter,
                                           const QString& ptDefault, QString& ptFileName, bool& pbCancel) {
  // Without a dialog callback, the request counts as cancelled.
  const std::optional<QString> lChosen = chFileDialog ? chFileDialog(peType, ptFilter, ptDefault) : std::nullopt;
  if (!lChosen) {
    pbCancel = true;
    return;
  }
  ptFileName = *lChosen;
  // The user named this file: the server may now save to or load from it.
  ccDocuments.AllowChosenPath(*lChosen);
}

void TqorDocumentHandlers::UploadCycle() {
  if (cbCycleRunning) return;  // the previous cycle still waits for the server
  cbCycleRunning = true;
  ccStarter.ReadScannerProfiles();
  cbCycleRunning = false;
}

void TqorDocumentHandlers::ScannerProfilesReceived(const QStringList& pcProfiles) {
  QStringList lUsable;
  for (const QString& lName : pcProfiles) {
    if (!UsableProfile(lName)) {
      emit OnLog(QStringLiteral("Scanner-Profil übergangen: \"%1\"").arg(lName.left(100)));
      continue;
    }
    // A profile whose folder cannot be made is skipped, so it is not uploaded either.
    if (!QDir().mkpath(QDir(ctDesktop).filePath(lName))) {
      emit OnLog(QStringLiteral("Scanner-Ordner kann nicht angelegt werden: ") + lName);
      continue;
    }
    lUsable << lName;
  }
  // Uploads start only after every profile has been checked.
  for (const QString& lName : lUsable) UploadProfile(lName);
}

// Files directly in the folder, visible, regular, and unchanged for a while
// (a scanner may still be writing one); deleted once the server has them,
// kept for the next cycle otherwise.
void TqorDocumentHandlers::UploadProfile(const QString& ptProfile) {
  const QDir lFolder(QDir(ctDesktop).filePath(ptProfile));
  const QDateTime lNow = QDateTime::currentDateTimeUtc();
  // QDir::System also lists special entries; the check below drops these along with links, hidden
  // names and non-regular files.
  for (const QFileInfo& lEntry : lFolder.entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::System,
                                                       QDir::Unsorted)) {
    if (lEntry.isSymLink() || !lEntry.isFile() || lEntry.fileName().startsWith(u'.')) continue;
    // With the default of 5 seconds, a file last written 3 seconds ago waits for the next cycle,
    // while one written 6 seconds ago is sent.
    if (lEntry.lastModified().toUTC().secsTo(lNow) < clStableSeconds) continue;
    QFile lFile(lEntry.absoluteFilePath());
    if (!lFile.open(QIODevice::ReadOnly)) {
      emit OnLog(QStringLiteral("Scan kann nicht gelesen werden: ") + lEntry.fileName());
      continue;
    }
    // The scanner kind, the profile, the separator, then the file name.
    const QString lInfo = Text(ctInfoScanner) + ptProfile + QLatin1Char(ctInfoScannerSeparator) + lEntry.fileName();
    const bool lSent = ccStarter.SendDocument(lInfo, lFile);
    lFile.close();
    if (lSent) {
      QFile::remove(lEntry.absoluteFilePath());
      emit OnLog(QStringLiteral("Scan gesendet: %1/%2").arg(ptProfile, lEntry.fileName()));
    } else {
      emit OnLog(QStringLiteral("Scan nicht gesendet, neuer Versuch im nächsten Durchgang: %1/%2")
                     .arg(ptProfile, lEntry.fileName()));
    }
  }
}
