// delvano-remote: the login window, or with --headless the command-line
// front on the same session controller.
#include "qorAppData.h"
#include "qorCommandLine.h"
#include "qorConsole.h"
#include "qorHeadlessSession.h"
#include "qorLIBString.h"
#include "qorProcessGuard.h"
#include "qorSelfUpdate.h"
#include "qorUpdateCheck.h"

#if defined(DELVANO_WITH_WINDOW)
#include "qorGuiMain.h"

#include <QApplication>
#endif

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// Lines carry the server's texts (host, login, start command, addresses,
// file names): nothing of them may drive the terminal.
constexpr qsizetype clMaxLine = 2000;
void PrintLine(const QString& ptLine) { std::cout << TerminalSafe(ptLine, clMaxLine).toStdString() << std::endl; }

QStringList ArgumentsOf(int argc, char** argv) {
  QStringList lArgs;
  for (int i = 1; i < argc; ++i) lArgs << QString::fromLocal8Bit(argv[i]);
  return lArgs;
}

bool HasDisplay() {
  for (const char* lName : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* lValue = std::getenv(lName);
    if (lValue != nullptr && *lValue != '\0') return true;
  }
  return false;
}

int RunWindow(int argc, char** argv) {
#if defined(DELVANO_WITH_WINDOW)
  if (!HasDisplay()) {
    std::cerr << "delvano-remote: Keine grafische Oberfläche gefunden (DISPLAY fehlt); ohne Fenster: --headless\n";
    return 2;
  }
  QApplication lApp(argc, argv);
  return RunLoginWindow(lApp);
#else
  (void)argc;
  (void)argv;
  std::cerr << "delvano-remote: Dieser Build enthält kein Fenster; --headless verwenden\n";
  return 2;
#endif
}

int RunHeadless(int argc, char** argv, const TqorCommandLine& pcLine) {
  QCoreApplication lApp(argc, argv);
  const std::optional<std::string> lPassword =
      pcLine.cbPasswordStdin ? ReadFirstLine(stdin)
                             : ReadPasswordFromTerminal("Passwort für " + pcLine.ctLogin.toStdString() + ": ");
  if (!lPassword) {
    std::cerr << "delvano-remote: "
              << (pcLine.cbPasswordStdin ? "Kein Passwort auf der Standardeingabe"
                                         : "Kein Terminal für die Passworteingabe; --password-stdin verwenden")
              << std::endl;
    return 2;
  }

  TqorHeadlessOptions lOptions;
  lOptions.ctMail = pcLine.ctLogin.trimmed();
  lOptions.ctPassword = QString::fromStdString(*lPassword);
  // The user's documents folder, as in the window (made on first use); a
  // folder named on the command line must exist.
  lOptions.ctDocumentFolder = pcLine.ctDocumentFolder.isEmpty() ? DefaultDocumentFolder() : pcLine.ctDocumentFolder;
  lOptions.clConnectTimeout = pcLine.clTimeout;
  lOptions.cbVerbose = pcLine.cbVerbose;
  if (!pcLine.ctDocumentFolder.isEmpty() && !QDir(lOptions.ctDocumentFolder).exists()) {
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

}  // namespace

int main(int argc, char** argv) {
  // The process holds the user's password from here on.
  KeepMemoryPrivate();
  QString lError;
  const std::optional<TqorCommandLine> lLine = ParseCommandLine(ArgumentsOf(argc, argv), lError);
  if (!lLine) {
    std::cerr << "delvano-remote: " << lError.toStdString() << "\n" << CommandLineUsage().toStdString();
    return 2;
  }
  if (lLine->cbHelp) {
    std::cout << CommandLineUsage().toStdString();
    return 0;
  }
  // The self-update starts a new build with --version before it trusts it:
  // the first line is the version alone.
  if (lLine->cbVersion) {
    std::cout << LocalVersion().toStdString() << std::endl;
    if (lLine->cbVerbose) std::cout << TqorSelfUpdate::RouteText(AppData().ModuleFileName()).toStdString() << std::endl;
    return 0;
  }
  if (!lLine->cbHeadless) return RunWindow(argc, argv);
  return RunHeadless(argc, argv, *lLine);
}
