// The login window with the real session controller, a stand-in dispatcher
// and a session server that accepts connections but never answers, so that
// a login stays in progress for as long as a test needs it.
#include "qorBoxAnswerer.h"
#include "qorGuiResources.h"
#include "qorSessionController.h"
#include "qorStartWindow.h"
#include "qorTestTcp.h"
#include "qorUpdateDialog.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>

namespace {

// Make(true) stores this login as the one remembered from an earlier run. The tests also type it
// and compare it against the login edit.
const QString ctAnna = QStringLiteral("anna@example.org");
const QString ctKeyLastLogin = QStringLiteral("LastLogin/User");

// The dispatcher: every login is served by the one server, no update is
// offered. Counts the questions, which come from the probe's thread.
class TqorStandInService : public Delvano_RemotePortType {
 public:
  // The counter is shared with the fixture, so the count outlives each service instance the
  // controller creates and discards.
  TqorStandInService(int plPort, std::shared_ptr<std::atomic<int>> pcQueries)
      : clPort(plPort), ccQueries(std::move(pcQueries)) {}
  std::optional<DispatchData> QueryDispatcher(const QString&) override {
    ++*ccQueries;
    DispatchData lData;
    lData.Host = QStringLiteral("127.0.0.1");
    lData.Port = clPort;
    return lData;
  }
  QString ReadUpdateVersion(const QString&) override { return {}; }
  QString ReadUpdateChunk(const QString&, qint32) override { return {}; }
  qint32 ReadUpdateSize(const QString&) override { return 0; }

 private:
  int clPort;
  std::shared_ptr<std::atomic<int>> ccQueries;
};

// Takes the connection and says nothing: the probe sees a server, a login
// waits for its SSH banner.
void SilentHandler(int plFd) {
  char lBuffer[256];
  // Returns only when the peer closes the connection (read gives 0) or read fails. Nothing is ever
  // written back.
  while (::read(plFd, lBuffer, sizeof lBuffer) > 0) {
  }
}

class StartWindow : public ::testing::Test {
 protected:
  // pbRemembered: the settings hold Anna's login from an earlier run.
  void Make(bool pbRemembered) {
    ASSERT_TRUE(ccDir.isValid());
    ccWindow.reset();  // before the controller it shows
    ccController.reset();
    // Make runs once per row in some tests, and the file in ccDir persists between calls. That is
    // why the key is removed explicitly when no login should be remembered.
    ccSettings = std::make_unique<QSettings>(SettingsFile(), QSettings::IniFormat);
    if (pbRemembered) {
      ccSettings->setValue(ctKeyLastLogin, ctAnna);
    } else {
      ccSettings->remove(ctKeyLastLogin);
    }
    // Writes to disk, so StoredLogin, which opens the file anew, sees what the fixture set.
    ccSettings->sync();
    const int lPort = ccServer.Port();
    // The port and the counter pointer are captured by value, not through this, so every service
    // the factory builds holds its own reference to the counter.
    std::shared_ptr<std::atomic<int>> lQueries = ccQueries;
    ccController = std::make_unique<TqorSessionController>(
        *ccSettings, [lPort, lQueries] { return std::make_unique<TqorStandInService>(lPort, lQueries); });
    ccWindow = std::make_unique<TtfrmStart>(*ccController);
  }

  void ShowActive() {
    ccWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(ccWindow.get()));
  }

  template <class T>
  T* Child(const char* ptName) {
    T* lChild = ccWindow->findChild<T*>(QString::fromLatin1(ptName));
    // A missing child is a non-fatal failure and still returns null, so callers that dereference
    // without checking will crash after the report.
    EXPECT_NE(lChild, nullptr) << ptName;
    return lChild;
  }

  QString SettingsFile() const { return ccDir.filePath(QStringLiteral("DelvanoRemote.conf")); }
  // Reads the file through a fresh QSettings, independent of ccSettings, which Make replaces.
  QString StoredLogin() const { return QSettings(SettingsFile(), QSettings::IniFormat).value(ctKeyLastLogin).toString(); }

