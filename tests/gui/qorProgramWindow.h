#pragma once
// The login window in remote-program mode, end to end: behind the tunnel the
// reference RDP server serves one remote program, which the real FreeRDP
// client shows on a virtual display.

#include "qorRailServer.h"
#include "qorTestChild.h"
#include "qorTestPump.h"
#include "qorWindowStack.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

inline constexpr const char* ctStartCommand = "C:\\Apps\\Delvano\\app.exe|/session %ID% /again %ID%";

class RemoteProgramWindow : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& ptFlags = {}, const std::vector<std::string>& ptScannerProfiles = {}) {
    ASSERT_TRUE(s.ccDir.isValid());
    ccRail = std::make_unique<TqorRailServer>(s.ccDir, ptFlags);
    ASSERT_GT(ccRail->Port(), 0);
    s.Start(ccRail->Port(), smProgram, ctStartCommand, ptScannerProfiles);
  }

  // Logs in until the program's window is displayed.
  void OpenProgram() {
    ASSERT_NO_FATAL_FAILURE(s.LogIn());
    const nlohmann::json lExec = ccRail->WaitFor({{"event", "exec"}});
    const std::string lId = s.ccController->Starter().SessionID().toStdString();
    EXPECT_EQ(lExec.value("program", ""), "C:\\Apps\\Delvano\\app.exe");
    EXPECT_EQ(lExec.value("arguments", ""), "/session " + lId + " /again %ID%") << "the first %ID% only";
    EXPECT_EQ(lExec.value("workdir", ""), "C:\\Apps\\Delvano\\");
    ASSERT_TRUE(PumpUntil([&] { return !s.ccWindow->isVisible(); }, std::chrono::seconds(60))) << s.Log();
    EXPECT_EQ(s.ccController->State(), ssSessionOpen);
    EXPECT_TRUE(s.ccController->UploadTimerActive());
    // The program's window is on the user's screen.
    EXPECT_TRUE(PumpUntil([&] { return RailWindows() > 0; }, std::chrono::seconds(20)));
  }

  // X windows of class RAIL on the client's screen.
  int RailWindows() {
    TqorTestChild lSearch({"/usr/bin/xdotool", "search", "--class", "RAIL"},
                          {"DISPLAY=" + s.ccClientScreen.Display()});
    lSearch.CloseStdin();
    const std::string lIds = lSearch.ReadAtLeast(1 << 16, std::chrono::seconds(10));
    lSearch.WaitExit(std::chrono::seconds(10));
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

