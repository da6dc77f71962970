/*
 * Table-driven unit tests of the RDP helpers. RemoteProgramOf splits a start command, and
 * RdpArguments turns TqorRdpSettings into the client's command line. DisconnectReasonOf maps an
 * exit status and phase to a reason, and ParseRdpLogLine classifies single log lines.
 * TqorRdpOutput cuts streamed output into lines and keeps a tail. Each case streams its name or
 * key into the failure message.
 */
#include "qorRdpOutcome.h"
#include "qorRdpSettings.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The value every case expects in place of %ID%.
const QString ctID = QStringLiteral("{ID}");

}  // namespace

// The cases fix three rules. A bar separates the program from its arguments. The working folder is
// the program's path up to its last backslash, or a bare drive such as "D:", and it is empty when
// neither is present. Only an exact, first "%ID%" is replaced.
TEST(RemoteProgram, StartCommandSplitsIntoProgramArgumentsAndFolder) {
  struct {
    const char* name;
    const char* command;
    TqorRemoteProgram expected;
  } const lCases[] = {
      {"program and arguments", "C:\\Apps\\app.exe|/session %ID%",
       {"C:\\Apps\\app.exe", "/session {ID}", "C:\\Apps\\"}},
      {"without a bar the whole command is the program", "C:\\Apps\\app.exe",
       {"C:\\Apps\\app.exe", "", "C:\\Apps\\"}},
      {"only the first %ID% is replaced", "x:\\a.exe|%ID% %ID%", {"x:\\a.exe", "{ID} %ID%", "x:\\"}},
      {"a program without folder has no working folder", "app.exe|-x", {"app.exe", "-x", ""}},
      {"a drive alone is a folder", "D:app.exe|", {"D:app.exe", "", "D:"}},
      {"the placeholder is case-sensitive", "a.exe|%id%", {"a.exe", "%id%", ""}},
  };
  for (const auto& c : lCases) {
    EXPECT_EQ(RemoteProgramOf(QString::fromLatin1(c.command), ctID), c.expected) << c.name;
  }
}

// Three settings derived from one base differ only in their mode, so each expected command line is
// a common head, a mode-specific middle and a fixed tail.
TEST(RdpArguments, SettingsBecomeTheClientsCommandLine) {
  TqorRdpSettings lDesktop;
  lDesktop.ctServer = QStringLiteral("127.0.0.1");
  lDesktop.clRDPPort = 11003;
  lDesktop.ctUserName = QStringLiteral("anna");
  TqorRdpSettings lProgram = lDesktop;
  lProgram.cbRemoteProgramMode = true;
  lProgram.ccProgram = RemoteProgramOf(QStringLiteral("C:\\Apps\\app.exe|/session %ID%"), ctID);
  TqorRdpSettings lWindowed = lDesktop;
  lWindowed.cbFullScreen = false;
  lWindowed.cbDesktopIsVirtualScreen = false;
  lWindowed.clDesktopWidth = 1280;
  lWindowed.clDesktopHeight = 720;

  // Whole lists are compared, so the order of the arguments is part of what is tested.
  const QStringList lCommon = {"/v:127.0.0.1", "/port:11003", "/u:anna", "/from-stdin:force", "/sec:nla",
                               "/cert:ignore", "/smart-sizing"};
  const QStringList lTail = {"+auto-reconnect", "/auto-reconnect-max-retries:150", "+clipboard", "/printer",
                             "/log-filters:com.freerdp.core.connection:DEBUG"};
  struct {
    const char* name;
    TqorRdpSettings settings;
    QStringList mode;
  } const lCases[] = {
      {"desktop over all monitors", lDesktop, {"/span"}},
      {"remote program", lProgram, {"/app:C:\\Apps\\app.exe", "/app-cmd:/session {ID}", "/shell-dir:C:\\Apps\\"}},
      {"a window of a given size", lWindowed, {"/size:1280x720"}},
  };
  for (const auto& c : lCases) {
    // For example, the windowed case expects the seven common arguments, then "/size:1280x720",
    // then the five tail arguments.
    EXPECT_EQ(RdpArguments(c.settings), lCommon + c.mode + lTail) << c.name;
  }

  // With no user name and an empty program in program mode, "/u:" is left out. "/app:" remains as
  // an element with an empty value, while "/app-cmd" and any "/drive" option are absent.
  TqorRdpSettings lBare = lDesktop;
  lBare.ctUserName.clear();
  lBare.ccProgram = {};
  lBare.cbRemoteProgramMode = true;
  const QStringList lArgs = RdpArguments(lBare);
  EXPECT_FALSE(lArgs.join(u' ').contains(QStringLiteral("/u:")));
  EXPECT_TRUE(lArgs.contains(QStringLiteral("/app:")));
  EXPECT_FALSE(lArgs.join(u' ').contains(QStringLiteral("/app-cmd")));
  EXPECT_FALSE(lArgs.join(u' ').contains(QStringLiteral("/drive")));
  // Zero retries drop both auto-reconnect options, the switch and its count.
  lBare.clAutoReconnectRetries = 0;
  EXPECT_FALSE(RdpArguments(lBare).join(u' ').contains(QStringLiteral("auto-reconnect")));
}

