#include "qorSelfUpdate.h"

// Placeholder until the worker lands: never offers an update.
class TqorSelfUpdate::TqorWorker {};

TqorSelfUpdate::TqorSelfUpdate(TqorServiceFactory pcServiceFactory, QString ptProgramFile, QString ptLocalVersion,
                               QObject* pcParent)
    : QObject(pcParent),
      chServiceFactory(std::move(pcServiceFactory)),
      ctProgramFile(std::move(ptProgramFile)),
      ctLocalVersion(std::move(ptLocalVersion)) {}
TqorSelfUpdate::~TqorSelfUpdate() = default;
bool TqorSelfUpdate::CanReplace(const QString&) { return false; }
void TqorSelfUpdate::SetProgramFile(const QString& ptPath) { ctProgramFile = ptPath; }
void TqorSelfUpdate::SetLocalVersion(const QString& ptVersion) { ctLocalVersion = ptVersion; }
void TqorSelfUpdate::SetVerifyTimeoutMs(int plMs) { clVerifyTimeoutMs = plMs; }
void TqorSelfUpdate::Check(const QString&) {}
void TqorSelfUpdate::Install(const QString&) { emit OnFailed(QStringLiteral("nicht verfügbar")); }
bool TqorSelfUpdate::Busy() const { return false; }
QString TqorSelfUpdate::OfferedVersion() const { return ctOfferedVersion; }
