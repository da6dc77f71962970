#pragma once
// Throw-away certificates for a benchmark's reference dispatcher, made with
// the same script the tests and the demo use (DELVANO_MAKE_TEST_CERTS).

#include <QProcess>
#include <QString>

inline bool MakeCerts(const QString& ptFolder) {
  QProcess lScript;
  lScript.start(QStringLiteral(DELVANO_MAKE_TEST_CERTS), {ptFolder, QStringLiteral("1")});
  return lScript.waitForFinished(60000) && lScript.exitStatus() == QProcess::NormalExit && lScript.exitCode() == 0;
}
