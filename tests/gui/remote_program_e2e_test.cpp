// The login window end to end in remote-program mode: behind the tunnel the
// reference RDP server (delvano-rdp-server) serves one remote program; the
// real FreeRDP client shows its window on a virtual display. The server
// records what the client asked it to start; the login window hides while
// the program's window shows and comes back when the program ends.
#include "qorTestChild.h"
#include "qorTestPump.h"
#include "qorWindowStack.h"

#include <QLabel>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>

using namespace std::chrono;
using nlohmann::json;

namespace {

constexpr const char* ctStartCommand = "C:\\Apps\\Delvano\\app.exe|/session %ID% /again %ID%";

// delvano-rdp-server as a child: its event lines, read while the GUI thread
// goes on serving the window.
class TqorRailServer {
 public:
  TqorRailServer(const QTemporaryDir& pcDir, const std::vector<std::string>& ptFlags) {
    const std::string lSam = pcDir.filePath(QStringLiteral("rail.sam")).toStdString();
    TqorTestChild lHash({"/usr/bin/winpr-hash", "-u", "anna", "-p", ctStackPassword}, {});
    std::string lNtHash = lHash.ReadAtLeast(1 << 10, seconds(10));
    lHash.WaitExit(seconds(10));
    while (!lNtHash.empty() && (lNtHash.back() == '\n' || lNtHash.back() == '\r')) lNtHash.pop_back();
    std::ofstream(lSam) << "anna:::" << lNtHash << ":::\n";
    std::vector<std::string> lArgs = {DELVANO_RDP_SERVER, "--port", "0", "--sam", lSam};
    lArgs.insert(lArgs.end(), ptFlags.begin(), ptFlags.end());
    ccChild = std::make_unique<TqorTestChild>(lArgs, std::vector<std::string>{});
    const std::string lLine = ccChild->ReadUntil("\"listening\"", seconds(30));
    const json lListening = json::parse(lLine.substr(0, lLine.find('\n')), nullptr, false);
    if (lListening.is_object()) clPort = lListening.value("port", 0);
  }
  ~TqorRailServer() {
    ccChild->CloseStdin();
    ccChild->Signal(SIGTERM);
    ccChild->WaitExit(seconds(20));
  }

  int Port() const { return clPort; }
  void Send(const json& pcAction) { ccChild->Write(pcAction.dump() + "\n"); }

  // The first event holding every field of pcWanted, once it came (GUI
  // events served meanwhile); null when none came.
  json WaitFor(const json& pcWanted) {
    json lFound;
    PumpUntil([&] {
      Pull();
      for (const json& e : ccEvents) {
        const bool lAll = std::all_of(pcWanted.items().begin(), pcWanted.items().end(),
                                      [&](const auto& f) { return e.contains(f.key()) && e[f.key()] == f.value(); });
        if (lAll) {
          lFound = e;
          return true;
        }
      }
      return false;
    }, seconds(60));
    return lFound;
  }

 private:
  void Pull() {
    ctBuffer += ccChild->ReadAtLeast(1 << 20, milliseconds(5));
    for (std::size_t lEnd; (lEnd = ctBuffer.find('\n')) != std::string::npos;) {
      const json lEvent = json::parse(ctBuffer.substr(0, lEnd), nullptr, false);
      if (lEvent.is_object()) ccEvents.push_back(lEvent);
      ctBuffer.erase(0, lEnd + 1);
    }
  }

