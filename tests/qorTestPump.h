#pragma once
// Serves the main (GUI) thread's events until pcDone holds or the time is up:
// the way the tests wait for work that other threads hand to the GUI thread.

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

inline bool PumpUntil(const std::function<bool()>& pcDone,
                      std::chrono::milliseconds plLimit = std::chrono::seconds(5)) {
  const auto lEnd = std::chrono::steady_clock::now() + plLimit;
  while (!pcDone()) {
    if (std::chrono::steady_clock::now() > lEnd) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
