#include "qorGuiMain.h"

#include "qorDelvanoRemoteClient.h"
#include "qorSessionController.h"
#include "qorStartWindow.h"

#include <QApplication>
#include <QSettings>

int RunLoginWindow(QApplication& pcApp) {
  // The desktop matches the window to its desktop entry and icon by this id
  // (the Wayland app id).
  QGuiApplication::setDesktopFileName(QStringLiteral(DELVANO_APP_ID));
  QSettings lSettings(QStringLiteral("Qor Software"), QStringLiteral("DelvanoRemote"));
  TqorSessionController lController(lSettings, [] { return PrepareDelvanoRemoteService(); });
  TtfrmStart lWindow(lController);  // dies before the controller it shows
  lWindow.show();
  return pcApp.exec();
}