// The same status can mean different things by phase: 147 during NLA is refused credentials, but
// at start it is a failed connection. Both 255 and -1 give a client failure.
TEST(RdpOutcome, ExitStatusAndPhaseGiveTheDisconnectReason) {
  struct {
    int exit;
    TqorRdpPhase phase;
    int reason;
  } const lCases[] = {
      {0, rpConnected, clDiscLocal},
      {1, rpConnected, clDiscRemoteByServer},
      {2, rpConnected, clDiscRemoteByUser},
      {11, rpConnected, clDiscRemoteByServer},
      {12, rpConnected, clDiscRemoteByUser},
      {131, rpConnected, clDiscSocketClosed},
      {132, rpNla, clDiscBadCredentials},
      {134, rpStarting, clDiscBadCredentials},
      {154, rpNla, clDiscBadCredentials},
      {147, rpNla, clDiscBadCredentials},
      {147, rpStarting, clDiscConnectFailed},
      {133, rpNla, clDiscSecurity},
      {255, rpConnected, clDiscClientFailed},
      {-1, rpStarting, clDiscClientFailed},
  };
  for (const auto& c : lCases) {
    EXPECT_EQ(DisconnectReasonOf(c.exit, c.phase), c.reason) << c.exit << " in phase " << int(c.phase);
  }
  // A refused remote program is the reason, whatever the client's status.
  EXPECT_EQ(DisconnectReasonOf(131, rpConnected, true), clDiscProgramRefused);
}

// Only the target state of a connection-logger transition counts, so ACTIVE or NLA after the arrow
// is an event, but a move away from ACTIVE is not. The same texts after another logger's tag stay
// rlOther. A prompt before the timestamp does not hide a line, and the RAIL error counts only
// under the x11 client's ERROR tag.
TEST(RdpOutcome, OnlyTheClientsOwnStateLinesCount) {
  struct {
    const char* line;
    TqorRdpLineEvent event;
  } const lCases[] = {
      {"[06:55:25:883] [1:2] [DEBUG][com.freerdp.core.connection] - rdp_client_transition_to_state "
       "CONNECTION_STATE_FINALIZATION --> CONNECTION_STATE_ACTIVE",
       rlConnected},
      {"Password: [06:55:25:883] [1:2] [DEBUG][com.freerdp.core.connection] - rdp_client_transition_to_state "
       "CONNECTION_STATE_NEGO --> CONNECTION_STATE_NLA",
       rlNlaStarted},
      // The server's texts appear in other loggers' lines: not a state.
      {"[INFO][com.freerdp.client.x11] - title CONNECTION_STATE_FINALIZATION --> CONNECTION_STATE_ACTIVE", rlOther},
      {"[DEBUG][com.freerdp.core.connection] - CONNECTION_STATE_ACTIVE --> CONNECTION_STATE_FINALIZATION", rlOther},
      {"[07:39:18:214] [1:2] [ERROR][com.freerdp.client.x11] - RAIL exec error: execResult=RAIL_EXEC_E_FILE_NOT_FOUND "
       "[0x00000005] NtError=0x0",
       rlProgramRefused},
      {"[INFO][com.freerdp.core] - title: RAIL exec error: from the server's text", rlOther},
      {"", rlOther},
  };
  for (const auto& c : lCases) EXPECT_EQ(ParseRdpLogLine(c.line), c.event) << c.line;
  // A marker beyond the part of a line that is looked at is not seen.
  const QByteArray lLong = QByteArray(clMaxRdpLineLength, 'x') +
                           "[com.freerdp.core.connection] CONNECTION_STATE_FINALIZATION --> CONNECTION_STATE_ACTIVE";
  // The marker begins at offset clMaxRdpLineLength, just past the part that is inspected.
  EXPECT_EQ(ParseRdpLogLine(lLong), rlOther);
}

