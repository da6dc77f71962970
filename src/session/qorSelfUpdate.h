#pragma once
// The self-update as the window runs it, without its widgets: the check in
// the background when a login is known, and on the user's Yes the download,
// the trial start of the new build and the swap of the program files.
//
// Threads: a GUI-thread object. The service calls, the download and the
// trial start run on a worker thread of this object's own; their outcome
// comes back as signals on the GUI thread. One check or install at a time;
// the destructor waits for a running worker (its service calls are bounded
// in time). The static functions only look at the file system and may be
// called from any thread.

#include "qorDelvanoRemoteClient.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

using TqorServiceFactory = std::function<std::unique_ptr<Delvano_RemotePortType>()>;

class TqorSelfUpdate : public QObject {
  Q_OBJECT

 public:
  TqorSelfUpdate(TqorServiceFactory pcServiceFactory, QString ptProgramFile, QString ptLocalVersion,
                 QObject* pcParent = nullptr);
  ~TqorSelfUpdate() override;

  // Where updates of a program file come from. A package manager's copy is
  // never replaced, whoever runs it: root may write to /usr/bin all the
  // same, and the package manager would not know the new file.
  enum TqorUpdateRoute : std::uint8_t {
    urSelf,            // the program replaces its own file
    urPackaged,        // a package installed it: its marker is there
    urNotReplaceable,  // no program file, or it or its folder is not writable
  };
  static TqorUpdateRoute RouteOf(const QString& ptProgramFile);
  // The marker that only a package installs beside the program's data,
  // found from the program file, so that an unpacked or relocated tree is
  // judged like the installed one.
  static QString PackageMarkerFor(const QString& ptProgramFile);
  // Whether this program may replace its own file (RouteOf is urSelf).
  static bool CanReplace(const QString& ptProgramFile);
  // The route in one German sentence, as the check logs it and
  // "--version --verbose" prints it.
  static QString RouteText(const QString& ptProgramFile);

  void SetProgramFile(const QString& ptPath);
  void SetLocalVersion(const QString& ptVersion);
  // Limit of the trial start of the new build with --version (10 s).
  void SetVerifyTimeoutMs(int plMs);

  // Deletes the previous build, then asks the service for its version for
  // ptMail in the background: OnUpdateAvailable when it is to be offered;
  // nothing (a log line) when not, or when the service cannot be reached.
  // Ignored while a check or install runs.
  void Check(const QString& ptMail);
  // Downloads the build for ptMail, starts it once with --version (it must
  // print the version the service announced), and puts it in place of the
  // program file: OnProgress during the download, then OnInstalled or
  // OnFailed (the program file then is as it was).
  void Install(const QString& ptMail);
  bool Busy() const;
  // The version the last check found (what Install expects).
  QString OfferedVersion() const;

 signals:
  void OnUpdateAvailable(const QString& ptVersion);
  void OnProgress(int plPercent);
  void OnInstalled();
  void OnFailed(const QString& ptMessage);
  void OnLog(const QString& ptLine);

 private:
  class TqorWorker;
  // Worker thread: hands pcOnGui to the GUI thread, unless this object is
  // being destroyed.
  void Deliver(std::function<void()> pcOnGui);
  // Worker thread: the job's last hand-over; ends Busy, then runs pcOnGui.
  void Finish(std::function<void()> pcOnGui);

  std::unique_ptr<TqorWorker> ccWorker;
  // Called on the worker thread; set once, before it runs.
  TqorServiceFactory chServiceFactory;
  // The fields below belong to the GUI thread; a job works on copies.
  QString ctProgramFile;
  QString ctLocalVersion;
  QString ctOfferedVersion;
  int clVerifyTimeoutMs = 10000;
  bool cbBusy = false;
  bool cbToldRoute = false;  // why no check runs is logged once
};
