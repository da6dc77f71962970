#pragma once
// The login without a window, on the same session controller as the
// window: asks the dispatcher, connects and verifies the session server,
// registers, opens the tunnel and reports the address a remote desktop
// client should use; then keeps the session, answering the server, until the
// server ends it, the login fails or Stop is called. A failed login is not
// retried: the reason is printed and the program ends.
//
// Threads: everything runs on the thread that made the object (its event
// loop), except the starter's first calls (documents saved and files
// supplied on the protocol's receiving thread); Log serialises the output
// lines.

#include "qorDocumentFolder.h"
#include "qorSessionController.h"

#include <QObject>
#include <QSettings>
#include <QString>

#include <functional>
#include <mutex>

struct TqorHeadlessOptions {
  QString ctMail;
  QString ctPassword;
  QString ctDocumentFolder;  // "SAVE=" and "LOAD=" files live here
  int clConnectTimeout = 30;  // seconds for connect and verification
  bool cbVerbose = false;     // also the protocol's own log lines
};

class TqorHeadlessSession {
 public:
  // ptLine: one German line per event, without line end.
  using TqorLogFn = std::function<void(const QString& ptLine)>;
  // Exit status: 0 after the server ended the session, 1 after a failure,
  // 130 after Stop (Ctrl-C).
  using TqorFinishedFn = std::function<void(int plExitStatus)>;

  TqorHeadlessSession(TqorHeadlessOptions pcOptions, TqorLogFn pcLog, TqorFinishedFn pcFinished);
  ~TqorHeadlessSession();

  // Starts the login; the outcome comes through the finished callback.
  void Start();
  // Ends the session from this side (Ctrl-C).
  void Stop();

  TqorRDPStarterClient& Starter() { return ccController.Starter(); }

 private:
  void Log(const QString& ptLine);
  void Finish(int plExitStatus);
  void SessionStart();
  void FileReceived(const QString& ptFileInfo, QIODevice& pcStream, TqorEventState& peEventState);
  void FileLoad(const QString& ptFileInfo, QIODevice& pcStream);

  TqorHeadlessOptions ccOptions;
  TqorDocumentFolder ccDocuments;
  TqorLogFn ccLog;
  TqorFinishedFn ccFinished;
  std::mutex ccLogLock;
  bool cbFinished = false;
  // The front remembers no login: the settings are never read or written.
  QSettings ccSettings;
  TqorSessionController ccController;
};
