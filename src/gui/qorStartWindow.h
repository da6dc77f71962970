#pragma once
// The login window: a frameless, fixed-size dialog with the login and the
// password, "Anmelden" and "Schließen". It forwards what the user does to the
// session controller and shows what the controller's signals say; it never
// calls the network itself and holds no state of the login of its own.
//
// Threads: GUI thread only, like the controller it shows.

#include "qorDocumentHandlers.h"
#include "qorFileDialogs.h"
#include "qorRemoteSessionHost.h"
#include "qorSessionController.h"

#include <QDialog>
#include <QPoint>
#include <QPointer>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class TqorUpdateDialog;

class TtfrmStart : public QDialog {
  Q_OBJECT

 public:
  // pcController outlives this window.
  explicit TtfrmStart(TqorSessionController& pcController, QWidget* pcParent = nullptr);
  ~TtfrmStart() override;

  // The remote desktop of a session (its control's settings, for tests).
  TqorRemoteSessionHost& RemoteSession() { return *ccSession; }
  // The server's documents and the scanner folders (their settings, for tests).
  TqorDocumentHandlers& Documents() { return *ccDocuments; }

  // Every way of closing ends here (Escape via "Schließen", the window
  // manager's close, close()): the login is stored first.
  void done(int plResult) override;

 protected:
  void showEvent(QShowEvent* pcEvent) override;
  void paintEvent(QPaintEvent* pcEvent) override;
  void keyPressEvent(QKeyEvent* pcEvent) override;
  void mousePressEvent(QMouseEvent* pcEvent) override;
  void mouseMoveEvent(QMouseEvent* pcEvent) override;
  void mouseReleaseEvent(QMouseEvent* pcEvent) override;
  bool eventFilter(QObject* pcWatched, QEvent* pcEvent) override;

 private:
  void BuildWidgets();
  void PlaceWidgets();
  void WireWidgets();
  void WireController();
  void WireDocuments();
  void CentreOnScreen();

  // The controller's signals.
  void ControllerControlsChanged(const TqorControlStates& pcControls);
  void ControllerProgressChanged(const QString& ptText, bool pbVisible);
  void ControllerVersionChanged(const QString& ptText);  // "Version 1.2.3.4"
  void ControllerMessage(const QString& ptCaption, const QString& ptText, TqorMessageIcon peIcon);
  void ControllerShowWindow();
  void ControllerUpdateOffered(const QString& ptVersion);
  void ControllerUpdateRunning(bool pbRunning);
  void ControllerUpdateProgress(int plPercent);
  void ControllerLog(const QString& ptLine);

  TqorSessionController& ccController;  // not owned

  QLabel* ccVersionLabel = nullptr;
  QLabel* ccVendorLabel = nullptr;
  QLabel* ccYearLabel = nullptr;
  QWidget* ccLogo = nullptr;
  QLabel* ccLoginLabel = nullptr;
  QLineEdit* ccLoginEdit = nullptr;
  QLabel* ccPasswordLabel = nullptr;
  QLineEdit* ccPasswordEdit = nullptr;
  QLabel* ccProgressLabel = nullptr;
  QPushButton* ccLoginButton = nullptr;
  QPushButton* ccCancelButton = nullptr;
  QPointer<TqorUpdateDialog> ccUpdateDialog;
  // The remote desktop of a session; created with the window, freed with it
  // (which ends a client still running).
  std::unique_ptr<TqorRemoteSessionHost> ccSession;
  // The server's documents and the scanner folders; the file dialogs they
  // ask for.
  std::unique_ptr<TqorFileDialogs> ccFileDialogs;
  std::unique_ptr<TqorDocumentHandlers> ccDocuments;

  TqorControlStates ccControls;
  bool cbCentred = false;
  bool cbClosing = false;
  bool cbBusyCursor = false;
  bool cbDragging = false;
  QPoint ccDragOffset;
};
