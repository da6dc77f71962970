#pragma once
// Serves the main (GUI) thread's events until pcDone holds or the time is up:
// the way the tests and the benchmarks wait for work that other threads hand
// to the GUI thread.

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <future>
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

// Runs pcCall on a thread of its own (a server waiting for the client's
// answers) while this thread goes on serving the client's events; its result.
// Waits up to plLimit for it, and for good after that.
template <typename TCall>
auto OffGui(TCall pcCall, std::chrono::milliseconds plLimit = std::chrono::seconds(30)) {
  auto lFuture = std::async(std::launch::async, std::move(pcCall));
  PumpUntil([&] { return lFuture.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, plLimit);
  return lFuture.get();
}
