/*
 * Builds the frameless login dialog by hand in fixed pixel boxes with no layout, wires its widgets
 * to the session controller, and connects the controller's signals to slots that only update
 * widgets or show message boxes and the update dialog. The constructor's order matters: widgets
 * are built before they are placed and wired, the remote-session host and the document handlers
 * are made after the controller's signals are connected, and the controller's current state is
 * applied last. Every close passes through done(), which cancels a running login and stores the
 * login. The window is moved by the window system where it can, and otherwise by a drag handled
 * here.
 */
#include "qorStartWindow.h"

#include "qorAppData.h"
#include "qorGuiResources.h"
#include "qorUpdateDialog.h"

#include <QDebug>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QDir>
#include <QWindow>

#include <algorithm>

#ifndef DELVANO_BUILD_YEAR
#error "DELVANO_BUILD_YEAR comes from CMakeLists.txt"
#endif

namespace {
// Every box below is in these same logical pixels, measured from the window's top-left corner.
constexpr QSize ccWindowSize{355, 277};  // logical pixels; Qt 6 scales them
constexpr QRect ccVersionRect{16, 26, 63, 12};
constexpr QRect ccVendorRect{16, 44, 73, 12};
constexpr QRect ccYearRect{16, 62, 36, 12};
constexpr QRect ccLogoRect{224, 8, 100, 121};
constexpr QRect ccLoginLabelRect{16, 147, 76, 15};
constexpr QRect ccLoginEditRect{112, 144, 209, 23};
constexpr QRect ccPasswordLabelRect{16, 176, 51, 15};
constexpr QRect ccPasswordEditRect{112, 173, 209, 23};
constexpr QRect ccProgressRect{112, 202, 76, 15};  // centred text
constexpr QRect ccLoginButtonRect{112, 240, 97, 25};
constexpr QRect ccCancelButtonRect{224, 240, 97, 25};
// Where a label may grow to: the window less the labels' left margin.
constexpr QRect ccTextArea{16, 0, ccWindowSize.width() - 2 * 16, ccWindowSize.height()};

// The fill that paintEvent draws over the whole window.
constexpr QColor ccBackground{11, 60, 105};
// The text colour of every label made by the label factory in BuildWidgets.
constexpr QColor ccLightBlue{182, 210, 236};

// The boxes were measured for Segoe UI, which Linux lacks; its usual
// stand-in there (DejaVu Sans) is some 15 % wider and clips. Liberation Sans
// has Arial's metrics, close to Segoe UI's.
void InstallFontSubstitutes() {
  // Runs each time a window is built; the check leaves a family's substitutes alone once
  // Liberation Sans is among them.
  const QString lLiberation = QStringLiteral("Liberation Sans");
  for (const QString& lFamily : {QStringLiteral("Segoe UI"), QStringLiteral("Arial")}) {
    if (!QFont::substitutes(lFamily).contains(lLiberation)) QFont::insertSubstitution(lFamily, lLiberation);
  }
}

// A size in logical pixels, like the boxes, rather than in points, which would vary with the
// screen's DPI setting.
QFont PixelFont(const QString& ptFamily, int plPixels) {
  QFont lFont(ptFamily);
  lFont.setPixelSize(plPixels);
  return lFont;
}

// A label keeps the left and top of its box but grows to its text, as the
// boxes were drawn for another font; a centred label keeps its centre. Text
// wider than the window's margins wraps, growing downwards.
void FitLabel(QLabel* pcLabel, const QRect& pcBox) {
  // Measures the text on a single line first; wrapping is turned on only when even the widest
  // allowed box is too narrow.
  pcLabel->setWordWrap(false);
  QSize lHint = pcLabel->sizeHint();
  QRect lRect = pcBox;
  if (lHint.width() > lRect.width()) {
    lRect.setWidth(std::min(lHint.width(), ccTextArea.width()));
    // Example: the progress box is 76 wide at x 112; a hint of 120 widens it by 44, so it moves
    // left by 22 to x 90 and keeps its centre.
    if (pcLabel->alignment() & Qt::AlignHCenter) lRect.moveLeft(pcBox.left() - (lRect.width() - pcBox.width()) / 2);
    // Clamped into the text area, right edge first and then left, so a box as wide as the area
    // ends up on the area's left margin.
    if (lRect.right() > ccTextArea.right()) lRect.moveRight(ccTextArea.right());
    if (lRect.left() < ccTextArea.left()) lRect.moveLeft(ccTextArea.left());
    // This can hold only when the width was capped at the text area's 323 pixels; the height then
    // comes from the text wrapped at that width.
    if (lHint.width() > lRect.width()) {
      pcLabel->setWordWrap(true);
      lHint.setHeight(pcLabel->heightForWidth(lRect.width()));
    }
  }
  // The height only grows: a box taller than its text keeps its height.
  if (lHint.height() > lRect.height()) lRect.setHeight(lHint.height());
  pcLabel->setGeometry(lRect);
}

// The logo, drawn at the screen's pixel ratio on every paint, so that it
// stays sharp when the window moves to a screen with another scale.
class TqorLogoView : public QWidget {
 public:
  explicit TqorLogoView(QWidget* pcParent) : QWidget(pcParent), ccIcon(LogoIcon()) {
    setAttribute(Qt::WA_TransparentForMouseEvents);  // dragging it moves the window
  }

