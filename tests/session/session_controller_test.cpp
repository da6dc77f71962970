// The session controller without widgets: its enabling rules, the last
// login, the version label, the progress texts of a login against the
// reference session host over real SSH, and the ways back to idle.
#include "qorControllerFixture.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace std::chrono;

// No login is stored, so FormCreate is expected to return an empty string. FormShow sends the
// version text once and asks for no password focus. Neither counter on the dispatcher may move, so
// showing the form alone starts no probe and no update check.
TEST_F(ControllerFixture, FirstStartWithoutSettingsAsksNothingAndWaitsForALogin) {
  TqorSessionController& c = *ccController;
  QSignalSpy lFocus(&c, &TqorSessionController::OnPasswordFocusRequested);
  QSignalSpy lVersion(&c, &TqorSessionController::OnVersionChanged);
  EXPECT_EQ(c.FormCreate(), QString());
  c.FormShow();
  ASSERT_EQ(lVersion.count(), 1);
  EXPECT_TRUE(lVersion.front().front().toString().startsWith(QStringLiteral("Version ")));
  EXPECT_EQ(lFocus.count(), 0);
  EXPECT_FALSE(c.Update().Busy());
  EXPECT_FALSE(c.Controls().cbLoginButton);
  EXPECT_TRUE(c.Controls().cbLoginEdit);
  EXPECT_TRUE(c.Controls().cbCloseButton);
  // The condition never holds, so this only runs the event loop for 50 ms. That gives a queued
  // probe or check time to reach the dispatcher before its counters are read.
  PumpUntil([] { return false; }, milliseconds(50));
  EXPECT_EQ(ccDispatcher->clQueries, 0);
  EXPECT_EQ(ccDispatcher->clVersionQueries, 0);
}

// Remember stores the login before MakeController builds a fresh controller, so FormCreate hands
// it back. FormShow then asks for password focus and sends exactly one dispatcher query. The
// button stays disabled before and after WaitReady because the password is still empty.
TEST_F(ControllerFixture, ARememberedLoginIsProbedAndTheButtonWaitsForPasswordAndServer) {
  Remember(QString::fromLatin1(ctMail));
  MakeController();
  TqorSessionController& c = *ccController;
  QSignalSpy lFocus(&c, &TqorSessionController::OnPasswordFocusRequested);
  ASSERT_EQ(c.FormCreate(), QString::fromLatin1(ctMail));
  c.SetLoginText(QString::fromLatin1(ctMail));
  c.FormShow();
  EXPECT_EQ(lFocus.count(), 1);
  EXPECT_EQ(ccDispatcher->clQueries, 1);
  EXPECT_FALSE(c.Controls().cbLoginButton) << "no password yet";
  ASSERT_TRUE(WaitReady());
  EXPECT_FALSE(c.Controls().cbLoginButton) << "no password yet";
  // Typing runs the rules, which hide the availability text shown before.
  c.PasswordChange(QStringLiteral("x"));
  EXPECT_TRUE(c.Controls().cbLoginButton);
  EXPECT_FALSE(c.ProgressVisible());
}

// The rules in the idle state; the logging-in row is checked where a login
// runs (below).
TEST_F(ControllerFixture, EnablingRules) {
  // Each row gives the three inputs of the rule and the expected button state. Only the row where
  // all three are true enables the button.
  struct {
    const char* name;
    bool login, password, available, button;
  } const lCases[] = {
      {"all there", true, true, true, true},
      {"no login", false, true, true, false},
      {"no password", true, false, true, false},
      {"server not ready", true, true, false, false},
      {"nothing", false, false, false, false},
  };
  for (const auto& r : lCases) {
    SCOPED_TRACE(r.name);
    ccShown.clear();
    // Each row gets a fresh controller and a cleared ccShown, so one row's probe result or
    // progress texts cannot reach the next.
    MakeController();
    TqorSessionController& c = *ccController;
    c.FormCreate();
    // Rows with available false skip LoginExit, so no probe runs and the server never counts as
    // ready.
    if (r.available) {
      // Reachability comes from a real probe of the server's port.
      c.SetLoginText(QString::fromLatin1(ctMail));
      c.LoginExit();
      ASSERT_TRUE(WaitReady());
    }
    // The probe always runs with ctMail. The row's login, which may be empty, replaces it
    // afterwards, and PasswordChange then evaluates the rules again with both values.
    c.SetLoginText(r.login ? QString::fromLatin1(ctMail) : QString());
    c.PasswordChange(r.password ? QStringLiteral("pw") : QString());
    EXPECT_EQ(c.Controls().cbLoginButton, r.button);
    // In every idle row both edits and the close button stay enabled, and cbCancelsLogin is false
    // because no login is running.
    EXPECT_TRUE(c.Controls().cbLoginEdit);
    EXPECT_TRUE(c.Controls().cbPasswordEdit);
    EXPECT_TRUE(c.Controls().cbCloseButton);
    EXPECT_FALSE(c.Controls().cbCancelsLogin);
    if (!r.button) {
      // Enter on a disabled button does nothing.
      QSignalSpy lState(&c, &TqorSessionController::OnStateChanged);
      c.LoginClick();
      EXPECT_EQ(lState.count(), 0);
    }
  }
}

