#include "qorUpdateDialog.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>

#include <algorithm>

namespace {
constexpr QSize ccWindowSize{360, 84};  // logical pixels; Qt 6 scales them
constexpr QRect ccTextRect{16, 14, 328, 18};
constexpr QRect ccBarRect{16, 44, 328, 22};
}  // namespace

TqorUpdateDialog::TqorUpdateDialog(QWidget* pcParent)
    : QDialog(pcParent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  BuildWidgets();
  PlaceWidgets();
}

void TqorUpdateDialog::BuildWidgets() {
  setWindowTitle(tr("Programmupdate"));
  setModal(true);
  // A window does not inherit its parent's font; the boxes were measured
  // against the login window's.
  if (parentWidget()) setFont(parentWidget()->font());
  ccTextLabel = new QLabel(tr("Die Programmaktualisierung wird nun durchgeführt."), this);
  ccTextLabel->setObjectName(QStringLiteral("lblUpdate"));
  ccBar = new QProgressBar(this);
  ccBar->setObjectName(QStringLiteral("pbUpdate"));
  ccBar->setRange(0, 100);
  ccBar->setValue(0);
}

void TqorUpdateDialog::PlaceWidgets() {
  setFixedSize(ccWindowSize);
  ccTextLabel->setGeometry(ccTextRect);
  ccBar->setGeometry(ccBarRect);
}

void TqorUpdateDialog::SetPercent(int plPercent) {
  ccBar->setValue(std::clamp(plPercent, 0, 100));
}

void TqorUpdateDialog::Finish() {
  cbFinished = true;
  close();
}

// Escape lands here: an update half done cannot be cancelled.
void TqorUpdateDialog::reject() {
  if (cbFinished) QDialog::reject();
}

void TqorUpdateDialog::closeEvent(QCloseEvent* pcEvent) {
  if (!cbFinished) {
    pcEvent->ignore();
    return;
  }
  QDialog::closeEvent(pcEvent);
}
