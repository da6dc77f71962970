#include "qorDocumentFolder.h"

#include "qorSocket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Written to a new hidden file beside the target and renamed over it: the
// rename replaces whatever entry has the name, a symbolic link included,
// without writing through it, and a reader never sees half a document.
QString TqorDocumentFolder::Save(const QString& ptServerPath, const QByteArray& pcData) const {
  const std::optional<QString> lPath = PathFor(ptServerPath);
  if (!lPath) Fail(QStringLiteral("Kein gültiger Dateiname: ") + ptServerPath.left(100));
  const QFileInfo lTarget(*lPath);
  QDir().mkpath(lTarget.absolutePath());  // the documents folder is made on first use
  const QByteArray lFinal = QFile::encodeName(*lPath);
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
    const char* lData = pcData.constData();
    qint64 lLeft = pcData.size();
    while (lLeft > 0) {
      const ssize_t n = ::write(lFile.Get(), lData, static_cast<size_t>(lLeft));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lData += n;
      lLeft -= n;
    }
    // The permissions an older file had, else those of a new file.
    struct stat lOld {};
    const mode_t lMode = ::lstat(lFinal.constData(), &lOld) == 0 && S_ISREG(lOld.st_mode)
                             ? (lOld.st_mode & 07777)
                             : (0666 & ~ProcessUmask());
    lDone = lLeft == 0 && ::fchmod(lFile.Get(), lMode) == 0 && ::fsync(lFile.Get()) == 0;
  }
  if (!lDone || ::rename(lTemp.constData(), lFinal.constData()) != 0) {
    const QString lWhy = Errno();
    ::unlink(lTemp.constData());
    Fail(QStringLiteral("Datei kann nicht gespeichert werden: %1 (%2)").arg(*lPath, lWhy));
  }
  return *lPath;
}

QByteArray TqorDocumentFolder::Load(const QString& ptServerPath, QString* ptLocalPath) const {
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
  QByteArray lData;
  lData.resize(static_cast<qsizetype>(lInfo.st_size));
  qsizetype lGot = 0;
  while (lGot < lData.size()) {
    const ssize_t n = ::read(lFile.Get(), lData.data() + lGot, static_cast<size_t>(lData.size() - lGot));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(QStringLiteral("Datei kann nicht gelesen werden: %1 (%2)").arg(*lPath, Errno()));
    if (n == 0) break;  // shrank meanwhile
    lGot += n;
  }
  lData.resize(lGot);
  return lData;
}

QString DefaultDocumentFolder() {
  const QString lDocuments = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return lDocuments.isEmpty() ? QDir::homePath() : lDocuments;
}
