/*
 * Runs the FreeRDP client as a child process and turns what it does into the control's signals.
 * Connect builds the arguments from the settings, starts the client (wrapped in stdbuf when
 * found), writes the password to its standard input and points the window watch at the child's
 * pid. Merged output goes through TqorRdpOutput to raise OnConnected, and the window watch's
 * changes become OnRemoteProgramDisplayed. Disconnect walks clStopStep from closing windows to
 * terminate to kill, with ccStopTimer driving each step. A failed start and the exit both report
 * through Ended, which cbEndReported limits to one OnDisconnected per Connect.
 */
#include "qorRemoteDesktop.h"

#include "qorX11Windows.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <csignal>
#include <sys/prctl.h>

namespace {

// FreeRDP's class for remote-program windows; CountOfClass also matches classes of the form
// "RAIL:...".
const QByteArray ctRemoteProgramClass = QByteArrayLiteral("RAIL");

}  // namespace

TqorRemoteDesktop::TqorRemoteDesktop(QObject* pcParent)
    : QObject(pcParent), ccWindows(std::make_unique<TqorX11WindowWatch>()) {
  // Merging puts standard error into the stream ReadOutput parses, so log lines are seen on
  // whichever stream the client writes them.
  ccProcess.setProcessChannelMode(QProcess::MergedChannels);
  // If this process dies, the client goes with it instead of keeping a
  // session open that nobody owns.
  ccProcess.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  connect(&ccProcess, &QProcess::readyReadStandardOutput, this, &TqorRemoteDesktop::ReadOutput);
  connect(&ccProcess, &QProcess::finished, this, &TqorRemoteDesktop::ProcessFinished);
  connect(&ccProcess, &QProcess::errorOccurred, this, &TqorRemoteDesktop::ProcessError);
  connect(ccWindows.get(), &TqorX11WindowWatch::OnChanged, this, &TqorRemoteDesktop::WindowsChanged);
  ccStopTimer.setSingleShot(true);
  // Each timeout moves the stop one step further.
  connect(&ccStopTimer, &QTimer::timeout, this, &TqorRemoteDesktop::Escalate);
}

TqorRemoteDesktop::~TqorRemoteDesktop() {
  ccStopTimer.stop();
  if (!Running()) return;
  cbEndReported = true;  // nobody to tell any more
  // Disconnecting first keeps ProcessFinished and ProcessError from running while waitForFinished
  // waits out the kill.
  ccProcess.disconnect(this);
  ccProcess.kill();
  ccProcess.waitForFinished(1000);
}

void TqorRemoteDesktop::SetDesktopSize(int plWidth, int plHeight, bool pbWholeVirtualScreen) {
  ccSettings.clDesktopWidth = plWidth;
  ccSettings.clDesktopHeight = plHeight;
  ccSettings.cbDesktopIsVirtualScreen = pbWholeVirtualScreen;
}

bool TqorRemoteDesktop::Connect() {
  if (Running()) {
    emit OnLog(QStringLiteral("Remote Desktop läuft schon; kein zweiter Start"));
    return false;
  }
  const QString lClient =
      ctClientProgram.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("xfreerdp")) : ctClientProgram;
  // The reset comes before the executable check so that Ended below can still report;
  // cbEndReported is left true by construction or by the last client.
  ccOutput.Clear();
  cbProgramDisplayed = false;
  cbEndReported = false;
  clStopStep = 0;
  if (lClient.isEmpty() || !QFileInfo(lClient).isExecutable()) {
    emit OnLog(QStringLiteral("Der Remote-Desktop-Client xfreerdp ist nicht installiert (Paket freerdp2-x11)"));
    Ended(clDiscClientFailed);
    return false;
  }
  // The client keeps its known servers there and ends at once without it.
  const QString lConfig = QDir::homePath() + QStringLiteral("/.config/freerdp");
  // A failure here is only logged and the start goes on.
  if (!QDir().mkpath(lConfig)) emit OnLog(QStringLiteral("Ordner %1 kann nicht angelegt werden").arg(lConfig));

  // The client's log goes to a pipe, where its standard output would be
  // block-buffered: stdbuf makes it line-buffered so that each state change
  // arrives when it happens.
  const QString lStdbuf = QStandardPaths::findExecutable(QStringLiteral("stdbuf"));
  QStringList lArguments = RdpArguments(ccSettings);
  // With stdbuf the command line becomes "stdbuf -oL <client> <arguments...>".
  if (!lStdbuf.isEmpty()) {
    lArguments.prepend(lClient);
    lArguments.prepend(QStringLiteral("-oL"));
    ccProcess.setProgram(lStdbuf);
  } else {
    ccProcess.setProgram(lClient);
  }
  ccProcess.setArguments(lArguments);
  ccProcess.start();
  if (!ccProcess.waitForStarted(5000)) return false;  // ProcessError has reported it
  // The newline ends the one line that /from-stdin:force reads; closing the channel then gives the
  // client end of input.
  ccProcess.write(ctPassword.toUtf8() + '\n');
  ccProcess.closeWriteChannel();
  ccWindows->Watch(ccProcess.processId());
  // RdpArguments is called again so the log shows the client's own arguments without the stdbuf
  // prefix; the password is not among them.
  emit OnLog(QStringLiteral("Remote Desktop gestartet (Prozess %1): %2")
                 .arg(ccProcess.processId())
                 .arg(RdpArguments(ccSettings).join(u' ')));
  return true;
}

