// Time from process start to the login window's first paint, and the memory
// the process holds then. Started by bench/window-start, which runs it
// repeatedly (cold and warm page cache) under a display and reports medians.
//
// Prints one line: "painted_ms=<ms since the process was created>
// vmhwm_kb=<peak resident set>". The window is built exactly as the program
// builds it; the settings are empty (first start), so nothing goes to the
// network before the first paint.
#include "qorSessionController.h"
#include "qorStartWindow.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

// Milliseconds since boot when this process was created (/proc/self/stat,
// field 22, in clock ticks), and now on the same clock.
double ProcessStartMs() {
  QFile lStat(QStringLiteral("/proc/self/stat"));
  if (!lStat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray lText = lStat.readAll();
  const QList<QByteArray> lFields = lText.mid(lText.lastIndexOf(')') + 2).split(' ');
  // Field 22 overall is the 20th after "pid (comm)".
  return lFields.size() > 19 ? lFields[19].toDouble() * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) : 0;
}

double BootClockMs() {
  timespec lNow{};
  clock_gettime(CLOCK_BOOTTIME, &lNow);
  return static_cast<double>(lNow.tv_sec) * 1000.0 + static_cast<double>(lNow.tv_nsec) / 1e6;
}

long PeakResidentKb() {
  QFile lStatus(QStringLiteral("/proc/self/status"));
  if (!lStatus.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& lLine : lStatus.readAll().split('\n')) {
    if (lLine.startsWith("VmHWM:")) return lLine.mid(6).trimmed().split(' ').front().toLong();
  }
  return -1;
}

class TFirstPaint : public QObject {
 public:
  bool eventFilter(QObject* pcWatched, QEvent* pcEvent) override {
    if (pcEvent->type() == QEvent::Paint && !cbSeen) {
      cbSeen = true;
      // After this paint has been flushed to the screen.
      QTimer::singleShot(0, [] {
        std::printf("painted_ms=%.1f vmhwm_kb=%ld\n", BootClockMs() - ProcessStartMs(), PeakResidentKb());
        std::fflush(stdout);
        QCoreApplication::quit();
      });
    }
    return QObject::eventFilter(pcWatched, pcEvent);
  }

 private:
  bool cbSeen = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication lApp(argc, argv);
  QTemporaryDir lDir;
  QSettings lSettings(lDir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
  TqorSessionController lController(lSettings, [] { return PrepareDelvanoRemoteService(); });
  TtfrmStart lWindow(lController);
  TFirstPaint lWatch;
  lWindow.installEventFilter(&lWatch);
  lWindow.show();
  return lApp.exec();
}
