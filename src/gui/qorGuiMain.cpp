#include "qorGuiMain.h"

#include "qorDelvanoRemoteClient.h"
#include "qorSessionController.h"
#include "qorStartWindow.h"

#include <QApplication>
#include <QSettings>

int RunLoginWindow(QApplication& pcApp) {
  QSettings lSettings(QStringLiteral("Qor Software"), QStringLiteral("DelvanoRemote"));
  TqorSessionController lController(lSettings, [] { return PrepareDelvanoRemoteService(); });
  TtfrmStart lWindow(lController);  // dies before the controller it shows
  lWindow.show();
  return pcApp.exec();
}
