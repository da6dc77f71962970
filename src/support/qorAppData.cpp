#include "qorAppData.h"

#include "qorLIBString.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

// A random 64-bit number collides so rarely that running out of tries means
// something else is wrong (a full disk, a folder we cannot write to).
constexpr int clMaxNameTries = 64;

[[noreturn]] void Fail(const QString& ptMessage) {
  throw EqorAppDataError(ptMessage.toStdString());
}

QString SystemModuleFileName() {
#if defined(Q_OS_LINUX)
  const QString lTarget = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
  if (lTarget.isEmpty()) Fail(QStringLiteral("The program file cannot be read from /proc/self/exe."));
  return lTarget;
#else
  Fail(QStringLiteral("The program file is unknown before the application object exists."));
#endif
}

// Remote-desktop sessions are only known to the Windows terminal services API;
// no other platform gives several desktop users one temporary folder that way.
bool InRemoteDesktopSession() { return false; }
QString RemoteDesktopUserName() { return {}; }

#if defined(Q_OS_UNIX)
QString SystemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

[[noreturn]] void Refuse(const QString& ptPath, const QString& ptReason) {
  Fail(QStringLiteral("The temporary folder %1 %2; refusing to use it.").arg(ptPath, ptReason));
}

class TqorFileDescriptor {
 public:
  explicit TqorFileDescriptor(int plHandle) : clHandle(plHandle) {}
  ~TqorFileDescriptor() {
    if (clHandle >= 0) ::close(clHandle);
  }
  TqorFileDescriptor(const TqorFileDescriptor&) = delete;
  TqorFileDescriptor& operator=(const TqorFileDescriptor&) = delete;
  int Handle() const { return clHandle; }

 private:
  int clHandle;
};