// Runs once with a login and once with an empty edit, storing an older login first each time.
// Stored() after CancelClick shows that the edit's text, even an empty one, overwrote it, and that
// exactly one close request was sent.
TEST_F(ControllerFixture, CloseStoresTheLoginInTheEditAlsoAnEmptyOne) {
  for (const QString& lLogin : {QStringLiteral("bert@example.org"), QString()}) {
    Remember(QStringLiteral("old@example.org"));
    MakeController();
    QSignalSpy lClose(ccController.get(), &TqorSessionController::OnCloseRequested);
    ccController->FormCreate();
    ccController->SetLoginText(lLogin);
    ccController->CancelClick();
    EXPECT_EQ(lClose.count(), 1);
    EXPECT_EQ(Stored().toString(), lLogin);
  }
}

TEST_F(ControllerFixture, VersionLabelFallsBackForABuildWithoutVersion) {
  struct {
    const char* version;
    const char* label;
  } const lCases[] = {
      {"2.3.4.5", "Version 2.3.4.5"},
      {"", "Version 1.0.0.0"},
      {"1.2", "Version 1.0.0.0"},
  };
  for (const auto& r : lCases) {
    ccController->SetLocalVersion(QString::fromLatin1(r.version));
    EXPECT_EQ(ccController->VersionText(), QString::fromLatin1(r.label)) << r.version;
  }
}

TEST_F(ControllerFixture, ALoginShowsItsStepsDisablesEverythingAndStartsTheSession) {
  TqorSessionController& c = *ccController;
  QSignalSpy lStart(&c, &TqorSessionController::OnSessionStartRequested);
  ASSERT_NO_FATAL_FAILURE(ReadyToLogIn(QString::fromLatin1(ctPassword)));
  TqorControlStates lDuring;
  // Takes a snapshot of the control states at the moment "Verbinde mit Server" is shown, so
  // lDuring holds the states during the login and not after it ends.
  QObject::connect(&c, &TqorSessionController::OnProgressChanged, &c, [&](const QString& t, bool) {
    if (t == QStringLiteral("Verbinde mit Server")) lDuring = c.Controls();
  });
  ccShown.clear();
  c.LoginClick();
  // Waits up to 20 s for the session start request. If it never comes, the joined progress texts
  // show how far the login got.
  ASSERT_TRUE(PumpUntil([&] { return lStart.count() == 1; }, seconds(20))) << ccShown.join(u'/').toStdString();
  EXPECT_FALSE(lDuring.cbLoginEdit);
  EXPECT_FALSE(lDuring.cbPasswordEdit);
  EXPECT_FALSE(lDuring.cbLoginButton);
  EXPECT_TRUE(lDuring.cbCancelsLogin);
  // Only the first four texts are compared, so texts that follow before this check do not matter.
  EXPECT_EQ(ccShown.mid(0, 4), (QStringList{"Verbinde mit Server", "Anmeldung bei Server", "Tunnel wird geöffnet",
                                            "Sitzung wird gestartet"}));
  // The request carries the remote login "anna", not the mail address, along with the typed
  // password. By this point the mail has been stored as the last login.
  const TqorSessionStart lData = lStart.front().front().value<TqorSessionStart>();
  EXPECT_EQ(lData.ctHost, QStringLiteral("127.0.0.1"));
  EXPECT_GE(lData.clPort, 11000);
  EXPECT_EQ(lData.ctLogin, QStringLiteral("anna"));
  EXPECT_EQ(lData.ctPassword, QString::fromLatin1(ctPassword));
  EXPECT_EQ(lData.ceMode, rmProgram);
  EXPECT_EQ(lData.ctStartCommand, QStringLiteral("writer|%ID%"));
  EXPECT_EQ(Stored().toString(), QString::fromLatin1(ctMail));

  // The remote desktop connects; then the server ends the session.
  c.RemoteDesktopConnected();
  EXPECT_EQ(c.State(), ssSessionOpen);
  EXPECT_EQ(c.ProgressText(), QStringLiteral("Sitzung ist geöffnet"));
  QSignalSpy lDisconnect(&c, &TqorSessionController::OnRemoteDesktopDisconnectRequested);
  // The host ends the session. The controller then asks the remote desktop to disconnect and waits
  // in ssSessionEnding, and only RemoteDesktopDisconnected(0) returns it to idle, with the edits
  // enabled and no message.
  ASSERT_TRUE(OffGui([&] { return ccHost->Terminate(ctMail); }).cbAnswer);
  ASSERT_TRUE(PumpUntil([&] { return lDisconnect.count() == 1; }));
  EXPECT_EQ(c.State(), ssSessionEnding);
  EXPECT_EQ(c.ProgressText(), QStringLiteral("Warten auf Sitzungsende"));
  c.RemoteDesktopDisconnected(0);
  EXPECT_EQ(c.State(), ssIdle);
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(c.Controls().cbLoginEdit);
  EXPECT_TRUE(ccMessages.isEmpty());
}