// The same input goes in as 1-byte pieces, 13-byte pieces and all at once, so line ends fall
// anywhere within a piece and the results must not change.
TEST(RdpOutcome, OutputIsCutIntoLinesWhateverThePieces) {
  const QByteArray lNla = "[DEBUG][com.freerdp.core.connection] - CONNECTION_STATE_NEGO --> CONNECTION_STATE_NLA\n";
  const QByteArray lActive =
      "[DEBUG][com.freerdp.core.connection] - CONNECTION_STATE_FINALIZATION --> CONNECTION_STATE_ACTIVE\n";
  // Seven lines, numbered 0 to 6 in the tail: a prompt, the NLA marker, an over-long line, the
  // ACTIVE marker twice, a line with an escape and a bell ending in \r\n, and an unterminated RAIL
  // error.
  const QByteArray lInput = "Password: \n" + lNla + QByteArray(clMaxRdpLineLength + 10, 'x') + "\n" + lActive +
                            lActive + "title \x1b[31m\x07 rot\r\n" + "[ERROR][com.freerdp.client.x11] - RAIL exec error:";
  for (const qsizetype lPiece : {qsizetype(1), qsizetype(13), lInput.size()}) {
    TqorRdpOutput lOutput;
    int lConnected = 0;
    for (qsizetype lAt = 0; lAt < lInput.size(); lAt += lPiece) {
      // Add's result is counted across all pieces; only one piece may report the connection.
      lConnected += lOutput.Add(QByteArrayView(lInput).sliced(lAt, std::min(lPiece, lInput.size() - lAt))) ? 1 : 0;
    }
    EXPECT_EQ(lConnected, 1) << "pieces of " << lPiece;  // the second marker changes nothing
    EXPECT_EQ(lOutput.Phase(), rpConnected);
    EXPECT_FALSE(lOutput.ProgramRefused());  // its line has not ended yet
    // Finish flushes the unterminated last line, which is when the refusal becomes visible; here
    // it returns false.
    EXPECT_FALSE(lOutput.Finish());
    EXPECT_TRUE(lOutput.ProgramRefused());
    const QStringList lTail = lOutput.Tail();
    ASSERT_EQ(lTail.size(), 7);
    EXPECT_EQ(lTail[2].size(), clMaxRdpLineLength);  // the rest of the long line is dropped
    // The escape and bell characters come back as '?', and the trailing \r is dropped.
    EXPECT_EQ(lTail[5], QStringLiteral("title ?[31m? rot"));
    // SessionEnded puts the phase back to rpStarting but keeps the tail.
    lOutput.SessionEnded();
    EXPECT_EQ(lOutput.Phase(), rpStarting);
    EXPECT_EQ(lOutput.Tail().size(), 7);
  }
}

TEST(RdpOutcome, OutputKeepsOnlyTheLastLines) {
  TqorRdpOutput lOutput;
  // This adds the 100 lines "0" to "99". A first kept line of "60" means clMaxRdpTailLines is 40
  // and the oldest lines are dropped.
  for (int i = 0; i < 100; ++i) lOutput.Add(QByteArray::number(i) + '\n');
  ASSERT_EQ(lOutput.Tail().size(), TqorRdpOutput::clMaxRdpTailLines);
  EXPECT_EQ(lOutput.Tail().front(), QStringLiteral("60"));
  lOutput.Clear();
  EXPECT_TRUE(lOutput.Tail().isEmpty());
}