void TqorRemoteDesktop::Disconnect() {
  // Repeated calls do nothing while a stop is under way.
  if (!Running() || clStopStep > 0) return;
  clStopStep = 1;
  // As the user closing the window: the client ends the session cleanly.
  if (!ccWindows->CloseAll()) {
    // No window could be asked (no X display, no pid or no window yet), so the stop goes straight
    // to terminate.
    Escalate();
    return;
  }
  ccStopTimer.start(clStopGraceMs);
}

void TqorRemoteDesktop::Escalate() {
  if (!Running()) return;
  // With the default 3000 ms, Disconnect at 0 s closes the windows, this sends SIGTERM at 3 s, and
  // the else branch kills at 6 s.
  if (clStopStep <= 1) {
    clStopStep = 2;
    ccProcess.terminate();
    ccStopTimer.start(clStopGraceMs);
  } else {
    clStopStep = 3;
    ccProcess.kill();
  }
}

QStringList TqorRemoteDesktop::OutputTail() const { return ccOutput.Tail(); }

void TqorRemoteDesktop::ReadOutput() {
  // Add is true only for the first line reaching rpConnected since Clear or SessionEnded, so a
  // reconnect inside the same client raises no second OnConnected.
  if (ccOutput.Add(ccProcess.readAllStandardOutput())) emit OnConnected();
}

void TqorRemoteDesktop::WindowsChanged() {
  if (!ccSettings.cbRemoteProgramMode) return;
  const bool lDisplayed = ccWindows->CountOfClass(ctRemoteProgramClass) > 0;
  // Only a change between shown and not shown is emitted.
  if (lDisplayed == cbProgramDisplayed) return;
  cbProgramDisplayed = lDisplayed;
  emit OnRemoteProgramDisplayed(lDisplayed);
}

void TqorRemoteDesktop::ProcessFinished(int plExitCode, QProcess::ExitStatus peStatus) {
  // Stopped so a pending Escalate cannot act on the next client.
  ccStopTimer.stop();
  // A last line without its end may still change the phase that DisconnectReasonOf reads below.
  if (ccOutput.Finish()) emit OnConnected();
  ccWindows->Watch(0);
  const bool lCrashed = peStatus == QProcess::CrashExit;
  int lReason;
  // A stop begun here outranks a crash or any exit status, so SIGTERM or a kill is reported as a
  // local close.
  if (clStopStep > 0) {
    lReason = clDiscLocal;  // we asked it to end, whichever way it took
  } else if (lCrashed) {
    emit OnFatalError(plExitCode);
    lReason = clDiscClientFailed;
  } else {
    lReason = DisconnectReasonOf(plExitCode, ccOutput.Phase(), ccOutput.ProgramRefused());
  }
  emit OnLog(QStringLiteral("Remote Desktop beendet: %1 %2, Grund %3; zuletzt: %4")
                 .arg(lCrashed ? QStringLiteral("Signal") : QStringLiteral("Status"))
                 .arg(plExitCode)
                 .arg(lReason)
                 .arg(ccOutput.Tail().mid(std::max<qsizetype>(0, ccOutput.Tail().size() - 3))
                          .join(QStringLiteral(" | "))));
  // Connected() turns false; Tail stays for OutputTail.
  ccOutput.SessionEnded();
  Ended(lReason);
}

void TqorRemoteDesktop::ProcessError(QProcess::ProcessError peError) {
  // Crashes and other errors are followed by finished, which reports them through ProcessFinished.
  if (peError != QProcess::FailedToStart) return;  // the rest ends in finished
  emit OnLog(QStringLiteral("Remote Desktop startet nicht: ") + ccProcess.errorString());
  Ended(clDiscClientFailed);
}

// Exactly one OnDisconnected per Connect.
void TqorRemoteDesktop::Ended(int plDiscReason) {
  if (cbEndReported) return;
  cbEndReported = true;
  emit OnDisconnected(plDiscReason);
}
