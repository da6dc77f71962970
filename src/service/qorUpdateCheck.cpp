/*
 * Provides the update check: the local version is a string fixed at compile time, the
 * previous-build name is derived from the program file's name, and CheckForUpdate deletes any
 * leftover previous build before it asks the service. Versions are then compared only as unequal
 * strings.
 */
#include "qorUpdateCheck.h"

#include "qorServiceDefaults.h"

#include <QFile>
#include <QProcess>

#include <algorithm>

QString LocalVersion() { return QStringLiteral(DELVANO_PROGRAM_VERSION); }

QString PreviousBuildName(const QString& ptProgramFile) {
  // lastIndexOf gives -1 when there is no separator, so the search starts at 0. For
  // "/opt/a.exe.d/prog" it starts at 13, past the folder's ".exe".
  qsizetype lNameStart = ptProgramFile.lastIndexOf(QLatin1Char('/')) + 1;
#if defined(Q_OS_WIN)
  lNameStart = std::max(lNameStart, ptProgramFile.lastIndexOf(QLatin1Char('\\')) + 1);
#endif
  const qsizetype lExe = ptProgramFile.indexOf(QLatin1String(".exe"), lNameStart, Qt::CaseInsensitive);
  if (lExe < 0) return ptProgramFile + QStringLiteral("$00");
  QString lPrevious = ptProgramFile;
  return lPrevious.replace(lExe, 4, QStringLiteral("$00"));
}

bool NeedsUpdate(const QString& ptServiceVersion, const QString& ptLocalVersion) {
  return !ptServiceVersion.isEmpty() && ptServiceVersion != ptLocalVersion;
}

void DeletePreviousBuild(const QString& ptProgramFile) { QFile::remove(PreviousBuildName(ptProgramFile)); }

bool CheckForUpdate(Delvano_RemotePortType& pcService, const QString& ptMail, const QString& ptProgramFile,
                    const QString& ptLocalVersion) {
  DeletePreviousBuild(ptProgramFile);
  if (ptMail.isEmpty()) return false;
  return NeedsUpdate(pcService.ReadUpdateVersion(ptMail), ptLocalVersion);
}

bool StartNewBuild(const QString& ptProgramFile) { return QProcess::startDetached(ptProgramFile, QStringList()); }