TEST_F(ControllerFixture, RefusedCredentialsOfTheRemoteDesktopShowOneMessageAndReturnToIdle) {
  TqorSessionController& c = *ccController;
  QSignalSpy lStart(&c, &TqorSessionController::OnSessionStartRequested);
  ASSERT_NO_FATAL_FAILURE(ReadyToLogIn(QString::fromLatin1(ctPassword)));
  c.LoginClick();
  ASSERT_TRUE(PumpUntil([&] { return lStart.count() == 1; }, seconds(20)));
  // A disconnect with clDiscBadCredentials right after the session start gives exactly one
  // message, titled "Anmeldung". It also returns the controller to idle and leaves the starter
  // inactive.
  c.RemoteDesktopDisconnected(clDiscBadCredentials);
  EXPECT_EQ(ccMessages,
            QStringList{QStringLiteral("Anmeldung|Der angegebene Benutzername oder das Kennwort sind falsch.")});
  EXPECT_EQ(c.State(), ssIdle);
  EXPECT_FALSE(c.Starter().Active());
  // The probe runs again and enables the button once the server is back.
  ccShown.clear();
  ASSERT_TRUE(WaitReady());
  EXPECT_TRUE(c.Controls().cbLoginButton);
}

TEST_F(ControllerFixture, ARefusedRegistrationEndsTheLoginWithItsReason) {
  TqorSessionController& c = *ccController;
  // The wrong password "falsch" makes the server refuse the registration. The login then ends with
  // one message, the idle state and no connection.
  ASSERT_NO_FATAL_FAILURE(ReadyToLogIn(QStringLiteral("falsch")));
  c.LoginClick();
  ASSERT_TRUE(PumpUntil([&] { return !ccMessages.isEmpty(); }, seconds(20)));
  EXPECT_EQ(ccMessages, QStringList{QStringLiteral("Anmeldung|Die Anmeldung am Server wurde abgelehnt.")});
  EXPECT_EQ(c.State(), ssIdle);
  EXPECT_FALSE(c.Connected());
  EXPECT_FALSE(c.Starter().Active());
}

TEST_F(ControllerFixture, AnUnknownLoginEndsAtOnceWithAMessage) {
  ccDispatcher->clPort = 0;  // the dispatcher knows no server for it
  TqorSessionController& c = *ccController;
  c.FormCreate();
  c.SetLoginText(QStringLiteral("niemand@example.org"));
  c.PasswordChange(QStringLiteral("pw"));
  c.StartLogin();
  // With port 0 the login ends inside StartLogin itself. The message and the idle state are
  // checked right after the call, with no pumping.
  EXPECT_EQ(ccMessages, QStringList{QStringLiteral("Anmeldung|Für diese Anmeldung ist kein Server bekannt.")});
  EXPECT_EQ(c.State(), ssIdle);
}

