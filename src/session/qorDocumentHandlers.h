#pragma once
// What the session does with the server's documents: saves "SAVE=" documents
// into the documents folder, prints, shows or lets the user edit "PRINT",
// "PREVIEW" and "EDIT" documents through the desktop's applications and
// sends an edited one back ("EDITMODIFIED"), serves "LOAD=" requests, asks
// the window for file names, and uploads the scanner folders on the desktop.
//
// The desktop's applications are reached through the shell functions given
// (open, edit, print; waiting for the program to end), the file dialogs
// through the window's callback.
//
// Threads: SAVE and LOAD run on the protocol's receiving thread and touch
// only files (the documents folder is thread-safe). Everything else runs on
// the GUI thread: print, preview and edit wait for the started program while
// the GUI thread serves its events, so a further request that arrives then
// is queued and handled after it (they share the work file).

#include "qorDocumentFolder.h"
#include "qorRDPTunnelServerClient.h"
#include "qorShellTools.h"
#include "qorSpoolDevice.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

struct TqorDocumentShell {
  // Starts the desktop's program for the file and waits until it ended
  // (serving the caller's events); false when there is none for the type.
  std::function<bool(const QString& ptFile, TqorShellVerb peVerb)> chExecuteAndWait;
};

// The desktop's own programs (GIO, CUPS).
TqorDocumentShell DesktopShell(TqorShellLog pcLog);

// The window's file dialog: the chosen full path, or none when cancelled.
using TqorFileDialogFn = std::function<std::optional<QString>(TqorFileRequestType peType, const QString& ptFilter,
                                                              const QString& ptDefaultSuffix)>;

class TqorDocumentHandlers : public QObject {
  Q_OBJECT

 public:
  // pcStarter outlives this object. ptDocuments: where "SAVE=" and "LOAD="
  // files are; ptWorkFolder: the private folder of the work file;
  // ptDesktop: where the scanner folders are.
  TqorDocumentHandlers(TqorRDPStarterClient& pcStarter, TqorDocumentShell pcShell, QString ptDocuments,
                       QString ptWorkFolder, QString ptDesktop);

  void SetFileDialog(TqorFileDialogFn pcDialog) { chFileDialog = std::move(pcDialog); }
  // How long a scanned file must have stayed unchanged before it is sent.
  void SetStableSeconds(int plSeconds) { clStableSeconds = plSeconds; }

  // One scanner cycle: asks the server for its profiles, then uploads what
  // is ready. A cycle never starts while the previous one runs.
  void UploadCycle();

  QString WorkFile() const;
  TqorDocumentFolder& Documents() { return ccDocuments; }

 signals:
  void OnLog(const QString& ptLine);

 private:
  void FileReceived(const QString& ptFileInfo, QIODevice& pcStream, TqorEventState& peEventState);
  void FileLoad(const QString& ptFileInfo, QIODevice& pcStream);
  void RequestFileName(TqorFileRequestType peType, const QString& ptFilter, const QString& ptDefault,
                       QString& ptFileName, bool& pbCancel);
  void ScannerProfilesReceived(const QStringList& pcProfiles);
  void RunWorkQueue();
  void HandleWork(const QString& ptFileInfo, QIODevice& pcData);
  bool WriteWorkFile(QIODevice& pcData);
  void UploadProfile(const QString& ptProfile);
  void Log(const QString& ptLine);

  TqorRDPStarterClient& ccStarter;  // not owned
  TqorDocumentShell ccShell;
  TqorDocumentFolder ccDocuments;
  QString ctWorkFolder;
  QString ctDesktop;
  TqorFileDialogFn chFileDialog;
  int clStableSeconds = 5;
  // GUI thread.
  // Print/preview/edit waiting for the work file, each with a copy of its
  // document (the transfer's stream goes when the event returns).
  std::deque<std::pair<QString, std::unique_ptr<TqorSpoolDevice>>> ccWork;
  bool cbWorking = false;
  bool cbCycleRunning = false;
};
