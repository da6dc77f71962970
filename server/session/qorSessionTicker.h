#pragma once
// A thread that calls a function at a fixed interval until it is stopped;
// stopping does not wait for the interval to run out, only for a call in
// progress.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class TqorTicker {
 public:
  TqorTicker(std::chrono::milliseconds pcInterval, std::function<void()> pcTick)
      : cdtInterval(pcInterval), chTick(std::move(pcTick)), ccThread([this] { Run(); }) {}
  ~TqorTicker() { Stop(); }
  TqorTicker(const TqorTicker&) = delete;
  TqorTicker& operator=(const TqorTicker&) = delete;

  void Stop() {
    {
      std::lock_guard lLock(ccLock);
      cbStop = true;
    }
    ccWake.notify_all();
    if (ccThread.joinable() && ccThread.get_id() != std::this_thread::get_id()) ccThread.join();
  }

 private:
  void Run() {
    std::unique_lock lLock(ccLock);
    while (!ccWake.wait_for(lLock, cdtInterval, [&] { return cbStop; })) {
      lLock.unlock();
      chTick();
      lLock.lock();
    }
  }

  const std::chrono::milliseconds cdtInterval;
  const std::function<void()> chTick;
  std::mutex ccLock;
  std::condition_variable ccWake;
  bool cbStop = false;
  std::thread ccThread;  // last: starts when everything above exists
};
