// From "Anmelden" to the remote desktop's first frame, on loopback with real
// parts: the reference dispatcher over HTTPS, the session host over SSH, and
// behind the tunnel FreeRDP's shadow server sharing a virtual display with a
// picture on it; the real FreeRDP client draws on another virtual display.
// The login runs through the session controller, the remote desktop through
// the control, as in the window.
//
//   session_start_bench [RUNS]             (default 10)
//   session_start_bench --program [RUNS]   remote-program mode against the
//                                          reference RDP server
//   session_start_bench --drop [RUNS]      after each login the session server
//                                          goes away for 3 s: time from its
//                                          return to a new picture on the
//                                          client's screen (same client)
//
// Prints per run and as medians: our part (login until the tunnel is open),
// FreeRDP's part until its session is active, and until the client's screen
// shows the shared picture (screenshots every few ms, so that figure is a
// little late) or, in remote-program mode, until the program's window is
// displayed; and the peak memory of this process.
#include "qorBenchCerts.h"
#include "qorDispatcherServer.h"
#include "qorRemoteDesktop.h"
#include "qorServerConfig.h"
#include "qorSessionController.h"
#include "qorSessionHost.h"
#include "qorSessionServer.h"
#include "qorTestChild.h"
#include "qorTestDisplay.h"
#include "qorTestPump.h"

#include <QDir>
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

// An empty vector gives 0. An even count averages the two middle values, so {5,1,3,2} gives
// (2+3)/2 = 2.5.
double Median(std::vector<double> pcValues) {
  if (pcValues.empty()) return 0;
  std::sort(pcValues.begin(), pcValues.end());
  const std::size_t n = pcValues.size();
  return n % 2 ? pcValues[n / 2] : (pcValues[n / 2 - 1] + pcValues[n / 2]) / 2;
}

// Reads the VmHWM line of /proc/self/status: "VmHWM:   123456 kB" becomes "123456 kB" after the
// prefix is cut and trimmed, and its first word gives 123456. Returns -1 if the file cannot be
// opened or has no such line.
long PeakResidentKb() {
  QFile lStatus(QStringLiteral("/proc/self/status"));
  if (!lStatus.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& lLine : lStatus.readAll().split('\n')) {
    if (lLine.startsWith("VmHWM:")) return lLine.mid(6).trimmed().split(' ').front().toLong();
  }
  return -1;
}

// An 800×600 image, blue in the top half and yellow in the bottom half. It is shown on the
// server's display and later looked for on the client's screen.
QImage Picture() {
  QImage lImage(800, 600, QImage::Format_RGB32);
  QPainter lPainter(&lImage);
  lPainter.fillRect(0, 0, 800, 300, QColor(30, 90, 160));
  lPainter.fillRect(0, 300, 800, 300, QColor(240, 200, 40));
  return lImage;
}

}  // namespace

