#pragma once
// The modal dialog shown while the self-update downloads and installs the new
// build: a fixed text and a 0..100 bar. The user cannot cancel it (no button,
// Escape and the window's close do nothing); the window closes it with
// Finish when the update has ended.

#include <QDialog>

class QLabel;
class QProgressBar;

class TqorUpdateDialog : public QDialog {
  Q_OBJECT

 public:
  explicit TqorUpdateDialog(QWidget* pcParent);

  void SetPercent(int plPercent);
  void Finish();

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* pcEvent) override;

 private:
  void BuildWidgets();
  void PlaceWidgets();

  QLabel* ccTextLabel = nullptr;
  QProgressBar* ccBar = nullptr;
  bool cbFinished = false;
};
