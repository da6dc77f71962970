// The login window end to end in remote-program mode: behind the tunnel the
// reference RDP server (delvano-rdp-server) serves one remote program; the
// real FreeRDP client shows its window on a virtual display. The server
// records what the client asked it to start; the login window hides while
// the program's window shows and comes back when the program ends.
#include "qorProgramWindow.h"
#include "qorTestChild.h"
#include "qorTestPump.h"

#include <gtest/gtest.h>

using namespace std::chrono;
using nlohmann::json;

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