  // Everything enabled, as in the idle state with a server found.
  static TqorControlStates AllEnabled() {
    TqorControlStates lControls;
    // The other fields keep their defaults. This test fixture treats that result as the idle state
    // with a server found; without this line the login button stays disabled.
    lControls.cbLoginButton = true;
    return lControls;
  }

  // These members are declared before the controller and window, so they are destroyed after them.
  // The silent server and the counter outlive everything that uses them.
  TqorTestTcpServer ccServer{SilentHandler};
  std::shared_ptr<std::atomic<int>> ccQueries = std::make_shared<std::atomic<int>>(0);
  QTemporaryDir ccDir;
  std::unique_ptr<QSettings> ccSettings;
  std::unique_ptr<TqorSessionController> ccController;
  std::unique_ptr<TtfrmStart> ccWindow;
};

// A label that wraps must fit in height at its width; one that does not, in both.
::testing::AssertionResult TextFits(const QWidget& pcWidget) {
  const auto* lLabel = qobject_cast<const QLabel*>(&pcWidget);
  const QSize lHint = pcWidget.sizeHint();
  // A word-wrapping label is checked only for the height it needs at its current width. Every
  // other widget is checked for width, and height is checked only for labels. So a button with a
  // hint of 80x30 fits a 90x24 box, but a plain label of that size would fail.
  const bool lFits = lLabel && lLabel->wordWrap()
                         ? lLabel->heightForWidth(pcWidget.width()) <= pcWidget.height()
                         : lHint.width() <= pcWidget.width() && (!lLabel || lHint.height() <= pcWidget.height());
  if (lFits) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << pcWidget.objectName().toStdString() << " clips its text: needs "
                                       << lHint.width() << "x" << lHint.height() << ", has " << pcWidget.width()
                                       << "x" << pcWidget.height();
}

}  // namespace

TEST_F(StartWindow, TabGoesLoginPasswordAnmeldenSchliessen) {
  Make(false);
  QWidget* lStart = Child<QLineEdit>("edLogin");
  QStringList lOrder;
  QWidget* lWidget = lStart;
  do {
    // Walks the focus chain from edLogin and keeps only widgets that take Tab focus, until it is
    // back at the start. The cap of 10 ends the loop if the chain never returns.
    lWidget = lWidget->nextInFocusChain();
    if (lWidget->focusPolicy() & Qt::TabFocus) lOrder << lWidget->objectName();
  } while (lWidget != lStart && lOrder.size() < 10);
  EXPECT_EQ(lOrder, QStringList({"edPassword", "btnLogin", "btnCancel", "edLogin"}));
}

TEST_F(StartWindow, LabelsSayWhatTheyShow) {
  Make(false);
  // Checked before show, and checked again below against the controller's own version text.
  EXPECT_EQ(Child<QLabel>("lblVersion")->text(), QStringLiteral("Version 1.0.0.0"));
  ShowActive();
  struct TqorRow {
    const char* ctName;
    QString ctText;
  };
  const TqorRow lRows[] = {
      {"lblVersion", ccController->VersionText()},
      {"Label1", QStringLiteral("Qor Software")},
      {"lblLogin", QStringLiteral("Benutzername")},
      {"lblPassword", QStringLiteral("Kennwort")},
      {"btnLogin", QStringLiteral("Anmelden")},
      {"btnCancel", QStringLiteral("Schließen")},
  };
  for (const TqorRow& lRow : lRows) {
    QWidget* lWidget = Child<QWidget>(lRow.ctName);
    ASSERT_NE(lWidget, nullptr);
    EXPECT_EQ(lWidget->property("text").toString(), lRow.ctText) << lRow.ctName;
  }
  // The year label must be a four-digit year starting with 20.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^20\\d\\d$")).match(Child<QLabel>("Label3")->text()).hasMatch());
  // The progress label stays hidden until the controller reports a progress text.
  EXPECT_FALSE(Child<QLabel>("lblProgress")->isVisible());
  EXPECT_EQ(Child<QLineEdit>("edPassword")->echoMode(), QLineEdit::Password);
}

