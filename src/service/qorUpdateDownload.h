#pragma once
// Downloading the newest build from the dispatcher web service and putting
// it in place of the program file.
//
// The build is written to a new file beside the program file; only when it
// is complete does the running build move to its previous-build name and the
// new one take its place. On any failure the program file stays (or is put
// back) as it was, the partial download is removed, and EqorUpdateError says
// what happened.

#include "qorDelvanoRemoteClient.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <stdexcept>

class TqorPartialFile;

enum TqorUpdateFailure : std::uint8_t {
  ufService,       // the web service call failed (see the text)
  ufBadSize,       // the announced size is 0 or less
  ufNoMoreChunks,  // too many empty chunks in a row before the announced size
  ufOvershoot,     // more bytes came than announced
  ufBadChunk,      // a chunk is no base64
  ufFile,          // the new file could not be written or moved into place
  ufNotVerified    // the new build did not start, or named another version
};

class EqorUpdateError : public std::runtime_error {
 public:
  EqorUpdateError(TqorUpdateFailure peFailure, const QString& ptMessage)
      : std::runtime_error(ptMessage.toStdString()), ceFailure(peFailure) {}
  TqorUpdateFailure Failure() const { return ceFailure; }

 private:
  TqorUpdateFailure ceFailure;
};

// plDone / plTotal * 100 rounded to the nearest integer, halves to even
// (12.5 -> 12, 37.5 -> 38). Computed in integers, so exact for any size.
int ProgressPercent(qint64 plDone, qint64 plTotal);

// Starts the downloaded build ptFile once with "--version" (no shell, no
// input, at most plTimeoutMs, killed after that) and demands that it ends
// normally with its trimmed output equal to ptVersion, the version the
// service announced. A build that does not start on this machine, or is not
// the announced one, must never take the program's place. Throws
// EqorUpdateError (ufNotVerified) with the reason otherwise.
void VerifyBuildVersion(const QString& ptFile, const QString& ptVersion, int plTimeoutMs);

// The bytes of a base64 chunk (standard alphabet, "=" padding; line breaks
// and other white space are skipped). Throws EqorUpdateError (ufBadChunk)
// for anything else or a chunk without bytes.
QByteArray DecodeChunk(const QString& ptText);

class TqorUpdateDownload {
 public:
  TqorUpdateDownload(Delvano_RemotePortType& pcService, const QString& ptMail, const QString& ptProgramFile);

  // Downloads the build and installs it; see the top of this file.
  void Run();

  // The file the download is written to: the program file + ".download".
  static QString PartialFileName(const QString& ptProgramFile);

  // Called with 0 when the download starts and with the rounded percentage
  // of the announced size after every chunk; the last call is with 100.
  // An exception thrown from it ends the download like a failure.
  std::function<void(int plPercent)> chOnProgress;
  // Called with the complete new file, ready to run, before it is put in
  // place; throws (EqorUpdateError, ufNotVerified) to refuse it. The program
  // file is then untouched and the new file removed.
  std::function<void(const QString& ptNewFile)> chVerify;
  // Empty answers asked again for the same chunk before giving up. The
  // service answers empty for a chunk it does not have, so more than a few in
  // a row means the announced size is wrong, not that it is busy.
  int clMaxEmptyChunks = 10;

 private:
  void Install(TqorPartialFile& pcPartial) const;
  void Report(int plPercent) const;

  Delvano_RemotePortType& ccService;
  QString ctMail;
  QString ctProgramFile;
};
