#pragma once
// Sets an environment variable for the lifetime of the object and puts the
// old state (value, or unset) back afterwards.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

class TqorScopedEnv {
 public:
  TqorScopedEnv(const char* ptName, const QString& ptValue)
      : ctName(ptName), cbHadValue(qEnvironmentVariableIsSet(ptName)), ctOld(qgetenv(ptName)) {
    qputenv(ptName, QFile::encodeName(ptValue));
  }
  ~TqorScopedEnv() {
    if (cbHadValue) {
      qputenv(ctName, ctOld);
    } else {
      qunsetenv(ctName);
    }
  }
  TqorScopedEnv(const TqorScopedEnv&) = delete;
  TqorScopedEnv& operator=(const TqorScopedEnv&) = delete;

 private:
  const char* ctName;
  bool cbHadValue;
  QByteArray ctOld;
};