// The boxes were drawn for Segoe UI; Linux draws another font, and twice the
// scale rounds the metrics differently again.
TEST_F(StartWindow, EveryTextFitsItsBox) {
  Make(false);
  ShowActive();
  // The scale actually in use must match QT_SCALE_FACTOR (1 when unset), so the size checks run at
  // the intended scale.
  EXPECT_DOUBLE_EQ(ccWindow->devicePixelRatioF(), qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble());
  const QRect lLoginButton = Child<QPushButton>("btnLogin")->geometry();
  // For each case, every visible label and button must fit its text and lie inside the window, and
  // the progress label must end above the login button.
  const auto lCheckAll = [&](const QString& ptCase) {
    for (QWidget* lWidget : ccWindow->findChildren<QWidget*>()) {
      if (!qobject_cast<QLabel*>(lWidget) && !qobject_cast<QPushButton*>(lWidget)) continue;
      if (!lWidget->isVisible()) continue;
      EXPECT_TRUE(TextFits(*lWidget)) << ptCase.toStdString();
      EXPECT_TRUE(ccWindow->rect().contains(lWidget->geometry())) << lWidget->objectName().toStdString();
    }
    EXPECT_LT(Child<QLabel>("lblProgress")->geometry().bottom(), lLoginButton.top()) << ptCase.toStdString();
  };
  lCheckAll(QStringLiteral("as shown"));

  const QString lProgressRows[] = {
      QStringLiteral("Suche Server..."),
      QStringLiteral("Server ist nicht bereit"),
      QStringLiteral("Anmeldung abgebrochen"),
      QStringLiteral("Warten auf Sitzungsende"),
      QStringLiteral("Sitzung wird gestartet"),
      QStringLiteral("Keine Verbindung zum Server server.example.org:65535 (Verbindung abgelehnt) – neuer Versuch folgt"),
  };
  for (const QString& lText : lProgressRows) {
    // Emitting the controller's signals directly drives the window without running a real login.
    emit ccController->OnProgressChanged(lText, true);
    lCheckAll(lText);
  }
  emit ccController->OnVersionChanged(QStringLiteral("Version 65535.65535.65535.65535"));
  TqorControlStates lLoggingIn;
  lLoggingIn.cbLoginEdit = lLoggingIn.cbPasswordEdit = false;
  lLoggingIn.cbCancelsLogin = true;
  emit ccController->OnControlsChanged(lLoggingIn);
  // Both the widest version and the logging-in controls, where the close button reads "Abbrechen",
  // must still fit.
  lCheckAll(QStringLiteral("long version, Abbrechen"));
}

TEST_F(StartWindow, LogoLoadsAtBothScales) {
  const QIcon lLogo = LogoIcon();
  struct TqorRow {
    qreal cdRatio;
    QSize ccPixels;
  };
  for (const TqorRow& lRow : {TqorRow{1.0, {100, 121}}, TqorRow{2.0, {200, 242}}}) {
    const QPixmap lPixmap = lLogo.pixmap(QSize(100, 121), lRow.cdRatio);
    // A logical size of 100x121 at ratio 2 must yield 200x242 device pixels.
    EXPECT_EQ(lPixmap.size(), lRow.ccPixels) << "ratio " << lRow.cdRatio;  // 2x: drawn, not blown up
  }
}

