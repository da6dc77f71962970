/*
 * Runs the reference RDP server as a child process, with a SAM file that holds one entry for anna.
 * The constructor learns the server's port from its "listening" line. Send writes JSON actions to
 * the server's stdin, one per line. Events are read only while WaitFor runs: it calls Pull as its
 * polling step, and ctBuffer keeps any partial line between reads.
 */
#include "qorRailServer.h"

#include "qorTestUser.h"

#include <csignal>
#include <fstream>

using namespace std::chrono;
using nlohmann::json;

TqorRailServer::TqorRailServer(const QTemporaryDir& pcDir, const std::vector<std::string>& ptFlags) {
  const std::string lSam = pcDir.filePath(QStringLiteral("rail.sam")).toStdString();
  TqorTestChild lHash({"/usr/bin/winpr-hash", "-u", "anna", "-p", ctTestPassword}, {});
  std::string lNtHash = lHash.ReadAtLeast(1 << 10, seconds(10));
  lHash.WaitExit(seconds(10));
  while (!lNtHash.empty() && (lNtHash.back() == '\n' || lNtHash.back() == '\r')) lNtHash.pop_back();
  std::ofstream(lSam) << "anna:::" << lNtHash << ":::\n";
  std::vector<std::string> lArgs = {DELVANO_RDP_SERVER, "--port", "0", "--sam", lSam};
  lArgs.insert(lArgs.end(), ptFlags.begin(), ptFlags.end());
  ccChild = std::make_unique<TqorTestChild>(lArgs, std::vector<std::string>{});
  const std::string lLine = ccChild->ReadUntil("\"listening\"", seconds(30));
  const json lListening = json::parse(lLine.substr(0, lLine.find('\n')), nullptr, false);
  // If no JSON object arrives before the timeout, clPort stays 0.
  if (lListening.is_object()) clPort = lListening.value("port", 0);
}

TqorRailServer::~TqorRailServer() {
  ccChild->CloseStdin();
  ccChild->Signal(SIGTERM);
  ccChild->WaitExit(seconds(20));
}

void TqorRailServer::Send(const json& pcAction) { ccChild->Write(pcAction.dump() + "\n"); }

json TqorRailServer::WaitFor(const json& pcWanted) {
  return ccEvents.WaitFor(pcWanted, seconds(60), [this] { Pull(); });
}

void TqorRailServer::Pull() {
  ctBuffer += ccChild->ReadAtLeast(1 << 20, milliseconds(5));
  // Only complete lines are added, so a line split across two reads is queued once, after its tail
  // arrives.
  for (std::size_t lEnd; (lEnd = ctBuffer.find('\n')) != std::string::npos;) {
    ccEvents.Add(ctBuffer.substr(0, lEnd));
    ctBuffer.erase(0, lEnd + 1);
  }
}
