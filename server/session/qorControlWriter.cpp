/*
 * Keeps a queue of newline-terminated lines under ccLock, and a thread that waits on ccChanged and
 * writes one line at a time without holding the lock. Post fills the queue; Finish lets the thread
 * end once the queue is empty; Stop ends it at once and joins. cbEnded marks that the thread has
 * left, and the queue is cleared at that point.
 */
#include "qorControlWriter.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

TqorControlWriter::TqorControlWriter(int plSocket, int plStopFd)
    : clSocket(plSocket), clStopFd(plStopFd), ccThread([this] { Run(); }) {}

TqorControlWriter::~TqorControlWriter() { Stop(); }

void TqorControlWriter::Post(const std::string& ptLine) {
  std::lock_guard lLock(ccLock);
  // After any of these flags nothing more is queued, so a finished or cut-off client gets no
  // further lines.
  if (cbEnded || cbFinish || cbStop) return;
  // Queued bytes include each added '\n'. With clQueued at the limit minus 10, a 9-byte line fits
  // exactly; a 10-byte one goes 1 over and cuts the client off.
  if (clQueued + ptLine.size() + 1 > clQueueLimit) {
    // The reader sees its end of input at once and the client goes.
    ::shutdown(clSocket, SHUT_RDWR);
    cbStop = true;
    ccChanged.notify_all();
    return;
  }
  ccQueue.push_back(ptLine + "\n");
  clQueued += ccQueue.back().size();
  ccChanged.notify_all();
}

void TqorControlWriter::Finish() {
  std::lock_guard lLock(ccLock);
  cbFinish = true;
  ccChanged.notify_all();
}

void TqorControlWriter::Stop() {
  {
    std::lock_guard lLock(ccLock);
    cbStop = true;
    ccChanged.notify_all();
  }
  if (ccThread.joinable()) ccThread.join();
}

bool TqorControlWriter::Ended() const {
  std::lock_guard lLock(ccLock);
  return cbEnded;
}

bool TqorControlWriter::WriteAll(const std::string& ptBytes) {
  std::size_t lDone = 0;
  while (lDone < ptBytes.size()) {
    const ssize_t lSent = ::send(clSocket, ptBytes.data() + lDone, ptBytes.size() - lDone, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (lSent > 0) {
      lDone += static_cast<std::size_t>(lSent);
      continue;
    }
    if (lSent < 0 && errno == EINTR) continue;
    if (lSent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Full: wait for room, for the stop signal, or look again whether Stop was
    // called (it cannot wake a poll).
    pollfd laWatch[2] = {{clSocket, POLLOUT, 0}, {clStopFd, POLLIN, 0}};
    // The 100 ms timeout lets a blocked write see cbStop, which Stop sets without touching any
    // descriptor.
    if (::poll(laWatch, 2, 100) < 0 && errno != EINTR) return false;
    if (laWatch[1].revents != 0) return false;
    std::lock_guard lLock(ccLock);
    if (cbStop) return false;
  }
  return true;
}

void TqorControlWriter::Run() {
  std::unique_lock lLock(ccLock);
  while (true) {
    ccChanged.wait(lLock, [&] { return cbStop || cbFinish || !ccQueue.empty(); });
    // Finish with an empty queue ends the loop normally; cbStop ends it even with lines still
    // queued, and Run then discards them.
    if (cbStop || ccQueue.empty()) break;
    std::string lLine = std::move(ccQueue.front());
    ccQueue.pop_front();
    clQueued -= lLine.size();
    // Unlocking during the write lets Post keep queuing while a slow client holds this thread.
    lLock.unlock();
    const bool lWritten = WriteAll(lLine);
    lLock.lock();
    if (!lWritten) break;
  }
  cbEnded = true;
  ccQueue.clear();
  clQueued = 0;
}
