/*
 * Downloads a build from the service in base64 chunks, checks it and installs it. Run reads the
 * announced size, then asks for chunks in order, decodes each with DecodeChunk, appends it through
 * TqorPartialFile and reports progress. Once exactly the announced size has arrived, Finish makes
 * the file executable, the optional chVerify hook runs (VerifyBuildVersion fits it), and Install
 * swaps the files. Failures found here are thrown as EqorUpdateError through Fail, and the partial
 * file's destructor deletes the download unless Install has called Keep.
 */
#include "qorUpdateDownload.h"

#include "qorServiceError.h"
#include "qorUpdateCheck.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QScopeGuard>

#include <algorithm>

namespace {

// Every EqorUpdateError message is this German sentence, with the specific reason put in at %1.
const QString ctUpdateFailed = QStringLiteral("Das Programmupdate wurde abgebrochen: %1");

[[noreturn]] void Fail(TqorUpdateFailure peFailure, const QString& ptReason) {
  throw EqorUpdateError(peFailure, ctUpdateFailed.arg(ptReason));
}

// Runs one service call and rethrows an EqorServiceError as EqorUpdateError(ufService) with the
// service's message. The return type is the call's own, so the lambdas in Run keep their qint32 or
// QString result, and other exceptions pass through unchanged.
template <typename TCall>
auto CallService(TCall pcCall) {
  try {
    return pcCall();
  } catch (const EqorServiceError& lError) {
    Fail(ufService, lError.Message());
  }
}

}  // namespace

// The download target; removed again unless the download is installed.
class TqorPartialFile {
 public:
  // Fail throws from the constructor, so the destructor never runs for a file that could not be
  // created, and a name that reappeared meanwhile is left alone.
  explicit TqorPartialFile(const QString& ptPath) : ccFile(ptPath) {
    QFile::remove(ptPath);  // a leftover of an earlier attempt (a link itself, not its target)
    // Created new, never opened through a name someone planted meanwhile.
    if (!ccFile.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      Fail(ufFile, QStringLiteral("die Datei %1 kann nicht angelegt werden (%2).").arg(ptPath, ccFile.errorString()));
    }
  }
  // Runs on every way out of Run once the object exists, exceptions included. Install calls Keep
  // only after the new file has been renamed into place, so any earlier failure or a refused build
  // deletes the download.
  ~TqorPartialFile() {
    if (cbKeep) return;
    ccFile.close();
    QFile::remove(ccFile.fileName());
  }
  TqorPartialFile(const TqorPartialFile&) = delete;
  TqorPartialFile& operator=(const TqorPartialFile&) = delete;

  void Append(const QByteArray& pcBytes) {
    // A short write counts as a failure. QFile may buffer, so some write errors show only at the
    // flush in Finish.
    if (ccFile.write(pcBytes) != pcBytes.size()) {
      Fail(ufFile, QStringLiteral("in die Datei %1 kann nicht geschrieben werden (%2).")
                       .arg(ccFile.fileName(), ccFile.errorString()));
    }
  }

  // Closes the file and makes it a program: the permissions of the build it
  // replaces (or rwxr-xr-x when there is none) plus the owner's execute bit.
  void Finish(const QString& ptProgramFile) {
    if (!ccFile.flush()) Fail(ufFile, QStringLiteral("die Datei %1 kann nicht geschrieben werden.").arg(Path()));
    ccFile.close();
    // An empty permission set, which a missing program file gives, selects the default below.
    QFileDevice::Permissions lPermissions = QFile::permissions(ptProgramFile);
    if (lPermissions == QFileDevice::Permissions()) {
      lPermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                     QFileDevice::ReadOther | QFileDevice::ExeOther;
    }
    // The owner's execute bit is added even when the old build lacked it. With the default set
    // this gives rwxr-xr-x.
    if (!QFile::setPermissions(Path(), lPermissions | QFileDevice::ExeOwner | QFileDevice::ExeUser)) {
      Fail(ufFile, QStringLiteral("die Datei %1 kann nicht ausführbar gemacht werden.").arg(Path()));
    }
  }

  QString Path() const { return ccFile.fileName(); }
  void Keep() { cbKeep = true; }

 private:
  QFile ccFile;
  bool cbKeep = false;
};

// Rounds half to even in integers by comparing twice the remainder with the total. For 1 of 8:
// 100/8 is 12 rest 4, twice 4 equals 8, and 12 is even, so the result is 12. For 3 of 8: 300/8 is
// 37 rest 4, the tie goes up from odd 37 to 38. A total of zero or less gives 0.
int ProgressPercent(qint64 plDone, qint64 plTotal) {
  if (plTotal <= 0) return 0;
  const qint64 lScaled = plDone * 100;
  qint64 lPercent = lScaled / plTotal;
  const qint64 lTwiceRest = (lScaled % plTotal) * 2;
  if (lTwiceRest > plTotal || (lTwiceRest == plTotal && lPercent % 2 != 0)) ++lPercent;
  return static_cast<int>(lPercent);
}

