#pragma once
// Blocking work (a web-service call, a name lookup) started from the GUI
// thread without freezing it: the work runs on a thread of its own while the
// caller serves its events in a local event loop, and the call returns the
// work's result (or throws its error) as if it had run in place.
//
// Threads: RunServingEvents is called on a thread with a Qt event loop (the
// GUI thread); pcWork runs on a new thread and must not touch the caller's
// objects. Events served meanwhile may re-enter the caller: it re-checks its
// state after the call.

#include <QEventLoop>
#include <QMetaObject>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

template <class TWork>
auto RunServingEvents(TWork pcWork) -> decltype(pcWork()) {
  using TResult = decltype(pcWork());
  struct TqorShared {
    std::mutex ccLock;
    bool cbDone = false;
    std::optional<std::conditional_t<std::is_void_v<TResult>, bool, TResult>> ccValue;
    std::exception_ptr ccError;
  };
  auto lShared = std::make_shared<TqorShared>();
  QEventLoop lLoop;  // outlives the thread: joined below
  QEventLoop* lLoopRef = &lLoop;
  std::thread lThread([lShared, lLoopRef, lWork = std::move(pcWork)]() mutable {
    std::exception_ptr lError;
    try {
      if constexpr (std::is_void_v<TResult>) {
        lWork();
        std::lock_guard lLock(lShared->ccLock);
        lShared->ccValue = true;
      } else {
        TResult lValue = lWork();
        std::lock_guard lLock(lShared->ccLock);
        lShared->ccValue = std::move(lValue);
      }
    } catch (...) {
      lError = std::current_exception();
    }
    {
      std::lock_guard lLock(lShared->ccLock);
      lShared->ccError = lError;
      lShared->cbDone = true;
      // Queued: the loop lives on the caller's thread. Posted before exec
      // runs, it ends exec at its first pass; posted to a loop that never
      // ran, Qt drops it with the loop.
      QMetaObject::invokeMethod(lLoopRef, &QEventLoop::quit, Qt::QueuedConnection);
    }
  });
  {
    std::unique_lock lLock(lShared->ccLock);
    if (!lShared->cbDone) {
      lLock.unlock();
      lLoop.exec();
    }
  }
  lThread.join();
  if (lShared->ccError) std::rethrow_exception(lShared->ccError);
  if constexpr (!std::is_void_v<TResult>) return std::move(*lShared->ccValue);
}