int main(int argc, char** argv) {
  // Set before QGuiApplication is constructed, so this process's own GUI needs no display; the
  // FreeRDP client draws on the Xvfb screen instead.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication lApp(argc, argv);
  QStringList lArgs = lApp.arguments().mid(1);
  const bool lProgram = lArgs.removeAll(QStringLiteral("--program")) > 0;
  // --program takes precedence: in program mode --drop is not looked for. The run count comes from
  // the first remaining argument, default 10, at least 1.
  const bool lDrop = !lProgram && lArgs.removeAll(QStringLiteral("--drop")) > 0;
  const int lRuns = lArgs.isEmpty() ? 10 : std::max(1, lArgs.front().toInt());

  QTemporaryDir lFolder;
  const QString lCerts = lFolder.filePath(QStringLiteral("certs"));
  if (!lFolder.isValid() || !MakeCerts(lCerts)) {
    std::fprintf(stderr, "cannot make the throw-away certificates\n");
    return 1;
  }
  qputenv("no_proxy", "127.0.0.1,localhost");
  qputenv("NO_PROXY", "127.0.0.1,localhost");

  TqorTestXvfb lClientScreen(1024, 768);
  std::unique_ptr<TqorTestRdpServer> lRdp;
  std::unique_ptr<TqorTestChild> lRailServer;
  int lRdpPort = 0;
  QImage lShared;
  if (lProgram) {
    // The reference RDP server, for anna with the same password.
    TqorTestChild lHash({"/usr/bin/winpr-hash", "-u", "anna", "-p", ctPassword}, {});
    // winpr-hash prints anna's NT hash. Trailing CR/LF is stripped before the hash goes into the
    // SAM line "anna:::<hash>:::".
    std::string lNtHash = lHash.ReadAtLeast(1 << 10, seconds(10));
    while (!lNtHash.empty() && (lNtHash.back() == '\n' || lNtHash.back() == '\r')) lNtHash.pop_back();
    const QString lSam = lFolder.filePath(QStringLiteral("rail.sam"));
    QFile lSamFile(lSam);
    if (!lSamFile.open(QIODevice::WriteOnly)) return 1;
    lSamFile.write(QByteArray::fromStdString("anna:::" + lNtHash + ":::\n"));
    lSamFile.close();
    lRailServer = std::make_unique<TqorTestChild>(
        std::vector<std::string>{DELVANO_RDP_SERVER, "--port", "0", "--sam", lSam.toStdString()},
        std::vector<std::string>{});
    // The server reports its port on the line containing "listening". The +7 skips the seven
    // characters of "port":. Without that line the port stays 0 and the check below ends the
    // program.
    const std::string lLine = lRailServer->ReadUntil("\"listening\"", seconds(30));
    const std::size_t lAt = lLine.find("\"port\":");
    if (lAt != std::string::npos) lRdpPort = std::atoi(lLine.c_str() + lAt + 7);
  } else {
    lRdp = std::make_unique<TqorTestRdpServer>("anna", ctPassword);
    // The port is used only if the picture could be shown. lShared is the server display's own
    // screenshot and becomes the reference for the client-side comparison.
    if (lRdp->Valid() && lRdp->Screen().ShowImage(Picture())) lRdpPort = lRdp->Port();
    if (lRdp->Valid()) lShared = lRdp->Screen().Screenshot();
  }
  if (lRdpPort <= 0 || !lClientScreen.Valid()) {
    std::fprintf(stderr, "no RDP server or display\n");
    return 1;
  }
  // The FreeRDP client started by the desktop control draws on this display. HOME points into the
  // temporary folder, so nothing from the real home is read or written.
  qputenv("DISPLAY", QByteArray::fromStdString(lClientScreen.Display()));
  qputenv("HOME", lFolder.filePath(QStringLiteral("home")).toLocal8Bit());

  TqorSessionServerOptions lServerOptions;
  lServerOptions.ctStateFolder = lFolder.filePath(QStringLiteral("server"));  // one host key across restarts
  // The state folder is created before the server is constructed with it.
  QDir().mkpath(lServerOptions.ctStateFolder);
  auto lServerPtr = std::make_unique<TqorSessionServer>(lServerOptions);
  TqorUserConfig lAnna;
  lAnna.ctMail = ctMail;
  lAnna.ctPassword = ctPassword;
  lAnna.ctServerHost = "127.0.0.1";
  lAnna.ctTunnelHost = "127.0.0.1";
  // The tunnel leads to the RDP server started above: the reference server in program mode, the
  // shadow server otherwise.
  lAnna.clTunnelPort = lRdpPort;
  lAnna.ceMode = lProgram ? smProgram : smSession;
  lAnna.ctStartCommand = "C:\\Apps\\app.exe|/session %ID%";
  lAnna.ctRemoteLogin = "anna";
  TqorServerConfig lHostConfig;
  lHostConfig.ccUsers.push_back(lAnna);
  TqorSessionHostOptions lHostOptions;
  lHostOptions.ctStateFolder = lFolder.path().toStdString();
  lHostOptions.clCheckAliveSeconds = 0;
  TqorSessionHost lHost(lHostConfig, lHostOptions);
  lHost.Attach(*lServerPtr);
  lServerPtr->Start();

  TqorServerConfig lDispatcherConfig;
  TqorDispatcherSettings lDispatcherSettings;
  lDispatcherSettings.ctCert = (lCerts + QStringLiteral("/server.pem")).toStdString();
  lDispatcherSettings.ctKey = (lCerts + QStringLiteral("/server.key")).toStdString();
  lDispatcherConfig.ccDispatcher = lDispatcherSettings;
  // lAnna was copied into the host's config before the port was known. Only the dispatcher's copy
  // carries the session server's real port, which exists once Start has run.
  lAnna.clServerPort = lServerPtr->Port();
  lDispatcherConfig.ccUsers.push_back(lAnna);
  TqorDispatcherServer lDispatcher(lDispatcherConfig);
  lDispatcher.Start();
  // These point the service client at the in-process dispatcher and at the CA of the throw-away
  // certificates.
  qputenv("DELVANO_SERVICE_URL", QByteArray::fromStdString(lDispatcher.Endpoint()));
  qputenv("DELVANO_CA_FILE", (lCerts + QStringLiteral("/ca.pem")).toLocal8Bit());

  std::vector<double> lOurs, lActive, lFrame, lBack;
  std::printf("run  tunnel_ms  active_ms  frame_ms   (each from Anmelden)\n");
  for (int i = 0; i < lRuns; ++i) {
    // Each run gets a fresh controller and desktop control; only the settings file is shared
    // across runs.
    QSettings lSettings(lFolder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    TqorSessionController lController(lSettings, [] { return PrepareDelvanoRemoteService(); });
    lController.SetProgramFile(lFolder.filePath(QStringLiteral("not-installed")));
    TqorRemoteDesktop lDesktop;
    TClock::time_point lTunnel{}, lConnected{}, lDisplayed{};
    // This signal marks the moment the tunnel is open. The handler stamps lTunnel, copies host,
    // port, login, password, mode and start program into the desktop control, then connects it.
    QObject::connect(&lController, &TqorSessionController::OnSessionStartRequested, &lDesktop,
                     [&](const TqorSessionStart& pcStart) {
                       lTunnel = TClock::now();
                       lDesktop.SetServer(pcStart.ctHost);
                       lDesktop.SetRDPPort(pcStart.clPort);
                       lDesktop.SetUserName(pcStart.ctLogin);
                       lDesktop.SetClearTextPassword(pcStart.ctPassword);
                       lDesktop.SetRemoteProgramMode(pcStart.ceMode == rmProgram);
                       lDesktop.ServerStartProgram(RemoteProgramOf(pcStart.ctStartCommand, pcStart.ctSessionID));
                       lDesktop.Connect();
                     });
    QObject::connect(&lDesktop, &TqorRemoteDesktop::OnConnected, &lDesktop, [&] { lConnected = TClock::now(); });
    QObject::connect(&lDesktop, &TqorRemoteDesktop::OnRemoteProgramDisplayed, &lDesktop, [&](bool pbShown) {
      if (pbShown) lDisplayed = TClock::now();
    });
    lController.FormCreate();
    lController.SetLoginText(QString::fromLatin1(ctMail));
    lController.PasswordChange(QString::fromLatin1(ctPassword));
    const TClock::time_point lBegin = TClock::now();
    lController.StartLogin();
    // The remote desktop's OnConnected stamp must arrive within 60 s, or the program ends with
    // status 1.
    if (!PumpUntil([&] { return lConnected != TClock::time_point{}; }, seconds(60))) {
      std::fprintf(stderr, "run %d: the remote desktop did not come up\n", i + 1);
      return 1;
    }
    if (lProgram) {
      PumpUntil([&] { return lDisplayed != TClock::time_point{}; }, seconds(30));
    } else {
      // Only the top-left region of the client's screenshot with the shared picture's size is
      // compared. A distance under 20 counts as shown.
      PumpUntil([&] { return ImageDistance(lClientScreen.Screenshot().copy(lShared.rect()), lShared) < 20; },
                seconds(30));
    }
    // In program mode the display stamp is used. Otherwise the time after the screen matched is
    // used, or the time the 30 s wait ran out.
    const TClock::time_point lShown = lProgram ? lDisplayed : TClock::now();
    lOurs.push_back(Ms(lTunnel - lBegin));
    lActive.push_back(Ms(lConnected - lBegin));
    lFrame.push_back(Ms(lShown - lBegin));
    std::printf("%3d  %9.0f  %9.0f  %8.0f\n", i + 1, lOurs.back(), lActive.back(), lFrame.back());
    if (lDrop) {
      // The client's process id is kept so the recovery can be checked to happen in the same
      // FreeRDP client.
      const qint64 lClient = lDesktop.ProcessId();
      // The new server is created with the old server's port, so the tunnel's endpoint on the
      // client side stays the same.
      lServerOptions.clPort = lServerPtr->Port();
      lServerPtr->Stop();
      lServerPtr.reset();
      // A condition that is never true keeps the event loop running for exactly the 3 s timeout.
      PumpUntil([] { return false; }, seconds(3));  // the outage
      lServerPtr = std::make_unique<TqorSessionServer>(lServerOptions);
      // The host is attached to the new server before it starts, as for the first one.
      lHost.Attach(*lServerPtr);
      lServerPtr->Start();
      const TClock::time_point lReturned = TClock::now();
      // Something new on the shared display shows that the session is live.
      QImage lNew(lShared.size(), QImage::Format_RGB32);
      // Alternates green and red between runs, so each drop shows a picture that differs both from
      // the last one and from Picture().
      lNew.fill(i % 2 ? QColor(200, 40, 60) : QColor(40, 160, 80));
      lRdp->Screen().ShowImage(lNew);
      const QImage lNewShared = lRdp->Screen().Screenshot();
      if (!PumpUntil([&] { return ImageDistance(lClientScreen.Screenshot().copy(lNewShared.rect()), lNewShared) < 20; },
                     seconds(120)) ||
          lDesktop.ProcessId() != lClient) {
        std::fprintf(stderr, "run %d: the remote desktop did not come back in the same client\n", i + 1);
        return 1;
      }
      lBack.push_back(Ms(TClock::now() - lReturned));
      std::printf("     server back -> new picture %.0f ms\n", lBack.back());
      // Puts the original picture back, so the next run's first-frame check looks for it again.
      lRdp->Screen().ShowImage(Picture());
    }
    lDesktop.Disconnect();
    // Waits up to 20 s for the client process to end, so runs do not overlap.
    PumpUntil([&] { return !lDesktop.Running(); }, seconds(20));
  }
  if (lDrop) std::printf("median: server back -> remote desktop live again %.0f ms\n", Median(lBack));
  // The FreeRDP figure is the difference of two medians, not the median of each run's difference.
  std::printf("median: ours (Anmelden -> tunnel open) %.0f ms; FreeRDP (tunnel -> session active) %.0f ms; "
              "Anmelden -> %s %.0f ms\n",
              Median(lOurs), Median(lActive) - Median(lOurs),
              lProgram ? "the program's window displayed" : "picture on the client's screen", Median(lFrame));
  // VmHWM is in kB, so dividing by 1024 gives MiB; a -1 reading prints as a small negative number.
  std::printf("peak memory of this process (client, servers and all): %.1f MiB\n", PeakResidentKb() / 1024.0);
  lDispatcher.Stop();
  lServerPtr->Stop();
  lHost.Stop();
  if (lRailServer) {
    // Closing stdin is how the reference server is asked to end; then the program waits up to 10 s
    // for its exit.
    lRailServer->CloseStdin();
    lRailServer->WaitExit(seconds(10));
  }
  return 0;
}
