#include "qorSessionHostChannel.h"

#include "qorProtocolCommand.h"
#include "qorSessionChannels.h"

#include <chrono>

using namespace std::chrono_literals;

// A thread inside Request: while one exists, Close keeps the endpoint alive.
struct TqorHostChannel::TqorLease {
  TqorHostChannel& ccChannel;
  ~TqorLease() {
    std::lock_guard lLock(ccChannel.ccLock);
    --ccChannel.clUsers;
    ccChannel.ccChanged.notify_all();
  }
};

TqorHostChannel::TqorHostChannel(TqorProtocolServerEndpoint& pcEndpoint)
    : ccEndpoint(pcEndpoint), ccIoThread(std::this_thread::get_id()), ccWriter([this] { WriterLoop(); }) {}

TqorHostChannel::~TqorHostChannel() { Close(); }

bool TqorHostChannel::Enqueue(std::string ptBytes) {
  std::lock_guard lLock(ccLock);
  if (cbClosed || clQueued + ptBytes.size() > clQueueLimit) return false;
  clQueued += ptBytes.size();
  ccQueue.push_back(std::move(ptBytes));
  ccChanged.notify_all();
  return true;
}

void TqorHostChannel::Answer(const TqorCommandPtr& pcCommand) {
  pcCommand->SetIsAnswer(true);
  Enqueue(CommandWireBytes(*pcCommand));
}

TqorHostChannel::TqorRequestResult TqorHostChannel::Request(const TqorCommandPtr& pcCommand) {
  if (OnIoThread()) return rrWrongThread;
  {
    std::lock_guard lLock(ccLock);
    if (cbClosed) return rrGone;
    ++clUsers;
  }
  const TqorLease lLease{*this};
  ccEndpoint.ResultList().AddCommand(pcCommand);
  if (!Enqueue(CommandWireBytes(*pcCommand))) {
    ccEndpoint.ResultList().Remove(*pcCommand);
    return rrGone;
  }
  if (ccEndpoint.ResultList().WaitFor(*pcCommand, iwmWaitFor, nullptr)) return rrAnswered;
  std::lock_guard lLock(ccLock);
  return cbClosed ? rrGone : rrNoAnswer;
}

void TqorHostChannel::Close() {
  std::lock_guard lCloseLock(ccCloseLock);
  {
    std::lock_guard lLock(ccLock);
    if (cbClosed) return;
    cbClosed = true;
    ccQueue.clear();
    clQueued = 0;
    ccChanged.notify_all();
  }
  ccWriter.join();
  // Waiters whose entry is gone stop waiting. A request may register after a
  // clearing, so clear until none is left.
  std::unique_lock lLock(ccLock);
  while (clUsers > 0) {
    lLock.unlock();
    ccEndpoint.ResultList().Clear();
    lLock.lock();
    ccChanged.wait_for(lLock, 10ms, [&] { return clUsers == 0; });
  }
}

void TqorHostChannel::WriterLoop() {
  std::unique_lock lLock(ccLock);
  while (true) {
    ccChanged.wait(lLock, [&] { return cbClosed || !ccQueue.empty(); });
    if (cbClosed) return;
    std::string lBytes = std::move(ccQueue.front());
    ccQueue.pop_front();
    clQueued -= lBytes.size();
    lLock.unlock();
    // The out-queue takes a command whole or, while it is full, not at all;
    // the I/O thread drains it to the client meanwhile.
    while (!lBytes.empty() && ccEndpoint.WriteRaw(lBytes) <= 0) {
      lLock.lock();
      const bool lClosed = ccChanged.wait_for(lLock, 2ms, [&] { return cbClosed; });
      lLock.unlock();
      if (lClosed) break;
    }
    lLock.lock();
  }
}