namespace {

// A version is a short line; anything longer is not one and is not kept.
constexpr qsizetype clMaxVersionOutput = 4096;
// How much of the child's answer a message quotes.
constexpr qsizetype clQuotedVersion = 40;

[[noreturn]] void Refuse(const QString& ptReason) { Fail(ufNotVerified, ptReason); }

// Uses the German decimal comma, so 2500 ms reads "2,5".
QString Seconds(int plMs) { return QLocale(QLocale::German).toString(plMs / 1000.0); }

}  // namespace

void VerifyBuildVersion(const QString& ptFile, const QString& ptVersion, int plTimeoutMs) {
  // One deadline covers starting, reading and the exit; each wait below gets only the time still
  // left on it.
  const QDeadlineTimer lDeadline(plTimeoutMs);
  QProcess lChild;
  lChild.setProgram(ptFile);
  lChild.setArguments({QStringLiteral("--version")});
  // With no input the child reads end of file instead of waiting, and stderr is dropped so only
  // stdout is compared.
  lChild.setStandardInputFile(QProcess::nullDevice());
  lChild.setStandardErrorFile(QProcess::nullDevice());
  // Whatever way this function is left, no child is left behind.
  const auto lReap = qScopeGuard([&lChild] {
    if (lChild.state() == QProcess::NotRunning) return;
    lChild.kill();
    // After kill the wait has no limit, so the child is reaped before lChild is destroyed.
    lChild.waitForFinished(-1);
  });
  lChild.start(QIODevice::ReadOnly);
  if (!lChild.waitForStarted(std::max<qint64>(lDeadline.remainingTime(), 0))) {
    Refuse(QStringLiteral("die neue Programmversion startet nicht (%1).").arg(lChild.errorString()));
  }
  QByteArray lOutput;
  // Output is read while the child runs, so the size cap is checked after every read and a child
  // that writes endlessly is stopped.
  while (lChild.state() != QProcess::NotRunning) {
    if (lDeadline.hasExpired()) {
      Refuse(QStringLiteral("die neue Programmversion nennt ihre Version nicht innerhalb von %1 Sekunden.")
                 .arg(Seconds(plTimeoutMs)));
    }
    const int lWait = static_cast<int>(std::max<qint64>(lDeadline.remainingTime(), 0));
    // False also when the child closed its output but runs on.
    if (!lChild.waitForReadyRead(lWait)) lChild.waitForFinished(static_cast<int>(lDeadline.remainingTime()));
    lOutput += lChild.readAllStandardOutput();
    if (lOutput.size() > clMaxVersionOutput) {
      Refuse(QStringLiteral("die neue Programmversion gibt statt ihrer Version %1 Bytes aus.").arg(lOutput.size()));
    }
  }
  // Output written just before the exit can still be buffered once the state is NotRunning, so it
  // is read once more.
  lOutput += lChild.readAllStandardOutput();
  // A crash and a nonzero exit are both refused; the exit code is quoted only for a normal exit.
  if (lChild.exitStatus() != QProcess::NormalExit || lChild.exitCode() != 0) {
    Refuse(QStringLiteral("die neue Programmversion bricht beim Start ab (%1).")
               .arg(lChild.exitStatus() == QProcess::NormalExit
                        ? QStringLiteral("Exit-Code %1").arg(lChild.exitCode())
                        : QStringLiteral("abgestürzt")));
  }
  const QString lNamed = QString::fromUtf8(lOutput).trimmed();
  if (lNamed != ptVersion) {
    Refuse(QStringLiteral("die neue Programmversion meldet sich als \u201E%1\u201C statt \u201E%2\u201C.")
               .arg(lNamed.left(clQuotedVersion), ptVersion.left(clQuotedVersion)));
  }
}

