// From "Anmelden" to the remote desktop's first frame, on loopback with real
// parts: the reference dispatcher over HTTPS, the session host over SSH, and
// behind the tunnel FreeRDP's shadow server sharing a virtual display with a
// picture on it; the real FreeRDP client draws on another virtual display.
// The login runs through the session controller, the remote desktop through
// the control, as in the window.
//
//   session_start_bench [RUNS]     (default 10)
//
// Prints per run and as medians: our part (login until the tunnel is open),
// FreeRDP's part until its session is active, and until the client's screen
// shows the shared picture (screenshots every few ms, so that figure is a
// little late), and the peak memory of this process.
#include "qorDispatcherServer.h"
#include "qorRemoteDesktop.h"
#include "qorServerConfig.h"
#include "qorSessionController.h"
#include "qorSessionHost.h"
#include "qorSessionServer.h"
#include "qorTestDisplay.h"
#include "qorTestPump.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace std::chrono;
using TClock = steady_clock;

namespace {

constexpr const char* ctMail = "anna@example.org";
constexpr const char* ctPassword = "Geheim!";

double Ms(TClock::duration pdtSpan) { return duration<double, std::milli>(pdtSpan).count(); }

double Median(std::vector<double> pcValues) {
  if (pcValues.empty()) return 0;
  std::sort(pcValues.begin(), pcValues.end());
  const std::size_t n = pcValues.size();
  return n % 2 ? pcValues[n / 2] : (pcValues[n / 2 - 1] + pcValues[n / 2]) / 2;
}

long PeakResidentKb() {
  QFile lStatus(QStringLiteral("/proc/self/status"));
  if (!lStatus.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& lLine : lStatus.readAll().split('\n')) {
    if (lLine.startsWith("VmHWM:")) return lLine.mid(6).trimmed().split(' ').front().toLong();
  }
  return -1;
}

bool MakeCerts(const QString& ptFolder) {
  QProcess lScript;
  lScript.start(QStringLiteral(DELVANO_MAKE_TEST_CERTS), {ptFolder, QStringLiteral("1")});
  return lScript.waitForFinished(60000) && lScript.exitStatus() == QProcess::NormalExit && lScript.exitCode() == 0;
}

QImage Picture() {
  QImage lImage(800, 600, QImage::Format_RGB32);
  QPainter lPainter(&lImage);
  lPainter.fillRect(0, 0, 800, 300, QColor(30, 90, 160));
  lPainter.fillRect(0, 300, 800, 300, QColor(240, 200, 40));
  return lImage;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication lApp(argc, argv);
  const int lRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

  QTemporaryDir lFolder;
  const QString lCerts = lFolder.filePath(QStringLiteral("certs"));
  if (!lFolder.isValid() || !MakeCerts(lCerts)) {
    std::fprintf(stderr, "cannot make the throw-away certificates\n");
    return 1;
  }
  qputenv("no_proxy", "127.0.0.1,localhost");
  qputenv("NO_PROXY", "127.0.0.1,localhost");

  TqorTestRdpServer lRdp("anna", ctPassword);
  TqorTestXvfb lClientScreen(1024, 768);
  if (!lRdp.Valid() || !lClientScreen.Valid() || !lRdp.Screen().ShowImage(Picture())) {
    std::fprintf(stderr, "no RDP server or display: %s\n", lRdp.Errors().c_str());
    return 1;
  }
  const QImage lShared = lRdp.Screen().Screenshot();
  qputenv("DISPLAY", QByteArray::fromStdString(lClientScreen.Display()));
  qputenv("HOME", lFolder.filePath(QStringLiteral("home")).toLocal8Bit());

  TqorSessionServer lServer(TqorSessionServerOptions{});
  TqorUserConfig lAnna;
  lAnna.ctMail = ctMail;
  lAnna.ctPassword = ctPassword;
  lAnna.ctServerHost = "127.0.0.1";
  lAnna.ctTunnelHost = "127.0.0.1";
  lAnna.clTunnelPort = lRdp.Port();
  lAnna.ceMode = smSession;
  lAnna.ctRemoteLogin = "anna";
  TqorServerConfig lHostConfig;
  lHostConfig.ccUsers.push_back(lAnna);
  TqorSessionHostOptions lHostOptions;
  lHostOptions.ctStateFolder = lFolder.path().toStdString();
  lHostOptions.clCheckAliveSeconds = 0;
  TqorSessionHost lHost(lHostConfig, lHostOptions);
  lHost.Attach(lServer);
  lServer.Start();

  TqorServerConfig lDispatcherConfig;
  TqorDispatcherSettings lDispatcherSettings;
  lDispatcherSettings.ctCert = (lCerts + QStringLiteral("/server.pem")).toStdString();
  lDispatcherSettings.ctKey = (lCerts + QStringLiteral("/server.key")).toStdString();
  lDispatcherConfig.ccDispatcher = lDispatcherSettings;
  lAnna.clServerPort = lServer.Port();
  lDispatcherConfig.ccUsers.push_back(lAnna);
  TqorDispatcherServer lDispatcher(lDispatcherConfig);
  lDispatcher.Start();
  qputenv("DELVANO_SERVICE_URL", QByteArray::fromStdString(lDispatcher.Endpoint()));
  qputenv("DELVANO_CA_FILE", (lCerts + QStringLiteral("/ca.pem")).toLocal8Bit());

  std::vector<double> lOurs, lActive, lFrame;
  std::printf("run  tunnel_ms  active_ms  frame_ms   (each from Anmelden)\n");
  for (int i = 0; i < lRuns; ++i) {
    QSettings lSettings(lFolder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    TqorSessionController lController(lSettings, [] { return PrepareDelvanoRemoteService(); });
    lController.SetProgramFile(lFolder.filePath(QStringLiteral("not-installed")));
    TqorRemoteDesktop lDesktop;
    TClock::time_point lTunnel{}, lConnected{};
    QObject::connect(&lController, &TqorSessionController::OnSessionStartRequested, &lDesktop,
                     [&](const TqorSessionStart& pcStart) {
                       lTunnel = TClock::now();
                       lDesktop.SetServer(pcStart.ctHost);
                       lDesktop.SetRDPPort(pcStart.clPort);
                       lDesktop.SetUserName(pcStart.ctLogin);
                       lDesktop.SetClearTextPassword(pcStart.ctPassword);
                       lDesktop.Connect();
                     });
    QObject::connect(&lDesktop, &TqorRemoteDesktop::OnConnected, &lDesktop, [&] { lConnected = TClock::now(); });
    lController.FormCreate();
    lController.SetLoginText(QString::fromLatin1(ctMail));
    lController.PasswordChange(QString::fromLatin1(ctPassword));
    const TClock::time_point lBegin = TClock::now();
    lController.StartLogin();
    if (!PumpUntil([&] { return lConnected != TClock::time_point{}; }, seconds(60))) {
      std::fprintf(stderr, "run %d: the remote desktop did not come up\n", i + 1);
      return 1;
    }
    PumpUntil([&] { return ImageDistance(lClientScreen.Screenshot().copy(lShared.rect()), lShared) < 20; },
              seconds(30));
    const TClock::time_point lShown = TClock::now();
    lOurs.push_back(Ms(lTunnel - lBegin));
    lActive.push_back(Ms(lConnected - lBegin));
    lFrame.push_back(Ms(lShown - lBegin));
    std::printf("%3d  %9.0f  %9.0f  %8.0f\n", i + 1, lOurs.back(), lActive.back(), lFrame.back());
    lDesktop.Disconnect();
    PumpUntil([&] { return !lDesktop.Running(); }, seconds(20));
  }
  std::printf("median: ours (Anmelden -> tunnel open) %.0f ms; FreeRDP (tunnel -> session active) %.0f ms; "
              "Anmelden -> picture on the client's screen %.0f ms\n",
              Median(lOurs), Median(lActive) - Median(lOurs), Median(lFrame));
  std::printf("peak memory of this process (client, servers and all): %.1f MiB\n", PeakResidentKb() / 1024.0);
  lDispatcher.Stop();
  lServer.Stop();
  lHost.Stop();
  return 0;
}
