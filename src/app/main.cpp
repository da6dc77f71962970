// delvano-remote: the client. For now the command-line front (--headless);
// the window follows.
#include "qorCommandLine.h"
#include "qorConsole.h"
#include "qorHeadlessSession.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <iostream>

namespace {

void PrintLine(const QString& ptLine) {
  std::cout << ptLine.toStdString() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication lApp(argc, argv);
  QString lError;
  const std::optional<TqorCommandLine> lLine = ParseCommandLine(lApp.arguments().mid(1), lError);
  if (!lLine) {
    std::cerr << "delvano-remote: " << lError.toStdString() << "\n" << CommandLineUsage().toStdString();
    return 2;
  }
  if (lLine->cbHelp) {
    std::cout << CommandLineUsage().toStdString();
    return 0;
  }

  const std::optional<std::string> lPassword =
      lLine->cbPasswordStdin ? ReadFirstLine(stdin) : ReadPasswordFromTerminal("Passwort für " + lLine->ctLogin.toStdString() + ": ");
  if (!lPassword) {
    std::cerr << "delvano-remote: "
              << (lLine->cbPasswordStdin ? "Kein Passwort auf der Standardeingabe"
                                         : "Kein Terminal für die Passworteingabe; --password-stdin verwenden")
              << std::endl;
    return 2;
  }

  TqorHeadlessOptions lOptions;
  lOptions.ctMail = lLine->ctLogin.trimmed();
  lOptions.ctPassword = QString::fromStdString(*lPassword);
  lOptions.ctDocumentFolder = lLine->ctDocumentFolder.isEmpty() ? QDir::currentPath() : lLine->ctDocumentFolder;
  lOptions.clConnectTimeout = lLine->clTimeout;
  lOptions.cbVerbose = lLine->cbVerbose;
  if (!QDir(lOptions.ctDocumentFolder).exists()) {
    std::cerr << "delvano-remote: Ordner für Dokumente fehlt: " << lOptions.ctDocumentFolder.toStdString() << std::endl;
    return 2;
  }

  int lExitStatus = 1;
  TqorHeadlessSession lSession(lOptions, PrintLine, [&](int plStatus) {
    lExitStatus = plStatus;
    QCoreApplication::exit(plStatus);
  });
  TqorStopSignalWatch lStopWatch([&](int) { lSession.Stop(); });
  QMetaObject::invokeMethod(&lApp, [&] { lSession.Start(); }, Qt::QueuedConnection);
  lApp.exec();
  return lExitStatus;
}