  std::unique_ptr<TqorTestChild> ccChild;
  int clPort = 0;
  std::string ctBuffer;
  std::vector<json> ccEvents;
};

class RemoteProgramWindow : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& ptFlags = {}) {
    ASSERT_TRUE(s.ccDir.isValid());
    ccRail = std::make_unique<TqorRailServer>(s.ccDir, ptFlags);
    ASSERT_GT(ccRail->Port(), 0);
    s.Start(ccRail->Port(), smProgram, ctStartCommand);
  }

  // Logs in until the program's window is displayed.
  void OpenProgram() {
    ASSERT_NO_FATAL_FAILURE(s.LogIn());
    const json lExec = ccRail->WaitFor({{"event", "exec"}});
    const std::string lId = s.ccController->Starter().SessionID().toStdString();
    EXPECT_EQ(lExec.value("program", ""), "C:\\Apps\\Delvano\\app.exe");
    EXPECT_EQ(lExec.value("arguments", ""), "/session " + lId + " /again %ID%") << "the first %ID% only";
    EXPECT_EQ(lExec.value("workdir", ""), "C:\\Apps\\Delvano\\");
    ASSERT_TRUE(PumpUntil([&] { return !s.ccWindow->isVisible(); }, seconds(60))) << s.Log();
    EXPECT_EQ(s.ccController->State(), ssSessionOpen);
    EXPECT_TRUE(s.ccController->UploadTimerActive());
    // The program's window is on the user's screen.
    EXPECT_TRUE(PumpUntil([&] { return RailWindows() > 0; }, seconds(20)));
  }

  // X windows of class RAIL on the client's screen.
  int RailWindows() {
    TqorTestChild lSearch({"/usr/bin/xdotool", "search", "--class", "RAIL"},
                          {"DISPLAY=" + s.ccClientScreen.Display()});
    lSearch.CloseStdin();
    const std::string lIds = lSearch.ReadAtLeast(1 << 16, seconds(10));
    lSearch.WaitExit(seconds(10));
    return static_cast<int>(std::count(lIds.begin(), lIds.end(), '\n'));
  }

  void ExpectIdleAgain() {
    ASSERT_TRUE(s.WaitForState(ssIdle)) << s.Log();
    EXPECT_TRUE(s.ccWindow->isVisible());
    EXPECT_FALSE(s.ccController->UploadTimerActive());
    EXPECT_TRUE(PumpUntil(NoRdpClientLeft));
  }

  TqorWindowStack s;
  std::unique_ptr<TqorRailServer> ccRail;
};

}  // namespace

TEST_F(RemoteProgramWindow, TheProgramStartsTheWindowHidesAndClosingTheProgramEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenProgram());
  // The user closes the program's window, as with its close button.
  TqorTestChild lClose({"/bin/sh", "-c", "for w in $(xdotool search --class RAIL); do xdotool windowclose \"$w\" 2>/dev/null || true; done"},
                       {"DISPLAY=" + s.ccClientScreen.Display()});
  lClose.CloseStdin();
  lClose.WaitExit(seconds(20));
  ASSERT_NO_FATAL_FAILURE(ExpectIdleAgain());
}

TEST_F(RemoteProgramWindow, TheServerClosingTheProgramEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenProgram());
  ccRail->Send({{"action", "close_window"}});
  EXPECT_FALSE(ccRail->WaitFor({{"event", "window"}, {"shown", false}}).is_null());
  ASSERT_NO_FATAL_FAILURE(ExpectIdleAgain());
}

TEST_F(RemoteProgramWindow, TheSessionServersTerminateEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(OpenProgram());
  ASSERT_TRUE(OffGui([&] { return s.ccHost->Terminate(ctStackMail); }).cbAnswer);
  ASSERT_NO_FATAL_FAILURE(ExpectIdleAgain());
  EXPECT_TRUE(s.ccShown.contains(QStringLiteral("Warten auf Sitzungsende")));
}

TEST_F(RemoteProgramWindow, AProgramTheServerCannotStartEndsTheLoginWithAMessage) {
  ASSERT_NO_FATAL_FAILURE(Start({"--exec-fails"}));
  EXPECT_EQ(s.LogInUntilMessage(), QStringList{QStringLiteral("Anmeldung|Das Programm konnte auf dem Server nicht gestartet werden.")});
  EXPECT_TRUE(s.ccWindow->isVisible());
  EXPECT_FALSE(s.ccController->UploadTimerActive());
}
