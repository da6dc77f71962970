#include "qorDocumentFolder.h"

#include "qorSocket.h"
#include "qorSpoolDevice.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>
#include <stdexcept>

namespace {

[[noreturn]] void Fail(const QString& ptText) { throw std::runtime_error(ptText.toStdString()); }

QString Errno() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The process's umask, read without changing it (umask() would set it for
// every thread for a moment).
mode_t ProcessUmask() {
  static const mode_t clMask = [] {
    QFile lStatus(QStringLiteral("/proc/self/status"));
    if (lStatus.open(QIODevice::ReadOnly)) {
      for (const QByteArray& lLine : lStatus.readAll().split('\n')) {
        bool lOk = false;
        const uint lValue = lLine.startsWith("Umask:") ? lLine.mid(6).trimmed().toUInt(&lOk, 8) : 0;
        if (lOk) return static_cast<mode_t>(lValue);
      }
    }
    return static_cast<mode_t>(022);
  }();
  return clMask;
}

bool UsableName(const QString& ptName) {
  if (ptName.isEmpty() || ptName.startsWith(u'.') || ptName.contains(u':')) return false;
  for (const QChar lChar : ptName) {
    if (lChar.category() == QChar::Other_Control || lChar.isNull()) return false;
  }
  return true;
}

}  // namespace

TqorDocumentFolder::TqorDocumentFolder(QString ptFolder) : ctFolder(std::move(ptFolder)) {}

void TqorDocumentFolder::AllowChosenPath(const QString& ptPath) {
  std::lock_guard lLock(ccLock);
  ccChosen.insert(QDir::cleanPath(ptPath));
}

std::optional<QString> TqorDocumentFolder::PathFor(const QString& ptServerPath) const {
  {
    std::lock_guard lLock(ccLock);
    if (ccChosen.contains(QDir::cleanPath(ptServerPath)) && QDir::isAbsolutePath(ptServerPath)) {
      return QDir::cleanPath(ptServerPath);
    }
  }
  const qsizetype lCut = std::max(ptServerPath.lastIndexOf(u'/'), ptServerPath.lastIndexOf(u'\\'));
  const QString lName = ptServerPath.mid(lCut + 1);
  if (!UsableName(lName)) return std::nullopt;
  return QDir(ctFolder).filePath(lName);
}

QString TqorDocumentFolder::Save(const QString& ptServerPath, const QByteArray& pcData) const {
  QBuffer lBuffer;
  lBuffer.setData(pcData);
  lBuffer.open(QIODevice::ReadOnly);
  return Save(ptServerPath, lBuffer);
}

// Written to a new hidden file beside the target and renamed over it: the
// rename replaces whatever entry has the name, a symbolic link included,
// without writing through it, and a reader never sees half a document. A
// document spooled to a temporary file is that new file already, when the
// temporary folder is on the target's file system.
QString TqorDocumentFolder::Save(const QString& ptServerPath, QIODevice& pcData) const {
  const std::optional<QString> lPath = PathFor(ptServerPath);
  if (!lPath) Fail(QStringLiteral("Kein gültiger Dateiname: ") + ptServerPath.left(100));
  const QFileInfo lTarget(*lPath);
  QDir().mkpath(lTarget.absolutePath());  // the documents folder is made on first use
  const QByteArray lFinal = QFile::encodeName(*lPath);
  // The permissions an older file had, else those of a new file.
  const auto TargetMode = [&lFinal] {
    struct stat lOld {};
    return ::lstat(lFinal.constData(), &lOld) == 0 && S_ISREG(lOld.st_mode) ? (lOld.st_mode & 07777)
                                                                           : (0666 & ~ProcessUmask());
  };

  auto* lSpool = dynamic_cast<TqorSpoolDevice*>(&pcData);
  if (lSpool != nullptr && lSpool->Spooled()) {
    const QByteArray lSpooled = QFile::encodeName(lSpool->SpoolFileName());
    const int lFd = lSpool->SpoolHandle();
    if (::fchmod(lFd, TargetMode()) == 0 && ::fsync(lFd) == 0 &&
        ::rename(lSpooled.constData(), lFinal.constData()) == 0) {
      lSpool->ForgetSpoolFile();
      return *lPath;
    }
    // Another file system (EXDEV) or a refusal: copied below; the spool
    // file stays the spool's and goes with it.
  }

  QByteArray lTemp;
  int lFd = -1;
  for (int lTry = 0; lTry < 100 && lFd < 0; ++lTry) {
    lTemp = QFile::encodeName(lTarget.absolutePath() + QStringLiteral("/.") + lTarget.fileName() +
                              QStringLiteral(".%1.part").arg(::getpid() * 100 + lTry));
    lFd = ::open(lTemp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lFd < 0 && errno != EEXIST) break;
  }
  if (lFd < 0) Fail(QStringLiteral("Datei kann nicht gespeichert werden: %1 (%2)").arg(*lPath, Errno()));
  bool lDone = false;
  {
    const TqorFd lFile(lFd);
    constexpr qint64 clPiece = 1024 * 1024;
    std::vector<char> lBuffer(static_cast<std::size_t>(std::clamp<qint64>(pcData.size(), 1, clPiece)));
    bool lWritten = pcData.seek(0);
    while (lWritten) {
      const qint64 lGot = pcData.read(lBuffer.data(), static_cast<qint64>(lBuffer.size()));
      if (lGot <= 0) {
        lWritten = lGot == 0;
        break;
      }
      const char* lData = lBuffer.data();
      qint64 lLeft = lGot;
      while (lLeft > 0) {
        const ssize_t n = ::write(lFile.Get(), lData, static_cast<size_t>(lLeft));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lData += n;
        lLeft -= n;
      }
      lWritten = lLeft == 0;
    }
    lDone = lWritten && ::fchmod(lFile.Get(), TargetMode()) == 0 && ::fsync(lFile.Get()) == 0;
  }
  if (!lDone || ::rename(lTemp.constData(), lFinal.constData()) != 0) {
    const QString lWhy = Errno();
    ::unlink(lTemp.constData());
    Fail(QStringLiteral("Datei kann nicht gespeichert werden: %1 (%2)").arg(*lPath, lWhy));
  }
  return *lPath;
}

