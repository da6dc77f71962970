/*
 * Starts and drives helper programs as child processes for the display tests: Xvfb, ImageMagick's
 * import and display, winpr-hash and FreeRDP's shadow server. TqorTestXvfb launches Xvfb and
 * learns its display number from the first line Xvfb writes. Screenshot and ShowImage then run
 * one-shot tools against that display, passing images through files in the object's temporary
 * folder. TqorTestRdpServer owns its own TqorTestXvfb and writes a SAM file from winpr-hash's
 * output. It then starts the shadow server on a free loopback port and polls until the port
 * answers. ImageDistance compares two images by their mean colours over a 32 by 24 grid.
 */
#include "qorTestDisplay.h"

#include "qorSocket.h"

#include <QColor>
#include <QFile>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>
#include <algorithm>

using namespace std::chrono;

namespace {

// Runs a program to its end with stdin closed and collects its output through ReadAtLeast, with a
// 1 MiB target and a 30-second limit. It copies that output to ptOutput when one is given, then
// returns the status from WaitExit, which waits up to another 30 seconds.
int RunToEnd(const std::vector<std::string>& ptArguments, const std::vector<std::string>& ptEnvironment,
             std::string* ptOutput = nullptr) {
  TqorTestChild lChild(ptArguments, ptEnvironment);
  // With stdin closed, a program that reads it sees end of input instead of blocking the read
  // below.
  lChild.CloseStdin();
  const std::string lOut = lChild.ReadAtLeast(1 << 20, seconds(30));
  if (ptOutput != nullptr) *ptOutput = lOut;
  return lChild.WaitExit(seconds(30));
}

}  // namespace

TqorTestXvfb::TqorTestXvfb(int plWidth, int plHeight) : ccDir(std::make_unique<QTemporaryDir>()) {
  // -displayfd: the server picks a free display number and names it on
  // stdout once it accepts clients.
  ccServer = std::make_unique<TqorTestChild>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                               std::to_string(plWidth) + "x" + std::to_string(plHeight) + "x24", "-nolisten", "tcp", "-noreset"},
      std::vector<std::string>{});
  // Blocks until the first newline or 30 seconds. After a timeout or an early exit the line lacks
  // its newline, so ctDisplay stays empty and Valid() reports false.
  const std::string lLine = ccServer->ReadUntil("\n", seconds(30));
  // A valid line has at least one character before the newline; for example "3\n" becomes ":3".
  if (lLine.size() < 2 || lLine.back() != '\n') return;
  const std::string lNumber = lLine.substr(0, lLine.size() - 1);
  // Any character other than a digit, such as a warning text, leaves the object invalid instead of
  // naming a display that does not exist.
  if (lNumber.find_first_not_of("0123456789") != std::string::npos) return;
  ctDisplay = ":" + lNumber;
}

QImage TqorTestXvfb::Screenshot() const {
  const QString lFile = ccDir->filePath(QStringLiteral("screen.png"));
  // Removing the previous shot first means a failed import yields a null QImage, not a stale
  // picture.
  QFile::remove(lFile);
  RunToEnd({"/usr/bin/import", "-window", "root", lFile.toStdString()}, {"DISPLAY=" + ctDisplay});
  return QImage(lFile);
}

bool TqorTestXvfb::ShowImage(const QImage& pcImage) const {
  const QString lFile = ccDir->filePath(QStringLiteral("show.png"));
  if (!pcImage.save(lFile)) return false;
  // display sets the root window's background and ends; its status is not
  // telling (it complains about having no window of its own).
  RunToEnd({"/usr/bin/display", "-window", "root", lFile.toStdString()}, {"DISPLAY=" + ctDisplay});
  return true;
}

