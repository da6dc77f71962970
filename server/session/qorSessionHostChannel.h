#pragma once
// One protocol channel as the session host sees it, and the only way threads
// other than the connection's I/O thread reach its endpoint.
//
// Writing: the endpoint's own Send puts a command out in pieces, and were two
// threads to send at once, their pieces would mix on the wire. So every
// command of the host (the answers the I/O thread gives and the requests
// other threads send) goes through one writer thread per channel, each
// command in one piece, which the channel's out-queue takes whole. The writer
// is never the I/O thread, so it may wait for room while the I/O thread
// drains the queue. The server's own answer to the challenge is one piece
// too, so it cannot land inside one of ours.
//
// Lifetime: the endpoint is destroyed right after the server reports the
// channel closed. Close, called then on the I/O thread, refuses new requests,
// ends those still waiting for an answer and returns only when no other
// thread uses the endpoint any more.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "qorProtocolServer.h"
#include "qorProtocolTypes.h"

class TqorHostChannel {
 public:
  enum TqorRequestResult {
    rrAnswered,     // the answer's parameters are in the command now
    rrNoAnswer,     // none within the command's timeout
    rrGone,         // the channel closed, or requests were cancelled
    rrWrongThread,  // called on the channel's I/O thread, where no answer can be read
  };

  // On the I/O thread, as the channel opens.
  explicit TqorHostChannel(TqorProtocolServerEndpoint& pcEndpoint);
  ~TqorHostChannel();  // Close
  TqorHostChannel(const TqorHostChannel&) = delete;
  TqorHostChannel& operator=(const TqorHostChannel&) = delete;

  // I/O thread: sends pcCommand back as its answer.
  void Answer(const TqorCommandPtr& pcCommand);
  // Any other thread: sends pcCommand (its timeout set, positive) and waits
  // for the answer.
  TqorRequestResult Request(const TqorCommandPtr& pcCommand);
  bool OnIoThread() const { return std::this_thread::get_id() == ccIoThread; }
  // On the I/O thread when the channel is gone, or on any thread when the
  // host stops: from then on nothing more is written, requests are refused
  // and those waiting return rrGone. Idempotent.
  void Close();

 private:
  struct TqorLease;
  bool Enqueue(std::string ptBytes);
  void WriterLoop();

  // Bytes of commands waiting for the writer beyond this are dropped whole: a
  // client that sends requests without reading the answers cannot make the
  // server hold them without end.
  static constexpr std::size_t clQueueLimit = 32 * 1024 * 1024;

  TqorProtocolServerEndpoint& ccEndpoint;
  const std::thread::id ccIoThread;
  std::mutex ccCloseLock;  // one Close at a time; taken before ccLock
  std::mutex ccLock;  // the fields below
  std::condition_variable ccChanged;
  bool cbClosed = false;
  int clUsers = 0;  // threads inside Request
  std::deque<std::string> ccQueue;
  std::size_t clQueued = 0;
  std::thread ccWriter;  // last: starts when everything above exists
};
