#pragma once
// The two kinds of channel a session connection carries, each driven by the
// connection's I/O thread without ever blocking it:
// - TqorForwardPump moves bytes between an SSH channel and a TCP socket;
// - TqorProtocolChannel feeds a protocol endpoint and drains its out-queue.
//
// Back-pressure: a pump holds at most one read's worth of bytes per direction
// and reads the next only when those are gone. What it does not read stays in
// libssh's channel buffer, so libssh does not widen the window and the client
// has to wait; what it does not read from a socket stays in the kernel, so the
// sender there has to wait. Nothing grows without bound when one side is slow.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "qorByteBuffer.h"
#include "qorProtocolServer.h"
#include "qorSessionServer.h"
#include "qorSshServerHandles.h"

// What a channel needs of the connection that holds it.
class TqorChannelOwner {
 public:
  virtual void ChannelLog(std::string_view ptEvent, std::string_view ptDetail) = 0;

 protected:
  ~TqorChannelOwner() = default;
};

// Bytes a protocol endpoint has written and the I/O thread has not yet put on
// the channel. Shared by the endpoint's write function and the channel, so
// that a write from another thread never touches libssh.
//
// A piece is taken whole or not at all. A writer that hands over a whole
// command in one piece (CommandWireBytes) therefore never has it split, and
// the bytes of another thread's command cannot land in its middle.
class TqorProtocolOutbox {
 public:
  // Writers other than the I/O thread find the queue full at this size and
  // are retried by the command's send loop; below it their piece is taken
  // whole, so the queue holds at most this plus one piece.
  static constexpr std::size_t clLimit = 1024 * 1024;

  TqorProtocolOutbox(std::thread::id pcIoThread, std::shared_ptr<TqorWakeSignal> pcWake)
      : ccIoThread(pcIoThread), ccWake(std::move(pcWake)) {}

  // The endpoint's write function: the number of bytes taken. The I/O thread
  // is never refused (it is the one that drains the queue, so refusing it
  // would stall its own send loop); its reading stops instead while the queue
  // is above the limit. After Close every write is taken and dropped.
  int Write(const std::uint8_t* ppData, int plSize);
  std::size_t Pending() const;
  // A copy of up to plMax bytes at the front.
  std::string Peek(std::size_t plMax) const;
  void Consume(std::size_t plCount);
  void Close();

 private:
  mutable std::mutex ccLock;  // "outbox lock": the queue and the closed flag
  TqorByteBuffer ccQueue;
  bool cbClosed = false;
  const std::thread::id ccIoThread;
  const std::shared_ptr<TqorWakeSignal> ccWake;
};

// The bytes of pcCommand as they go on the wire, for writing in one piece.
// The command's own buffer is empty afterwards.
std::string CommandWireBytes(TqorBaseProtocolCommand& pcCommand);

// Follows command boundaries in the bytes handed to an endpoint, only to see
// each header's parameter size before the endpoint starts buffering it.
class TqorFrameGuard {
 public:
  explicit TqorFrameGuard(std::int64_t plMaxParamBytes) : clMaxParamBytes(plMaxParamBytes) {}
  // False once a header announces more than the limit.
  bool Feed(const std::uint8_t* ppData, std::size_t plCount);

 private:
  std::int64_t clMaxParamBytes;
  std::uint8_t caHeader[14] = {};
  std::size_t clHeaderFill = 0;
  std::int64_t clSkip = 0;
};

class TqorForwardPump {
 public:
  // A channel the client opened (direct-tcpip) and the socket connected for it.
  TqorForwardPump(TqorSshChannel pcChannel, TqorFd pcSocket, std::string ptLabel);
  // A connection accepted on a remote-forward listener, whose forwarded-tcpip
  // channel towards the client is still to be opened.
  static std::unique_ptr<TqorForwardPump> Reverse(TqorSshChannel pcChannel, TqorFd pcSocket,
                                                  std::string ptListenAddress, int plListenPort,
                                                  std::string ptOriginHost, int plOriginPort);
  TqorForwardPump(const TqorForwardPump&) = delete;
  TqorForwardPump& operator=(const TqorForwardPump&) = delete;

  // Moves what can move now. Sets pbBusy when it stopped at its per-pass
  // budget with more to do. False once the pump has ended.
  bool Service(bool& pbBusy);
  // Watches the socket for what the pump is ready to do next.
  void Watch(ssh_event pcEvent);
  // Bytes each way and why the pump ended.
  std::string Summary() const;

 private:
  void ChannelToSocket(bool& pbBusy);
  void SocketToChannel(bool& pbBusy);
  void Finish(std::string ptReason);

  static constexpr std::size_t clPassBudget = 1024 * 1024;
  static constexpr auto clOpenTimeout = std::chrono::seconds(15);

  // Destroyed bottom-up: the watch before the socket it names, the socket
  // before the channel.
  TqorSshChannel ccChannel;
  TqorFd ccSocket;
  TqorEventFdLink ccWatch;
  std::string ctLabel;
  TqorByteBuffer ccToSocket;   // read from the channel, not yet sent
  TqorByteBuffer ccToChannel;  // received from the socket, not yet written
  bool cbOpening = false;
  std::string ctListenAddress;
  int clListenPort = 0;
  std::string ctOriginHost;
  int clOriginPort = 0;
  std::chrono::steady_clock::time_point cdtOpenDeadline;
  bool cbChannelEof = false;  // the client's side is read to the end
  bool cbSocketShut = false;  // and that end was passed on to the socket
  bool cbSocketEof = false;   // the socket's side is read to the end
  bool cbChannelEofSent = false;
  bool cbDone = false;
  std::string ctEndReason;
  std::uint64_t clBytesToSocket = 0;
  std::uint64_t clBytesToChannel = 0;
};

class TqorProtocolChannel {
 public:
  TqorProtocolChannel(TqorSshChannel pcChannel, std::shared_ptr<TqorWakeSignal> pcWake,
                      const TqorSessionServerOptions& pcOptions, TqorChannelOwner& pcOwner);
  ~TqorProtocolChannel();
  TqorProtocolChannel(const TqorProtocolChannel&) = delete;
  TqorProtocolChannel& operator=(const TqorProtocolChannel&) = delete;

  TqorProtocolServerEndpoint& Endpoint() { return *ccEndpoint; }
  // Lets pcHook install its own handling, then takes command 100 for itself.
  void Attach(const std::function<void(TqorProtocolServerEndpoint&)>& pcHook);
  // Reads and dispatches what arrived, writes what is queued. False once the
  // channel has ended.
  bool Service(bool& pbBusy);
  // From now on writes are dropped.
  void Close();
  const std::string& EndReason() const { return ctEndReason; }

 private:
  void Read(bool& pbBusy);
  void Flush();
  void AnswerChallenge(TqorProtocolServerEndpoint& pcSender, const TqorCommandPtr& pcCommand);

  static constexpr std::size_t clPassBudget = 1024 * 1024;

  TqorSshChannel ccChannel;
  std::shared_ptr<TqorProtocolOutbox> ccOutbox;
  std::shared_ptr<TqorProtocolServerEndpoint> ccEndpoint;
  const TqorSessionServerOptions& ccOptions;
  TqorChannelOwner& ccOwner;
  TqorFrameGuard ccGuard;
  bool cbPeerEof = false;
  bool cbClosing = false;
  std::string ctEndReason;
};
