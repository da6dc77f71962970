#pragma once
// Writes lines to a control client's socket on a thread of its own, so that
// a client that reads slowly holds up nobody else. The queue is bounded: a
// client that stops reading altogether is cut off rather than kept in memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class TqorControlWriter {
 public:
  static constexpr std::size_t clQueueLimit = 8 * 1024 * 1024;

  // plSocket is not owned; plStopFd as for TqorControlReader.
  TqorControlWriter(int plSocket, int plStopFd);
  ~TqorControlWriter();  // Stop
  TqorControlWriter(const TqorControlWriter&) = delete;
  TqorControlWriter& operator=(const TqorControlWriter&) = delete;

  // Queues one line (the line break is added). Past the limit the client is
  // cut off: its socket is shut down and nothing more is written.
  void Post(const std::string& ptLine);
  // Writes what is queued, then ends.
  void Finish();
  void Stop();
  bool Ended() const;

 private:
  void Run();
  bool WriteAll(const std::string& ptBytes);

  const int clSocket;
  const int clStopFd;
  mutable std::mutex ccLock;
  std::condition_variable ccChanged;
  std::deque<std::string> ccQueue;
  std::size_t clQueued = 0;
  bool cbFinish = false;
  bool cbStop = false;
  bool cbEnded = false;
  std::thread ccThread;  // last: starts when everything above exists
};