// Each early return leaves clPort at 0, so Valid() is false and ctWhy says why.
TqorTestRdpServer::TqorTestRdpServer(const std::string& ptUser, const std::string& ptPassword) {
  // ccScreen is the 800x600 Xvfb member, already built before this body runs.
  if (!ccScreen.Valid() || !ccDir.isValid()) {
    ctWhy = "no display: " + ccScreen.Errors();
    return;
  }
  std::string lHash;
  // winpr-hash prints the hash for this user and password; a non-zero status leaves the server
  // unstarted.
  if (RunToEnd({"/usr/bin/winpr-hash", "-u", ptUser, "-p", ptPassword}, {}, &lHash) != 0) {
    ctWhy = "winpr-hash failed";
    return;
  }
  while (!lHash.empty() && (lHash.back() == '\n' || lHash.back() == '\r')) lHash.pop_back();
  const QString lSam = ccDir.filePath(QStringLiteral("sam"));
  QFile lFile(lSam);
  if (!lFile.open(QIODevice::WriteOnly)) return;
  lFile.write(QByteArray::fromStdString(ptUser + ":::" + lHash + ":::\n"));
  lFile.close();

  // Binding port 0 on loopback lets the kernel pick a free port; only its number leaves the
  // lambda.
  const int lPort = [] {
    const TqorFd lProbe = ListenLoopback(0);
    return LocalPort(lProbe.Get());
  }();
  // /sec:nla and +auth make clients authenticate with NLA against the SAM file, and /bind-address
  // keeps the server on loopback.
  ccServer = std::make_unique<TqorTestChild>(
      std::vector<std::string>{"/usr/bin/freerdp-shadow-cli", "/bind-address:127.0.0.1",
                               "/port:" + std::to_string(lPort), "/sec:nla", "+auth",
                               "/sam-file:" + lSam.toStdString()},
      std::vector<std::string>{"DISPLAY=" + ccScreen.Display()});
  // Ready when it accepts; it says nothing when it is.
  for (int i = 0; i < 300; ++i) {
    // Up to 300 rounds, each with a 50 ms sleep, so at least 15 seconds of waiting pass before the
    // server is declared silent.
    if (ProbeTcpPort("127.0.0.1", lPort, 200)) {
      clPort = lPort;
      return;
    }
    // A zero-wait WaitExit gives -1 while the child still runs; any other value means the server
    // has quit and further probing is pointless.
    if (ccServer->WaitExit(milliseconds(0)) != -1) {
      ctWhy = "the shadow server ended";
      return;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  ctWhy = "the shadow server does not answer";
}

// SIGKILL ends the server without any orderly close, so a connected client sees it vanish. The
// call then waits up to 10 seconds for the exit, and does nothing if no server was started.
void TqorTestRdpServer::Kill() {
  if (!ccServer) return;
  ccServer->Signal(SIGKILL);
  ccServer->WaitExit(seconds(10));
}

// Appends the child's own error text only when a server was started; for example, a winpr-hash
// failure yields "winpr-hash failed" alone.
std::string TqorTestRdpServer::Errors() const { return ctWhy + (ccServer ? ": " + ccServer->Errors() : std::string()); }

namespace {

// Mean colour of each cell of a plColumns x plRows grid, summed by hand:
// Qt's smooth scaling would hand the work to a thread pool of its own.
std::vector<QColor> CellMeans(const QImage& pcImage, int plColumns, int plRows) {
  // Converting to RGB32 lets each scan line be read as an array of QRgb values.
  const QImage lImage = pcImage.convertToFormat(QImage::Format_RGB32);
  std::vector<QColor> lMeans;
  for (int r = 0; r < plRows; ++r) {
    for (int c = 0; c < plColumns; ++c) {
      // Integer bounds make the cells tile the image exactly. For a width of 800 and 32 columns,
      // column 0 spans x 0 to 25 and column 31 spans 775 to 800.
      const int x0 = lImage.width() * c / plColumns, x1 = lImage.width() * (c + 1) / plColumns;
      const int y0 = lImage.height() * r / plRows, y1 = lImage.height() * (r + 1) / plRows;
      long lRed = 0, lGreen = 0, lBlue = 0, lCount = 0;
      for (int y = y0; y < y1; ++y) {
        const auto* lLine = reinterpret_cast<const QRgb*>(lImage.constScanLine(y));
        for (int x = x0; x < x1; ++x) {
          lRed += qRed(lLine[x]);
          lGreen += qGreen(lLine[x]);
          lBlue += qBlue(lLine[x]);
          ++lCount;
        }
      }
      // A cell is empty when the image has fewer pixels than cells, or none at all; a count of 1
      // then yields black instead of a division by zero.
      lCount = std::max(lCount, 1L);
      // Cells are appended row by row, so index i names the same cell for any two images.
      lMeans.emplace_back(int(lRed / lCount), int(lGreen / lCount), int(lBlue / lCount));
    }
  }
  return lMeans;
}

}  // namespace

double ImageDistance(const QImage& pcA, const QImage& pcB) {
  // 255, the largest possible distance, when either image is null.
  if (pcA.isNull() || pcB.isNull()) return 255;
  constexpr int clColumns = 32, clRows = 24;
  // Both images get the same 32 by 24 grid whatever their sizes, so each vector holds 768 means
  // that match cell by cell.
  const std::vector<QColor> lA = CellMeans(pcA, clColumns, clRows);
  const std::vector<QColor> lB = CellMeans(pcB, clColumns, clRows);
  double lSum = 0;
  for (std::size_t i = 0; i < lA.size(); ++i) {
    lSum += std::abs(lA[i].red() - lB[i].red()) + std::abs(lA[i].green() - lB[i].green()) +
            std::abs(lA[i].blue() - lB[i].blue());
  }
  // The sum is divided by 3 × 768 = 2304. For example, one cell off by 255 in red alone gives
  // about 0.11.
  return lSum / (3.0 * static_cast<double>(lA.size()));
}