QByteArray TqorDocumentFolder::Load(const QString& ptServerPath, QString* ptLocalPath) const {
  QBuffer lBuffer;
  lBuffer.open(QIODevice::WriteOnly);
  Load(ptServerPath, lBuffer, ptLocalPath);
  return lBuffer.data();
}

qint64 TqorDocumentFolder::Load(const QString& ptServerPath, QIODevice& pcInto, QString* ptLocalPath) const {
  const std::optional<QString> lPath = PathFor(ptServerPath);
  if (!lPath) Fail(QStringLiteral("Kein gültiger Dateiname: ") + ptServerPath.left(100));
  if (ptLocalPath != nullptr) *ptLocalPath = *lPath;
  // Not blocking on a FIFO, and not through a link planted in the name's
  // place; what is opened is then checked to be a regular file.
  const TqorFd lFile(::open(QFile::encodeName(*lPath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (lFile.Get() < 0) Fail(QStringLiteral("Datei kann nicht gelesen werden: %1 (%2)").arg(*lPath, Errno()));
  struct stat lInfo {};
  if (::fstat(lFile.Get(), &lInfo) != 0 || !S_ISREG(lInfo.st_mode)) {
    Fail(QStringLiteral("Keine gewöhnliche Datei: ") + *lPath);
  }
  if (lInfo.st_size > clLoadLimit) {
    Fail(QStringLiteral("Datei zu groß (%1 Bytes, höchstens %2): %3").arg(lInfo.st_size).arg(clLoadLimit).arg(*lPath));
  }
  // In pieces up to the size it had: a file that grows meanwhile is not
  // read past the limit.
  constexpr qint64 clPiece = 1024 * 1024;
  std::vector<char> lBuffer(static_cast<std::size_t>(std::clamp<qint64>(lInfo.st_size, 1, clPiece)));
  qint64 lGot = 0;
  while (lGot < lInfo.st_size) {
    const ssize_t n = ::read(lFile.Get(), lBuffer.data(),
                             static_cast<size_t>(std::min<qint64>(lInfo.st_size - lGot, lBuffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(QStringLiteral("Datei kann nicht gelesen werden: %1 (%2)").arg(*lPath, Errno()));
    if (n == 0) break;  // shrank meanwhile
    if (pcInto.write(lBuffer.data(), n) != n) {
      Fail(QStringLiteral("Datei kann nicht zwischengespeichert werden: %1 (%2)").arg(*lPath, pcInto.errorString()));
    }
    lGot += n;
  }
  return lGot;
}

QString DefaultDocumentFolder() {
  const QString lDocuments = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return lDocuments.isEmpty() ? QDir::homePath() : lDocuments;
}