// Enter is "Anmelden" wherever the focus is, also on "Schließen";
// Escape is "Schließen".
TEST_F(StartWindow, EnterAndEscapePressTheirButtons) {
  Make(false);
  ShowActive();
  emit ccController->OnControlsChanged(AllEnabled());
  auto* lLogin = Child<QPushButton>("btnLogin");
  auto* lCancel = Child<QPushButton>("btnCancel");
  struct TqorRow {
    const char* ctFocus;
    Qt::Key ceKey;
    QPushButton* ccPressed;
  };
  // Last: Escape closes the window (no login running).
  const TqorRow lRows[] = {
      {"edLogin", Qt::Key_Return, lLogin},
      {"edPassword", Qt::Key_Enter, lLogin},
      {"btnCancel", Qt::Key_Return, lLogin},
      {"edPassword", Qt::Key_Escape, lCancel},
  };
  for (const TqorRow& lRow : lRows) {
    // New spies for each row, so each count covers one key press only.
    QSignalSpy lLoginClicks(lLogin, &QPushButton::clicked);
    QSignalSpy lCancelClicks(lCancel, &QPushButton::clicked);
    QWidget* lFocus = Child<QWidget>(lRow.ctFocus);
    lFocus->setFocus();
    QTest::keyClick(lFocus, lRow.ceKey);
    EXPECT_EQ(lLoginClicks.count(), lRow.ccPressed == lLogin ? 1 : 0) << lRow.ctFocus << " " << lRow.ceKey;
    EXPECT_EQ(lCancelClicks.count(), lRow.ccPressed == lCancel ? 1 : 0) << lRow.ctFocus << " " << lRow.ceKey;
  }
  // This is the last row's Escape, which closed the window.
  EXPECT_FALSE(ccWindow->isVisible());
}

// While a session runs everything is disabled: the keys must not reach a
// button behind the controller's back.
TEST_F(StartWindow, KeysDoNothingWhileEverythingIsDisabled) {
  Make(false);
  ShowActive();
  TqorControlStates lSessionOpen;
  // The login button stays at its default (AllEnabled has to set it to enable it), and the edits
  // and the close button are switched off.
  lSessionOpen.cbLoginEdit = lSessionOpen.cbPasswordEdit = lSessionOpen.cbCloseButton = false;
  emit ccController->OnControlsChanged(lSessionOpen);
  QSignalSpy lLoginClicks(Child<QPushButton>("btnLogin"), &QPushButton::clicked);
  QSignalSpy lCancelClicks(Child<QPushButton>("btnCancel"), &QPushButton::clicked);
  // The keys go to the window itself, so no focused child handles them first.
  for (const Qt::Key lKey : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) QTest::keyClick(ccWindow.get(), lKey);
  EXPECT_EQ(lLoginClicks.count() + lCancelClicks.count(), 0);
  EXPECT_TRUE(ccWindow->isVisible());
}

// A real login against a server that never answers: while it runs, only
// "Abbrechen" (and Escape) do anything, and they end the login, not the
// program. The login runs inside the Enter that started it, so the checks
// run from the events it serves meanwhile.
TEST_F(StartWindow, DuringALoginOnlyCancelWorks) {
  Make(true);
  ShowActive();
  auto* lLoginEdit = Child<QLineEdit>("edLogin");
  auto* lPassword = Child<QLineEdit>("edPassword");
  auto* lLogin = Child<QPushButton>("btnLogin");
  auto* lCancel = Child<QPushButton>("btnCancel");
  EXPECT_EQ(lLoginEdit->text(), ctAnna);
  // With a remembered login, focus lands in the password edit; QTRY waits for that.
  QTRY_COMPARE(QApplication::focusWidget(), lPassword);
  QTest::keyClicks(lPassword, QStringLiteral("Geheim!"));
  // The button enables only after the probe has reached the silent server.
  QTRY_VERIFY(lLogin->isEnabled());  // the probe found the server

  bool lChecked = false;
  QObject lContext;
  // lContext is the receiver, so the connection and the zero timer end with the test scope.
  QObject::connect(ccController.get(), &TqorSessionController::OnStateChanged, &lContext, [&](TqorSessionState peState) {
    if (peState != ssLoggingIn) return;
    // The zero timer runs the checks later, from the events the login serves while the outer
    // Return is still being handled, and after the controls have switched to the logging-in state.
    QTimer::singleShot(0, &lContext, [&] {
      EXPECT_FALSE(lLoginEdit->isEnabled());
      EXPECT_FALSE(lPassword->isEnabled());
      EXPECT_FALSE(lLogin->isEnabled());
      EXPECT_TRUE(lCancel->isEnabled());
      EXPECT_EQ(lCancel->text(), QStringLiteral("Abbrechen"));
      QSignalSpy lLoginClicks(lLogin, &QPushButton::clicked);
      QTest::keyClick(ccWindow.get(), Qt::Key_Return);
      // Return must neither click the disabled login button nor change the state.
      EXPECT_EQ(lLoginClicks.count(), 0);
      EXPECT_EQ(ccController->State(), ssLoggingIn);
      lChecked = true;
      // Escape cancels the login. The outer QTRY then waits for ssIdle.
      QTest::keyClick(ccWindow.get(), Qt::Key_Escape);
    });
  });
  QTest::keyClick(lPassword, Qt::Key_Return);
  QTRY_VERIFY(lChecked);
  QTRY_COMPARE(ccController->State(), ssIdle);
  EXPECT_TRUE(ccWindow->isVisible());
  EXPECT_EQ(lCancel->text(), QStringLiteral("Schließen"));
  EXPECT_TRUE(lLoginEdit->isEnabled());
  QTRY_VERIFY(Child<QLabel>("lblProgress")->isVisible());
}