// A server that cannot be reached: the reason shows while the login is tried
// again, and the user can give up at any time.
TEST_F(ControllerFixture, AFailingLoginShowsWhyRetriesAndCanBeCancelled) {
  int lClosedPort = 0;
  {
    // The listener is opened and closed inside this block, so lClosedPort is a loopback port that
    // was free a moment ago and now refuses connections.
    const TqorFd lGone = ListenLoopback(0);
    lClosedPort = LocalPort(lGone.Get());
  }
  ccDispatcher->clPort = lClosedPort;
  TqorSessionController& c = *ccController;
  // A 10 ms retry interval lets two failed attempts happen quickly.
  c.SetRetryIntervalMs(10);
  c.FormCreate();
  c.SetLoginText(QString::fromLatin1(ctMail));
  c.PasswordChange(QStringLiteral("pw"));
  int lFailures = 0;
  QObject::connect(&c, &TqorSessionController::OnProgressChanged, &c, [&](const QString& t, bool v) {
    // Only visible failure texts for this port are counted. Each one must end with the retry note
    // and arrive while the login runs, with cancel offered and the login edit disabled.
    if (!v || !t.startsWith(QStringLiteral("Keine Verbindung zum Server 127.0.0.1:%1 (").arg(lClosedPort))) return;
    EXPECT_TRUE(t.endsWith(QStringLiteral(" – neuer Versuch folgt"))) << t.toStdString();
    EXPECT_EQ(c.State(), ssLoggingIn);
    EXPECT_TRUE(c.Controls().cbCancelsLogin);
    EXPECT_TRUE(c.Controls().cbCloseButton);
    EXPECT_FALSE(c.Controls().cbLoginEdit);
    // Give up after the second attempt has failed too.
    if (++lFailures == 2) c.CancelClick();
  });
  c.StartLogin();
  ASSERT_TRUE(PumpUntil([&] { return c.State() == ssIdle; }, seconds(20)));
  EXPECT_EQ(lFailures, 2);
  // After the cancel, "Anmeldung abgebrochen" stays visible, the edits are enabled again and no
  // message box was shown.
  EXPECT_EQ(c.ProgressText(), QStringLiteral("Anmeldung abgebrochen"));
  EXPECT_TRUE(c.ProgressVisible());
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(c.Controls().cbLoginEdit);
  EXPECT_FALSE(c.Controls().cbCancelsLogin);
  EXPECT_TRUE(ccMessages.isEmpty());
  // Nothing keeps running: no later attempt.
  const int lQueries = ccDispatcher->clQueries;
  PumpUntil([] { return false; }, milliseconds(100));
  EXPECT_EQ(lFailures, 2);
  EXPECT_FALSE(c.Starter().Active());
  // One extra query is allowed because the return to idle may start a new probe.
  EXPECT_LE(ccDispatcher->clQueries, lQueries + 1);  // at most the idle probe's own query
}

// Cancelling while the SSH connect still waits for a server that never
// answers: the login ends at once, not when the connect gives up.
TEST_F(ControllerFixture, CancelDuringASilentConnectReturnsToIdleAtOnce) {
  // lSilent stays open for the whole test, so the SSH connect to its port gets no answer.
  const TqorFd lSilent = ListenLoopback(0);
  ccDispatcher->clPort = LocalPort(lSilent.Get());
  TqorSessionController& c = *ccController;
  c.FormCreate();
  c.SetLoginText(QString::fromLatin1(ctMail));
  c.PasswordChange(QStringLiteral("pw"));
  QObject::connect(&c, &TqorSessionController::OnProgressChanged, &c, [&](const QString& t, bool v) {
    if (v && t == QStringLiteral("Verbinde mit Server")) {
      // The cancel is queued rather than called inside the handler. State is expected to be idle
      // as soon as StartLogin returns, so the queued cancel must run while the connect is still
      // waiting.
      QMetaObject::invokeMethod(&c, [&] { c.CancelClick(); }, Qt::QueuedConnection);
    }
  });
  c.StartLogin();
  EXPECT_EQ(c.State(), ssIdle);
  // The new probe may already have found the (silent) server and said so.
  EXPECT_TRUE(ccShown.contains(QStringLiteral("Anmeldung abgebrochen"))) << ccShown.join(u'/').toStdString();
  EXPECT_TRUE(ccMessages.isEmpty());
  EXPECT_FALSE(c.Starter().Active());
}
