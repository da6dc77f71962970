#pragma once
// Answers every message box as soon as it is shown: their exec() blocks the
// slot that opened them, so a test cannot answer them after the call.

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <functional>

class TqorBoxAnswerer {
 public:
  explicit TqorBoxAnswerer(std::function<void(QMessageBox&)> pcAnswer) : chAnswer(std::move(pcAnswer)) {
    ccTimer.setInterval(10);
    QObject::connect(&ccTimer, &QTimer::timeout, &ccTimer, [this] {
      auto* lBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (lBox && lBox->isVisible()) chAnswer(*lBox);
    });
    ccTimer.start();
  }

 private:
  std::function<void(QMessageBox&)> chAnswer;
  QTimer ccTimer;
};