// However the window is closed, the login typed last is there next time.
TEST_F(StartWindow, ClosingStoresTheLogin) {
  struct TqorRow {
    const char* ctHow;
    std::function<void(TtfrmStart&)> chClose;
  };
  const TqorRow lRows[] = {
      {"Escape", [](TtfrmStart& pcWindow) { QTest::keyClick(&pcWindow, Qt::Key_Escape); }},
      {"Schließen", [](TtfrmStart& pcWindow) {
         QTest::mouseClick(pcWindow.findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
       }},
      {"close()", [](TtfrmStart& pcWindow) { pcWindow.close(); }},
      {"reject()", [](TtfrmStart& pcWindow) { pcWindow.reject(); }},
  };
  for (const TqorRow& lRow : lRows) {
    Make(false);
    ShowActive();
    auto* lLoginEdit = Child<QLineEdit>("edLogin");
    // Each row types a different login, keyed on the length of ctHow: "Escape" gives bert-6,
    // "close()" gives bert-7, "reject()" gives bert-8 and "Schließen" gives bert-9. A value stored
    // by an earlier row therefore cannot pass.
    const QString lTyped = QStringLiteral("bert-%1@example.org").arg(QString::fromUtf8(lRow.ctHow).size());
    lLoginEdit->setFocus();
    QTest::keyClicks(lLoginEdit, lTyped);
    lRow.chClose(*ccWindow);
    EXPECT_FALSE(ccWindow->isVisible()) << lRow.ctHow;
    EXPECT_EQ(StoredLogin(), lTyped) << lRow.ctHow;
  }
}

// Leaving the login edit makes the controller look for the login's server.
TEST_F(StartWindow, LeavingTheLoginLooksForItsServer) {
  Make(false);
  ShowActive();
  auto* lLoginEdit = Child<QLineEdit>("edLogin");
  lLoginEdit->setFocus();
  QTest::keyClicks(lLoginEdit, ctAnna);
  // Typing alone asks nothing. The Tab that leaves the edit starts a probe, which asks from its
  // own thread, so the count is waited for with QTRY.
  EXPECT_EQ(ccQueries->load(), 0);
  QTest::keyClick(lLoginEdit, Qt::Key_Tab);
  QTRY_VERIFY(ccQueries->load() > 0);
  QTRY_COMPARE(Child<QLabel>("lblProgress")->text(), QStringLiteral("Server ist bereit"));
  EXPECT_TRUE(Child<QLabel>("lblProgress")->isVisible());
}

TEST_F(StartWindow, MessagesShowCaptionTextAndIcon) {
  Make(false);
  ShowActive();
  struct TqorRow {
    TqorMessageIcon ceIcon;
    QMessageBox::Icon ceShown;
  };
  for (const TqorRow& lRow : {TqorRow{miError, QMessageBox::Critical}, TqorRow{miWarning, QMessageBox::Warning},
                              TqorRow{miInformation, QMessageBox::Information}}) {
    QStringList lSeen;
    QMessageBox::Icon lIcon = QMessageBox::NoIcon;
    const TqorBoxAnswerer lAnswerer([&](QMessageBox& pcBox) {
      lSeen << pcBox.windowTitle() << pcBox.text();
      lIcon = pcBox.icon();
      pcBox.accept();
    });
    emit ccController->OnMessage(QStringLiteral("Anmeldung"), QStringLiteral("Kennwort falsch"), lRow.ceIcon);
    // These checks run right after the emit, so the box must have been shown and answered within
    // it.
    EXPECT_EQ(lSeen, QStringList({"Anmeldung", "Kennwort falsch"}));
    EXPECT_EQ(lIcon, lRow.ceShown);
  }
}

TEST_F(StartWindow, TheUpdateQuestionAnswersTheController) {
  struct TqorRow {
    QMessageBox::StandardButton ceAnswer;
    bool cbInstalls;
  };
  for (const TqorRow& lRow : {TqorRow{QMessageBox::No, false}, TqorRow{QMessageBox::Yes, true}}) {
    Make(false);
    ShowActive();
    QStringList lQuestions;
    const TqorBoxAnswerer lAnswerer([&](QMessageBox& pcBox) {
      if (pcBox.windowTitle() == QStringLiteral("Programmupdate") && pcBox.button(QMessageBox::Yes)) {
        lQuestions << pcBox.text();
        pcBox.button(lRow.ceAnswer)->click();
      } else {
        pcBox.accept();  // the outcome of the stand-in's (empty) update
      }
    });
    QSignalSpy lRunning(ccController.get(), &TqorSessionController::OnUpdateRunning);
    emit ccController->OnUpdateOffered(QStringLiteral("9.9.9.9"));
    EXPECT_EQ(lQuestions, QStringList(QStringLiteral(
                              "Es ist eine neue Programmversion verfügbar. Möchten Sie diese nun installieren ?")));
    // Yes must make the first OnUpdateRunning emission true; No must not.
    EXPECT_EQ(!lRunning.isEmpty() && lRunning.first().at(0).toBool(), lRow.cbInstalls);
  }
}

// The update cannot be cancelled: no button, Escape and close do nothing,
// and the busy cursor holds until the controller says it has ended.
TEST_F(StartWindow, TheUpdateDialogHoldsUntilTheUpdateEnds) {
  Make(false);
  ShowActive();
  emit ccController->OnUpdateRunning(true);
  // QPointer becomes null if the dialog is deleted, so the final check accepts a deleted dialog as
  // well as a hidden one.
  QPointer<TqorUpdateDialog> lDialog = ccWindow->findChild<TqorUpdateDialog*>();
  ASSERT_NE(lDialog, nullptr);
  EXPECT_TRUE(lDialog->isVisible());
  EXPECT_TRUE(lDialog->isModal());
  EXPECT_EQ(lDialog->windowTitle(), QStringLiteral("Programmupdate"));
  EXPECT_EQ(lDialog->findChild<QLabel*>()->text(), QStringLiteral("Die Programmaktualisierung wird nun durchgeführt."));
  EXPECT_TRUE(TextFits(*lDialog->findChild<QLabel*>()));
  EXPECT_TRUE(lDialog->findChildren<QPushButton*>().isEmpty());
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);

  emit ccController->OnUpdateProgress(40);
  EXPECT_EQ(lDialog->findChild<QProgressBar*>()->value(), 40);
  // Neither Escape nor close() may hide the dialog while the update runs.
  QTest::keyClick(lDialog, Qt::Key_Escape);
  lDialog->close();
  EXPECT_TRUE(lDialog->isVisible());

  emit ccController->OnUpdateRunning(false);
  EXPECT_TRUE(!lDialog || !lDialog->isVisible());
  // No override cursor is left once the update has ended.
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}