QByteArray DecodeChunk(const QString& ptText) {
  QByteArray lBase64;
  lBase64.reserve(ptText.size());
  // Any white space, Unicode included, is skipped. Only characters up to 0x7f reach the cast, so
  // it keeps them unchanged, and the strict decoder then refuses anything outside the base64
  // alphabet.
  for (const QChar lChar : ptText) {
    if (lChar.isSpace()) continue;
    if (lChar.unicode() > 0x7f)
      Fail(ufBadChunk, QStringLiteral("ein Teil der neuen Programmdatei ist nicht base64-kodiert."));
    lBase64 += static_cast<char>(lChar.unicode());
  }
  const QByteArray::FromBase64Result lDecoded =
      QByteArray::fromBase64Encoding(lBase64, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  // A chunk of white space alone decodes to nothing and is refused here. Run already treats such
  // answers as empty before they reach this point.
  if (!lDecoded || lDecoded.decoded.isEmpty()) {
    Fail(ufBadChunk, QStringLiteral("ein Teil der neuen Programmdatei ist nicht base64-kodiert."));
  }
  return lDecoded.decoded;
}

TqorUpdateDownload::TqorUpdateDownload(Delvano_RemotePortType& pcService, const QString& ptMail,
                                       const QString& ptProgramFile)
    : ccService(pcService), ctMail(ptMail), ctProgramFile(ptProgramFile) {}

QString TqorUpdateDownload::PartialFileName(const QString& ptProgramFile) {
  return ptProgramFile + QStringLiteral(".download");
}

void TqorUpdateDownload::Report(int plPercent) const {
  if (chOnProgress) chOnProgress(plPercent);
}

void TqorUpdateDownload::Run() {
  // The size is read before the partial file exists, so a service failure or a bad size leaves no
  // file behind.
  const qint32 lTotal = CallService([&] { return ccService.ReadUpdateSize(ctMail); });
  if (lTotal <= 0) {
    Fail(ufBadSize, QStringLiteral("der Dispatcher-Dienst kündigt eine Programmdatei von %1 Bytes an.").arg(lTotal));
  }

  TqorPartialFile lPartial(PartialFileName(ctProgramFile));
  Report(0);
  // lChunkNumber advances only after a non-empty answer, so an empty one asks for the same chunk
  // again. lEmptyInARow resets on each real chunk; with clMaxEmptyChunks at 10, the eleventh empty
  // answer in a row fails.
  qint32 lChunkNumber = 0;
  int lEmptyInARow = 0;
  qint64 lSize = 0;
  // Overshoot fails inside the loop, so the loop ends only when lSize equals lTotal exactly.
  while (lSize < lTotal) {
    const QString lText = CallService([&] { return ccService.ReadUpdateChunk(ctMail, lChunkNumber); });
    if (lText.trimmed().isEmpty()) {
      if (++lEmptyInARow > clMaxEmptyChunks) {
        Fail(ufNoMoreChunks, QStringLiteral("der Dispatcher-Dienst liefert Teil %1 nicht; %2 von %3 Bytes sind "
                                            "angekommen.")
                                 .arg(lChunkNumber)
                                 .arg(lSize)
                                 .arg(lTotal));
      }
      continue;
    }
    lEmptyInARow = 0;
    ++lChunkNumber;
    const QByteArray lBytes = DecodeChunk(lText);
    lSize += lBytes.size();
    // Checked before Append, so surplus bytes never reach the file. With a total of 1000 and 900
    // already received, a 200-byte chunk makes 1100 and fails.
    if (lSize > lTotal) {
      Fail(ufOvershoot,
           QStringLiteral("der Dispatcher-Dienst liefert mehr als die angekündigten %1 Bytes.").arg(lTotal));
    }
    lPartial.Append(lBytes);
    // The chunk that reaches the total gives exactly 100, so the last report is always 100.
    Report(ProgressPercent(lSize, lTotal));
  }
  // Finish comes first, so the hook gets a closed, executable file. If the hook throws, Install
  // never runs and lPartial's destructor removes the download.
  lPartial.Finish(ctProgramFile);
  if (chVerify) chVerify(lPartial.Path());
  Install(lPartial);
}

void TqorUpdateDownload::Install(TqorPartialFile& pcPartial) const {
  // The steps run in a fixed order: remove a stale previous build, move the running build aside,
  // then move the download in. If the last rename fails, the old build is renamed back, so the
  // program file stays as it was.
  const QString lPrevious = PreviousBuildName(ctProgramFile);
  if (QFile::exists(lPrevious) && !QFile::remove(lPrevious)) {
    Fail(ufFile, QStringLiteral("die vorige Programmversion %1 kann nicht entfernt werden.").arg(lPrevious));
  }
  // When no program file exists yet, nothing is moved aside and nothing is restored on failure.
  const bool lHadProgram = QFile::exists(ctProgramFile);
  if (lHadProgram && !QFile::rename(ctProgramFile, lPrevious)) {
    Fail(ufFile,
         QStringLiteral("die Programmdatei %1 kann nicht in %2 umbenannt werden.").arg(ctProgramFile, lPrevious));
  }
  if (!QFile::rename(pcPartial.Path(), ctProgramFile)) {
    if (lHadProgram) QFile::rename(lPrevious, ctProgramFile);
    Fail(ufFile, QStringLiteral("die neue Programmdatei kann nicht nach %1 verschoben werden.").arg(ctProgramFile));
  }
  pcPartial.Keep();
}