 protected:
  // The icon is asked for a pixmap at the widget's logical size and current pixel ratio, and
  // chooses between the two files added by LogoIcon.
  void paintEvent(QPaintEvent*) override {
    QPainter lPainter(this);
    lPainter.drawPixmap(rect(), ccIcon.pixmap(size(), devicePixelRatioF()));
  }

 private:
  QIcon ccIcon;
};

// Maps the controller's icon kind onto QMessageBox's; a value outside the three cases gets no
// icon.
QMessageBox::Icon BoxIcon(TqorMessageIcon peIcon) {
  switch (peIcon) {
    case miError: return QMessageBox::Critical;
    case miWarning: return QMessageBox::Warning;
    case miInformation: return QMessageBox::Information;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

TtfrmStart::TtfrmStart(TqorSessionController& pcController, QWidget* pcParent)
    : QDialog(pcParent, Qt::Window | Qt::FramelessWindowHint), ccController(pcController) {
  InstallFontSubstitutes();
  BuildWidgets();
  PlaceWidgets();
  WireWidgets();
  WireController();
  // Created only after the controller's signals are wired, and given this window, which the host
  // shows for a full desktop and whose screen sets the desktop size.
  ccSession = std::make_unique<TqorRemoteSessionHost>(ccController, *this);
  WireDocuments();
  // WireWidgets has already connected textChanged, so setting the text here also passes it on to
  // SetLoginText.
  ccLoginEdit->setText(ccController.FormCreate());
  // The controller may already be in a state whose signals fired before these connections existed,
  // so its current state is read once here.
  ControllerControlsChanged(ccController.Controls());
  if (ccController.ProgressVisible()) ControllerProgressChanged(ccController.ProgressText(), true);
}

// Pairs with the setOverrideCursor in ControllerUpdateRunning, so a window destroyed during an
// update leaves no wait cursor behind.
TtfrmStart::~TtfrmStart() {
  if (cbBusyCursor) QGuiApplication::restoreOverrideCursor();
}

void TtfrmStart::BuildWidgets() {
  setObjectName(QStringLiteral("frmStart"));
  setWindowTitle(tr("DelvanoRemote"));
  setFont(PixelFont(QStringLiteral("Segoe UI"), 12));  // the boxes were measured against it

  // Light blue on the window's own blue: on a white ground of their own the
  // small labels were all but unreadable.
  QPalette lLightText = palette();
  lLightText.setColor(QPalette::WindowText, ccLightBlue);
  // Every label gets the light-blue palette and, as a child of this window, is freed with it.
  const auto lMakeLabel = [&](const QString& ptName, const QString& ptText) {
    auto* lLabel = new QLabel(ptText, this);
    lLabel->setObjectName(ptName);
    lLabel->setPalette(lLightText);
    return lLabel;
  };
  const QFont lSmall = PixelFont(QStringLiteral("Arial"), 9);
  // Shown until the controller sends a version through OnVersionChanged.
  ccVersionLabel = lMakeLabel(QStringLiteral("lblVersion"), tr("Version %1").arg(QStringLiteral("1.0.0.0")));
  ccVendorLabel = lMakeLabel(QStringLiteral("Label1"), QStringLiteral("Qor Software"));
  // The macro has to expand to a string literal for QStringLiteral; the #error above stops the
  // build when it is undefined.
  ccYearLabel = lMakeLabel(QStringLiteral("Label3"), QStringLiteral(DELVANO_BUILD_YEAR));
  for (QLabel* lLabel : {ccVersionLabel, ccVendorLabel, ccYearLabel}) lLabel->setFont(lSmall);

  ccLogo = new TqorLogoView(this);
  ccLogo->setObjectName(QStringLiteral("Image1"));

  ccLoginLabel = lMakeLabel(QStringLiteral("lblLogin"), tr("Benutzername"));
  ccLoginEdit = new QLineEdit(this);
  ccLoginEdit->setObjectName(QStringLiteral("edLogin"));
  ccLoginLabel->setBuddy(ccLoginEdit);

  ccPasswordLabel = lMakeLabel(QStringLiteral("lblPassword"), tr("Kennwort"));
  ccPasswordEdit = new QLineEdit(this);
  ccPasswordEdit->setObjectName(QStringLiteral("edPassword"));
  ccPasswordEdit->setEchoMode(QLineEdit::Password);
  ccPasswordLabel->setBuddy(ccPasswordEdit);

  ccProgressLabel = lMakeLabel(QStringLiteral("lblProgress"), tr("Suche Server..."));
  // Hidden until the controller reports progress; its centred alignment makes FitLabel grow it
  // around its centre.
  ccProgressLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  ccProgressLabel->hide();

  ccLoginButton = new QPushButton(tr("Anmelden"), this);
  ccLoginButton->setObjectName(QStringLiteral("btnLogin"));
  ccCancelButton = new QPushButton(tr("Schließen"), this);
  ccCancelButton->setObjectName(QStringLiteral("btnCancel"));
  // Enter always means "Anmelden", even with the focus on "Schließen": a
  // focused button that took Enter over would cancel a running login.
  ccLoginButton->setAutoDefault(false);
  ccCancelButton->setAutoDefault(false);
  ccLoginButton->setDefault(true);
}

void TtfrmStart::PlaceWidgets() {
  // The size is fixed because the boxes are absolute and nothing reflows when the window is
  // resized.
  setFixedSize(ccWindowSize);
  FitLabel(ccVersionLabel, ccVersionRect);
  FitLabel(ccVendorLabel, ccVendorRect);
  FitLabel(ccYearLabel, ccYearRect);
  ccLogo->setGeometry(ccLogoRect);
  FitLabel(ccLoginLabel, ccLoginLabelRect);
  ccLoginEdit->setGeometry(ccLoginEditRect);
  FitLabel(ccPasswordLabel, ccPasswordLabelRect);
  ccPasswordEdit->setGeometry(ccPasswordEditRect);
  // Fitted to its first text here, and again each time the controller changes that text.
  FitLabel(ccProgressLabel, ccProgressRect);
  ccLoginButton->setGeometry(ccLoginButtonRect);
  ccCancelButton->setGeometry(ccCancelButtonRect);
  setTabOrder(ccLoginEdit, ccPasswordEdit);  // no layout: state the order
  setTabOrder(ccPasswordEdit, ccLoginButton);
  setTabOrder(ccLoginButton, ccCancelButton);
}

void TtfrmStart::WireWidgets() {
  // Each keystroke in either edit goes straight to the controller; the window keeps no copy of
  // what was typed.
  connect(ccLoginEdit, &QLineEdit::textChanged, &ccController, &TqorSessionController::SetLoginText);
  connect(ccPasswordEdit, &QLineEdit::textChanged, &ccController, &TqorSessionController::PasswordChange);
  connect(ccLoginButton, &QPushButton::clicked, &ccController, &TqorSessionController::LoginClick);
  connect(ccCancelButton, &QPushButton::clicked, &ccController, &TqorSessionController::CancelClick);
  // eventFilter watches this edit for FocusOut and calls LoginExit from there.
  ccLoginEdit->installEventFilter(this);
}

void TtfrmStart::WireController() {
  TqorSessionController* lController = &ccController;
  connect(lController, &TqorSessionController::OnControlsChanged, this, &TtfrmStart::ControllerControlsChanged);
  connect(lController, &TqorSessionController::OnProgressChanged, this, &TtfrmStart::ControllerProgressChanged);
  connect(lController, &TqorSessionController::OnVersionChanged, this, &TtfrmStart::ControllerVersionChanged);
  // The login edit's FocusOut that follows carries this reason, which eventFilter does not
  // exclude, so LoginExit still runs while the edit is enabled.
  connect(lController, &TqorSessionController::OnPasswordFocusRequested, this,
          [this] { ccPasswordEdit->setFocus(Qt::OtherFocusReason); });
  connect(lController, &TqorSessionController::OnMessage, this, &TtfrmStart::ControllerMessage);
  connect(lController, &TqorSessionController::OnShowWindowRequested, this, &TtfrmStart::ControllerShowWindow);
  connect(lController, &TqorSessionController::OnHideWindowRequested, this, &QWidget::hide);
  // hide() only hides the window, while close() goes through done(), which stores the login.
  connect(lController, &TqorSessionController::OnCloseRequested, this, &QWidget::close);
  connect(lController, &TqorSessionController::OnUpdateOffered, this, &TtfrmStart::ControllerUpdateOffered);
  connect(lController, &TqorSessionController::OnUpdateRunning, this, &TtfrmStart::ControllerUpdateRunning);
  connect(lController, &TqorSessionController::OnUpdateProgress, this, &TtfrmStart::ControllerUpdateProgress);
  // quit() ends the event loop without closing this window, so done() does not run on this path.
  connect(lController, &TqorSessionController::OnQuitRequested, this, [] { QCoreApplication::quit(); });
  connect(lController, &TqorSessionController::OnLog, this, &TtfrmStart::ControllerLog);
}

void TtfrmStart::WireDocuments() {
  // Parented to this window, so the file dialogs open over it.
  ccFileDialogs = std::make_unique<TqorFileDialogs>(*this);
  QString lWorkFolder;
  // Without a work folder the failure is logged and the handlers get an empty path, so the window
  // is still built.
  try {
    lWorkFolder = AppData().TempFolder(QString());
  } catch (const std::exception& e) {
    ControllerLog(QStringLiteral("Kein privater Arbeitsordner: ") + QString::fromUtf8(e.what()));
  }
  ccDocuments = std::make_unique<TqorDocumentHandlers>(
      ccController.Starter(), DesktopShell([this](const QString& l) { ControllerLog(l); }), DefaultDocumentFolder(), lWorkFolder,
      AppData().DesktopFolder());
  // The handlers ask this window's dialogs for files, which remember the last open and save paths
  // across requests.
  ccDocuments->SetFileDialog([this](TqorFileRequestType t, const QString& f, const QString& d) {
    return ccFileDialogs->Ask(t, f, d);
  });
  connect(ccDocuments.get(), &TqorDocumentHandlers::OnLog, this, &TtfrmStart::ControllerLog);
  // Each OnScannerUploadDue from the controller runs one upload cycle.
  connect(&ccController, &TqorSessionController::OnScannerUploadDue, ccDocuments.get(),
          &TqorDocumentHandlers::UploadCycle);
}

void TtfrmStart::CentreOnScreen() {
  // Falls back to the primary screen while the window has none yet; with no screen at all the
  // window stays where it is.
  const QScreen* lScreen = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!lScreen) return;
  // The frame geometry is centred within the available geometry, which is the screen less its
  // panels.
  QRect lFrame = frameGeometry();
  lFrame.moveCenter(lScreen->availableGeometry().center());
  move(lFrame.topLeft());
}

void TtfrmStart::done(int plResult) {
  // The flag stops a done() reached again while these calls run from cancelling and saving a
  // second time; that call goes straight to QDialog::done.
  if (!cbClosing) {
    cbClosing = true;
    // Closing while a login runs ends that login first.
    if (ccControls.cbCancelsLogin) ccController.CancelClick();
    ccController.SaveLastLogin();
    cbClosing = false;
  }
  QDialog::done(plResult);
}

void TtfrmStart::showEvent(QShowEvent* pcEvent) {
  QDialog::showEvent(pcEvent);
  if (pcEvent->spontaneous()) return;  // de-iconified by the window manager
  // Centred only at the first programmatic show; later shows keep wherever the user moved the
  // window.
  if (!cbCentred) {
    cbCentred = true;
    CentreOnScreen();
  }
  // FormShow runs on every show that is not spontaneous, including each show after the controller
  // hid the window.
  ccController.FormShow();
}

void TtfrmStart::paintEvent(QPaintEvent*) {
  QPainter lPainter(this);
  // The background is painted in full, and the child widgets are drawn over it.
  lPainter.fillRect(rect(), ccBackground);
}

void TtfrmStart::keyPressEvent(QKeyEvent* pcEvent) {
  // QDialog would reject() on Escape even with "Schließen" disabled; here
  // Escape is that button, and does nothing while it is disabled.
  if (pcEvent->key() == Qt::Key_Escape && pcEvent->modifiers() == Qt::NoModifier) {
    if (ccCancelButton->isEnabled()) ccCancelButton->click();
    pcEvent->accept();
    return;
  }
  QDialog::keyPressEvent(pcEvent);  // Enter: the default button, if enabled
}

// Frameless: the background is the handle to move the window by.
void TtfrmStart::mousePressEvent(QMouseEvent* pcEvent) {
  if (pcEvent->button() != Qt::LeftButton) {
    // Other buttons keep QDialog's handling.
    QDialog::mousePressEvent(pcEvent);
    return;
  }
  pcEvent->accept();
  // Once the window system has taken over the move, it owns the drag and no drag state is kept
  // here.
  if (windowHandle() && windowHandle()->startSystemMove()) return;
  // No window manager that moves windows for us (e.g. a bare X server).
  cbDragging = true;
  // Example: a press at global (500,300) on a frame at (400,250) gives an offset of (100,50), and
  // each later move puts the frame's corner at the cursor less (100,50).
  ccDragOffset = pcEvent->globalPosition().toPoint() - frameGeometry().topLeft();
}

void TtfrmStart::mouseMoveEvent(QMouseEvent* pcEvent) {
  // The window moves only during a manual drag with the left button held; any other move goes to
  // the dialog.
  if (!cbDragging || !(pcEvent->buttons() & Qt::LeftButton)) {
    QDialog::mouseMoveEvent(pcEvent);
    return;
  }
  move(pcEvent->globalPosition().toPoint() - ccDragOffset);
  pcEvent->accept();
}

void TtfrmStart::mouseReleaseEvent(QMouseEvent* pcEvent) {
  // Any release ends a manual drag.
  cbDragging = false;
  QDialog::mouseReleaseEvent(pcEvent);
}

bool TtfrmStart::eventFilter(QObject* pcWatched, QEvent* pcEvent) {
  if (pcWatched == ccLoginEdit && pcEvent->type() == QEvent::FocusOut) {
    // Another window taking the focus is no leaving of the edit, and a
    // disabled edit lost its focus to a login that already runs.
    const Qt::FocusReason lReason = static_cast<QFocusEvent*>(pcEvent)->reason();
    if (lReason != Qt::ActiveWindowFocusReason && lReason != Qt::PopupFocusReason && ccLoginEdit->isEnabled()) {
      ccController.LoginExit();
    }
  }
  // The event is never consumed, so the edit still receives its FocusOut.
  return QDialog::eventFilter(pcWatched, pcEvent);
}

void TtfrmStart::ControllerControlsChanged(const TqorControlStates& pcControls) {
  // Stored for done(), which reads cbCancelsLogin to decide whether to cancel first.
  ccControls = pcControls;
  ccLoginEdit->setEnabled(pcControls.cbLoginEdit);
  ccPasswordEdit->setEnabled(pcControls.cbPasswordEdit);
  ccLoginButton->setEnabled(pcControls.cbLoginButton);
  // One button plays both roles: it is enabled when it can close or when it would cancel a login,
  // and it is labelled for cancelling in the latter case.
  ccCancelButton->setEnabled(pcControls.cbCloseButton || pcControls.cbCancelsLogin);
  ccCancelButton->setText(pcControls.cbCancelsLogin ? tr("Abbrechen") : tr("Schließen"));
}

void TtfrmStart::ControllerProgressChanged(const QString& ptText, bool pbVisible) {
  ccProgressLabel->setText(ptText);
  // Refitted from the original box each time, so a shorter text shrinks the label back.
  FitLabel(ccProgressLabel, ccProgressRect);
  ccProgressLabel->setVisible(pbVisible);
}

void TtfrmStart::ControllerVersionChanged(const QString& ptText) {
  ccVersionLabel->setText(ptText);
  FitLabel(ccVersionLabel, ccVersionRect);
}

void TtfrmStart::ControllerMessage(const QString& ptCaption, const QString& ptText, TqorMessageIcon peIcon) {
  // exec() blocks here until the box is dismissed.
  QMessageBox lBox(BoxIcon(peIcon), ptCaption, ptText, QMessageBox::Ok, this);
  lBox.exec();
}

// raise and activateWindow bring forward a window that was hidden or lay behind others.
void TtfrmStart::ControllerShowWindow() {
  show();
  raise();
  activateWindow();
}

void TtfrmStart::ControllerUpdateOffered(const QString&) {
  // The offered version is not shown, and Yes is the default answer.
  const QMessageBox::StandardButton lAnswer = QMessageBox::question(
      this, tr("Programmupdate"), tr("Es ist eine neue Programmversion verfügbar. Möchten Sie diese nun installieren ?"),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
  if (lAnswer == QMessageBox::Yes) {
    ccController.AcceptUpdate();
  } else {
    ccController.DeclineUpdate();
  }
}

void TtfrmStart::ControllerUpdateRunning(bool pbRunning) {
  if (pbRunning) {
    // One dialog is reused while updates keep running, reset to 0 % each time; the QPointer is
    // null once deleteLater has run, so a later update creates a new dialog.
    if (!ccUpdateDialog) ccUpdateDialog = new TqorUpdateDialog(this);
    ccUpdateDialog->SetPercent(0);
    ccUpdateDialog->show();
    // The flag keeps exactly one override cursor pushed, however often running is reported.
    if (!cbBusyCursor) {
      cbBusyCursor = true;
      QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    }
    return;
  }
  if (ccUpdateDialog) {
    ccUpdateDialog->Finish();
    // Deleted on a later pass of the event loop, so ccUpdateDialog still points to it until then.
    ccUpdateDialog->deleteLater();
  }
  if (cbBusyCursor) {
    cbBusyCursor = false;
    QGuiApplication::restoreOverrideCursor();
  }
}

void TtfrmStart::ControllerUpdateProgress(int plPercent) {
  // Progress that arrives before the dialog exists, or after it is gone, is dropped.
  if (ccUpdateDialog) ccUpdateDialog->SetPercent(plPercent);
}

void TtfrmStart::ControllerLog(const QString& ptLine) {
  // Log lines go to Qt's info message handler, without quotes around the text.
  qInfo().noquote() << ptLine;
}