// The system temporary folder is shared by all users: anyone could have put a
// link or a folder of their own under our name to read or redirect our files.
// The checks run on a descriptor opened without following links, so they and
// the chmod apply to the very folder we are going to use.
void SecurePrivateFolder(const QString& ptPath) {
  const QByteArray lName = QFile::encodeName(ptPath);
  if (::mkdir(lName.constData(), S_IRWXU) != 0 && errno != EEXIST) {
    Fail(QStringLiteral("The temporary folder %1 cannot be created: %2").arg(ptPath, SystemError()));
  }
  const TqorFileDescriptor lFolder(::open(lName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (lFolder.Handle() < 0) {
    if (errno == ELOOP) Refuse(ptPath, QStringLiteral("is a symbolic link"));
    if (errno == ENOTDIR) Refuse(ptPath, QStringLiteral("is not a folder"));
    Fail(QStringLiteral("The temporary folder %1 cannot be opened: %2").arg(ptPath, SystemError()));
  }
  struct stat lStat {};
  if (::fstat(lFolder.Handle(), &lStat) != 0) {
    Fail(QStringLiteral("The temporary folder %1 cannot be examined: %2").arg(ptPath, SystemError()));
  }
  if (!S_ISDIR(lStat.st_mode)) Refuse(ptPath, QStringLiteral("is not a folder"));
  if (lStat.st_uid != ::geteuid()) Refuse(ptPath, QStringLiteral("belongs to another user"));
  if ((lStat.st_mode & 07777) != S_IRWXU && ::fchmod(lFolder.Handle(), S_IRWXU) != 0) {
    Fail(QStringLiteral("The access rights of the temporary folder %1 cannot be restricted: %2")
             .arg(ptPath, SystemError()));
  }
}
#endif

QString WithoutTrailingSlashes(QString ptPath) {
  while (ptPath.size() > 1 && ptPath.endsWith(u'/')) ptPath.chop(1);
  return ptPath;
}

}  // namespace

QString TqorAppData::ModuleFileName() const {
  // QCoreApplication fills its own cache on first use without a lock, and the
  // protocol's threads get here through TempFolder: ask it once, under ours.
  const std::lock_guard lGuard(ccLock);
  if (ctModuleFileName.isEmpty() && QCoreApplication::instance() != nullptr) {
    ctModuleFileName = QCoreApplication::applicationFilePath();
  }
  if (ctModuleFileName.isEmpty()) ctModuleFileName = SystemModuleFileName();
  return ctModuleFileName;
}

QString TqorAppData::DesktopFolder() const {
  const QString lFolder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  if (lFolder.isEmpty()) Fail(QStringLiteral("The desktop folder of the current user is unknown."));
  return WithoutTrailingSlashes(lFolder);
}

bool TqorAppData::ForceFolder(const QString& ptPath) const {
  if (ptPath.isEmpty()) Fail(QStringLiteral("ForceFolder needs a folder path; it was empty."));
  const QString lPath = WithoutTrailingSlashes(ptPath);
#if defined(Q_OS_WIN)
  if (lPath.size() == 2 && lPath.at(1) == u':') return true;  // a bare drive
#endif
  QDir().mkpath(lPath);
  return QFileInfo(lPath).isDir();
}

QString TqorAppData::ProgramFolderName() const { return ProgramFolderNameOf(ModuleFileName()); }

QString TqorAppData::ProgramFolderNameOf(const QString& ptModuleFileName) {
  const QString lSeparator = QStringLiteral("/");
  QString lFolder = ptModuleFileName.left(ptModuleFileName.lastIndexOf(u'/') + 1);
  while (CountTokens(lFolder, lSeparator) > 2) FetchToken(lFolder, lSeparator);
  return FetchToken(lFolder, lSeparator);
}

QString TqorAppData::PrivateTempBase() const {
  const QString lSystem = WithoutTrailingSlashes(QDir::tempPath());
  const QString lBase = (lSystem == u'/' ? QString() : lSystem) + u'/' + TempSubFolder();
#if defined(Q_OS_UNIX)
  const QString lPrivate = lBase + u'-' + QString::number(::geteuid());
  SecurePrivateFolder(lPrivate);
  return lPrivate;
#else
  // The Windows temporary folder lies in the user's own profile already.
  if (!ForceFolder(lBase)) Fail(QStringLiteral("The temporary folder %1 cannot be created.").arg(lBase));
  return lBase;
#endif
}

QString TqorAppData::TempFolder(const QString& ptSub) const {
  QString lFolder = PrivateTempBase() + u'/';
  // A program in the root of a POSIX file system has no folder name; an empty
  // level would only give a doubled '/'.
  const QString lProgram = ProgramFolderName();
  if (!lProgram.isEmpty()) lFolder += lProgram + u'/';
  if (UseTerminalUserFolder()) lFolder += TerminalUserName() + u'/';
  const QString lSub = WithoutTrailingSlashes(ptSub);
  if (!lSub.isEmpty() && lSub != u'/') {
    if (lSub.split(u'/').contains(QStringLiteral(".."))) {
      Fail(QStringLiteral("The temporary sub-folder %1 would leave the program's temporary folder.").arg(ptSub));
    }
    lFolder += lSub + u'/';
  }
  if (!ForceFolder(lFolder)) Fail(QStringLiteral("The temporary folder %1 cannot be created.").arg(lFolder));
  return lFolder;
}

QString TqorAppData::TempFileName(const QString& ptExt, const QString& ptSub) const {
  const QString lExt = ptExt.startsWith(u'.') ? ptExt.mid(1) : ptExt;
  if (lExt.contains(u'/')) {
    Fail(QStringLiteral("The extension %1 of a temporary file must not contain '/'.").arg(ptExt));
  }
  const QString lFolder = TempFolder(ptSub);
  const QString lPrefix = lExt.left(3);
  const QString lSuffix = lExt.isEmpty() ? QString() : u'.' + lExt;
  QString lLastError;
  for (int lTry = 0; lTry < clMaxNameTries; ++lTry) {
    const QString lNumber =
        QString::number(QRandomGenerator::global()->generate64(), 16).toUpper().rightJustified(16, u'0');
    const QString lName = lFolder + lPrefix + lNumber + lSuffix;
    // NewOnly is O_CREAT|O_EXCL: the name is ours only if we made the file,
    // and a link planted under that name is not followed.
    QFile lFile(lName);
    if (lFile.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
      return lName;
    }
    lLastError = lFile.errorString();
    const QFileInfo lInfo(lName);
    if (!lInfo.exists() && !lInfo.isSymLink()) break;  // not a collision: retrying will not help
  }
  Fail(QStringLiteral("No temporary file can be created in %1: %2").arg(lFolder, lLastError));
}

bool TqorAppData::UseTerminalUserFolder() const { return !NoTerminalUserFolder() && InRemoteDesktopSession(); }

QString TqorAppData::TerminalUserName() const {
  return UseTerminalUserFolder() ? RemoteDesktopUserName() : QString();
}

QString TqorAppData::TempSubFolder() const {
  const std::lock_guard lGuard(ccLock);
  return ctTempSubFolder;
}

void TqorAppData::SetTempSubFolder(const QString& ptValue) {
  const std::lock_guard lGuard(ccLock);
  ctTempSubFolder = ptValue;
}

bool TqorAppData::NoTerminalUserFolder() const {
  const std::lock_guard lGuard(ccLock);
  return cbNoTerminalUserFolder;
}

void TqorAppData::SetNoTerminalUserFolder(bool pbValue) {
  const std::lock_guard lGuard(ccLock);
  cbNoTerminalUserFolder = pbValue;
}

TqorAppData& AppData() {
  static TqorAppData lInstance;
  return lInstance;
}
