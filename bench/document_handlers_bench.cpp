// What the window's document handlers cost, over real SSH on loopback
// against the reference session host:
// - a "SAVE=" document of 10 MB: from the complete document's event (its last
//   chunk has arrived) to the file in place in the documents folder, and the
//   whole push for comparison;
// - one scanner cycle over a profile folder with 100 files of 100 KB: wall
//   time and CPU until all are uploaded and deleted, and a cycle that finds
//   the same files still being written (only looked at).
//
//   document_handlers_bench [RUNS]   (default 5)
#include "qorDocumentHandlers.h"
#include "qorProtocolCommands.h"
#include "qorServerConfig.h"
#include "qorSessionHost.h"
#include "qorSessionServer.h"
#include "qorTestPump.h"
#include "qorTestTcp.h"
#include "qorTestUser.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace std::chrono;
using TClock = steady_clock;

namespace {

// Converts a steady-clock span to milliseconds as a double, so spans under one millisecond keep
// their fractions.
double Ms(TClock::duration pdtSpan) { return duration<double, std::milli>(pdtSpan).count(); }

// Takes its own copy so sorting leaves the caller's samples in order. An even count averages the
// two middle values: {4,1,3,2} sorts to {1,2,3,4} and gives (2+3)/2 = 2.5. An empty vector gives
// 0.
double Median(std::vector<double> pcValues) {
  std::sort(pcValues.begin(), pcValues.end());
  const std::size_t n = pcValues.size();
  return n == 0 ? 0 : n % 2 ? pcValues[n / 2] : (pcValues[n / 2 - 1] + pcValues[n / 2]) / 2;
}

// User plus system CPU time of the whole process so far, in milliseconds. Callers subtract two
// readings, so the figure covers every thread of the process, including the in-process server.
double CpuMs() {
  rusage lUsage{};
  getrusage(RUSAGE_SELF, &lUsage);
  const auto lMs = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return lMs(lUsage.ru_utime) + lMs(lUsage.ru_stime);
}

// Prints the reason and exits with status 1, so any failed check ends the run before a partial
// result line is printed.
void Fail(const char* ptWhat) {
  std::fprintf(stderr, "document_handlers_bench: %s\n", ptWhat);
  std::exit(1);
}

// Each call rewrites the same file names and overwrites the previous round's files. With
// pbFinished the modification time is set an hour back. Otherwise the files keep a fresh time, and
// the caller expects the cycle to leave them in place.
void WriteFiles(const QString& ptFolder, int plCount, qsizetype plSize, bool pbFinished) {
  QDir().mkpath(ptFolder);
  const QByteArray lBytes(plSize, 's');
  const QDateTime lLongAgo = QDateTime::currentDateTimeUtc().addSecs(-3600);
  for (int i = 0; i < plCount; ++i) {
    // The index is zero-padded to three digits, so i = 7 gives scan-007.pdf and 100 files get 100
    // distinct names.
    QFile lFile(QDir(ptFolder).filePath(QStringLiteral("scan-%1.pdf").arg(i, 3, 10, QLatin1Char('0'))));
    if (!lFile.open(QIODevice::WriteOnly) || lFile.write(lBytes) != plSize) Fail("cannot write a scan");
    if (pbFinished) lFile.setFileTime(lLongAgo, QFileDevice::FileModificationTime);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication lApp(argc, argv);
  // A zero, negative or non-numeric argument makes atoi return a value below 1, and std::max
  // raises it to one run.
  const int lRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  QTemporaryDir lDir;
  if (!lDir.isValid()) Fail("no temporary folder");

  TqorTestTcpServer lEcho{&EchoHandler};
  TqorServerConfig lConfig;
  // The scanner profile "Scan" names the folder under the desktop folder where the scan cycles
  // below write their files.
  TqorUserConfig lAnna = TestUser(lEcho.Port(), smProgram, "writer|%ID%");
  lAnna.ccScannerProfiles = {"Scan"};
  lConfig.ccUsers.push_back(lAnna);
  TqorSessionHostOptions lOptions;
  lOptions.ctStateFolder = lDir.filePath(QStringLiteral("state")).toStdString();
  TqorSessionServer lServer{TqorSessionServerOptions{}};
  TqorSessionHost lHost(lConfig, lOptions);
  lHost.Attach(lServer);
  lServer.Start();

  TqorRDPStarterClient lStarter;
  lStarter.SetMail(QString::fromLatin1(ctTestMail));
  lStarter.SetPasswd(QString::fromLatin1(ctTestPassword));
  // The dispatcher lookup is answered in place with loopback and the session server's own port, so
  // the starter reaches the in-process host directly.
  lStarter.OnQueryDispatcher = [&](TqorRDPStarterClient&, const QString&, QString& ptHost, int& plPort) {
    ptHost = QStringLiteral("127.0.0.1");
    plPort = lServer.Port();
  };
  bool lStarted = false;
  lStarter.OnStartSession = [&](TqorRDPStarterClient&) { lStarted = true; };
  const QString lDocs = lDir.filePath(QStringLiteral("Dokumente"));
  const QString lDesktop = lDir.filePath(QStringLiteral("Desktop"));
  // The handlers are built before the wrap below, so the OnFileReceived value copied there is
  // whatever the handlers left in it.
  TqorDocumentHandlers lHandlers(lStarter, TqorDocumentShell{}, lDocs, lDir.filePath(QStringLiteral("work")), lDesktop);

  // Around the handler's own: the complete document's event, then the file.
  TClock::time_point lEventAt, lSavedAt;
  auto lSave = lStarter.OnFileReceived;
  // Only threaded events whose info starts with the SAVE prefix are timed; every other event
  // passes straight through. The two stamps bracket the inner call, so their difference is the
  // handler's own time.
  lStarter.OnFileReceived = [&](TqorRDPStarterClient& s, const QString& i, QIODevice& d, TqorEventState& e) {
    const bool lTimed = e == iesThreaded && i.startsWith(QLatin1String(ctInfoSave.data()));
    if (lTimed) lEventAt = TClock::now();
    lSave(s, i, d, e);
    if (lTimed) lSavedAt = TClock::now();
  };

  // After Connect succeeds, the event loop is pumped for up to 30 s until OnStartSession has
  // fired.
  if (!lStarter.Connect(10) || !PumpUntil([&] { return lStarted; }, seconds(30))) Fail("no session");

  std::vector<double> lSaveMs, lPushMs;
  const QByteArray lDocument(10 * 1024 * 1024, 'd');
  for (int r = 0; r < lRuns; ++r) {
    const QString lName = QStringLiteral("Rechnung-%1.pdf").arg(r);
    const TClock::time_point lStart = TClock::now();
    // The SAVE path carries a Windows folder, but the check below looks only for the bare name in
    // the documents folder.
    const TqorPushOutcome lPush = OffGui(
        [&] { return lHost.PushDocument(ctTestMail, lDocument, "SAVE=C:\\Belege\\" + lName.toStdString()); },
        seconds(120));
    if (!lPush.cbOk) Fail("push refused");
    // Completion means the file in the documents folder has reached the full 10 MiB; a partly
    // written file keeps the loop pumping.
    if (!PumpUntil([&] { return QFileInfo(QDir(lDocs).filePath(lName)).size() == lDocument.size(); }, seconds(60))) {
      Fail("document not saved");
    }
    lPushMs.push_back(Ms(TClock::now() - lStart));
    // lEventAt and lSavedAt are overwritten by each run's wrapped event, so this run's figure uses
    // only this run's stamps.
    lSaveMs.push_back(Ms(lSavedAt - lEventAt));
  }
  // lRuns is at least 1, so min_element and max_element always point at a value.
  std::printf("SAVE= 10 MB, %d runs: last chunk to file in place median %.1f ms (min %.1f, max %.1f); "
              "whole push median %.0f ms\n",
              lRuns, Median(lSaveMs), *std::min_element(lSaveMs.begin(), lSaveMs.end()),
              *std::max_element(lSaveMs.begin(), lSaveMs.end()), Median(lPushMs));

  // Scanner cycles: 100 files being written (left alone), then finished.
  const QString lScan = QDir(lDesktop).filePath(QStringLiteral("Scan"));
  std::vector<double> lLookMs, lLookCpu, lCycleMs, lCycleCpu;
  for (int r = 0; r < lRuns; ++r) {
    // First round: fresh modification times. The cycle must leave all 100 files in place.
    WriteFiles(lScan, 100, 100 * 1024, false);
    double lCpu = CpuMs();
    TClock::time_point lStart = TClock::now();
    lHandlers.UploadCycle();
    lLookMs.push_back(Ms(TClock::now() - lStart));
    lLookCpu.push_back(CpuMs() - lCpu);
    if (QDir(lScan).entryList(QDir::Files).size() != 100) Fail("a scan still being written was taken");

    // Second round: the same names are rewritten with an old modification time, so this cycle may
    // take them.
    WriteFiles(lScan, 100, 100 * 1024, true);
    lCpu = CpuMs();
    lStart = TClock::now();
    lHandlers.UploadCycle();
    // Wall time runs until the folder is empty, which covers the upload and the deletion of every
    // file while the event loop is pumped.
    if (!PumpUntil([&] { return QDir(lScan).entryList(QDir::Files).isEmpty(); }, seconds(120))) Fail("scans left");
    lCycleMs.push_back(Ms(TClock::now() - lStart));
    lCycleCpu.push_back(CpuMs() - lCpu);
  }
  std::printf("scanner cycle, 100 files of 100 KB, %d runs: upload and delete median %.0f ms wall, %.0f ms CPU; "
              "all still being written: %.1f ms wall, %.1f ms CPU\n",
              lRuns, Median(lCycleMs), Median(lCycleCpu), Median(lLookMs), Median(lLookCpu));
  lStarter.Disconnect();
  lServer.Stop();
  return 0;
}
