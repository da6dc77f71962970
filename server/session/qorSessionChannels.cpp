/*
 * Does per-channel work for the SSH session. A TqorProtocolChannel reads protocol bytes from its
 * SSH channel through a TqorFrameGuard that refuses oversized commands and feeds them to a
 * protocol endpoint. Output from the endpoint, which other threads may also produce, collects in a
 * TqorProtocolOutbox and is written back within the channel's window. A TqorForwardPump moves
 * bytes both ways between an SSH channel and a socket, with buffers and per-pass budgets, and
 * passes end of data on in each direction. Its Watch registers the socket with the libssh event
 * only for directions that can make progress, and Service on either object returns false once it
 * has ended.
 */
#include "qorSessionChannels.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include "qorCodePage.h"
#include "qorProtocolCommands.h"
#include "qorProtocolErrors.h"
#include "qorSessionAuth.h"

namespace {

// Readiness is acted on after ssh_event_dopoll returns, never inside it: the
// callbacks of libssh may run nested in any libssh call, where the lists of
// the connection must not change.
int NoteReady(socket_t, int, void*) { return 0; }

std::string ErrnoText(const char* ptWhat) { return std::string(ptWhat) + ": " + std::strerror(errno); }

bool WouldBlock(int plError) { return plError == EAGAIN || plError == EWOULDBLOCK; }

}  // namespace

// ---- TqorProtocolOutbox -----------------------------------------------------

std::string CommandWireBytes(TqorBaseProtocolCommand& pcCommand) {
  pcCommand.Write();
  std::string lBytes(reinterpret_cast<const char*>(pcCommand.Data()), static_cast<std::size_t>(pcCommand.Size()));
  pcCommand.ReadData(nullptr, static_cast<std::size_t>(pcCommand.Size()));
  return lBytes;
}

int TqorProtocolOutbox::Write(const std::uint8_t* ppData, int plSize) {
  // A closed outbox reports everything as taken, so the endpoint sees no back-pressure while its
  // bytes are discarded.
  if (plSize <= 0) return 0;
  const std::size_t lTaken = static_cast<std::size_t>(plSize);
  {
    std::lock_guard lLock(ccLock);
    if (cbClosed) return plSize;
    // Only threads other than the I/O thread are refused (0 written) at clLimit. The I/O thread's
    // writes are always appended, so the queue can exceed clLimit; Service stops reading until it
    // drops below.
    if (std::this_thread::get_id() != ccIoThread && ccQueue.Size() >= clLimit) return 0;
    ccQueue.Append(ppData, lTaken);
  }
  // The I/O thread flushes after every read pass; the others must wake it.
  if (std::this_thread::get_id() != ccIoThread) ccWake->Signal();
  return static_cast<int>(lTaken);
}

std::size_t TqorProtocolOutbox::Pending() const {
  std::lock_guard lLock(ccLock);
  return ccQueue.Size();
}

std::string TqorProtocolOutbox::Peek(std::size_t plMax) const {
  std::lock_guard lLock(ccLock);
  // Copies up to plMax bytes from the front without removing them. Flush then consumes only what
  // the channel accepted.
  return std::string(reinterpret_cast<const char*>(ccQueue.Data()), std::min(plMax, ccQueue.Size()));
}

void TqorProtocolOutbox::Consume(std::size_t plCount) {
  std::lock_guard lLock(ccLock);
  ccQueue.Take(nullptr, std::min(plCount, ccQueue.Size()));
}

void TqorProtocolOutbox::Close() {
  std::lock_guard lLock(ccLock);
  cbClosed = true;
  // Clearing drops bytes not yet written to the channel.
  ccQueue.Clear();
}

// ---- TqorFrameGuard ---------------------------------------------------------

bool TqorFrameGuard::Feed(const std::uint8_t* ppData, std::size_t plCount) {
  // Follows command boundaries across chunks of any size by alternating between filling the fixed
  // header and skipping the parameter bytes it announces. After a header announcing 5 bytes, a
  // 20-byte chunk loses 5 to skipping, and its other 15 start the next header.
  while (plCount > 0) {
    if (clSkip > 0) {
      const std::size_t lStep =
          static_cast<std::size_t>(std::min<std::int64_t>(clSkip, static_cast<std::int64_t>(plCount)));
      clSkip -= static_cast<std::int64_t>(lStep);
      ppData += lStep;
      plCount -= lStep;
      continue;
    }
    const std::size_t lStep = std::min(sizeof caHeader - clHeaderFill, plCount);
    std::memcpy(caHeader + clHeaderFill, ppData, lStep);
    clHeaderFill += lStep;
    ppData += lStep;
    plCount -= lStep;
    if (clHeaderFill == sizeof caHeader) {
      clHeaderFill = 0;
      // Parameter size: int32 little-endian at offset 10; negative counts as 0,
      // as the reader takes it.
      const std::int32_t lSize = static_cast<std::int32_t>(
          static_cast<std::uint32_t>(caHeader[10]) | static_cast<std::uint32_t>(caHeader[11]) << 8 |
          static_cast<std::uint32_t>(caHeader[12]) << 16 | static_cast<std::uint32_t>(caHeader[13]) << 24);
      // A false result leaves the guard mid-stream; Read then closes the channel rather than
      // feeding it again.
      if (lSize > clMaxParamBytes) return false;
      // Bytes 10..13 of 0x10 0x00 0x00 0x00 give 16 bytes to skip. 0xFF 0xFF 0xFF 0xFF give -1,
      // which is skipped as 0.
      clSkip = std::max<std::int32_t>(lSize, 0);
    }
  }
  return true;
}

// ---- TqorForwardPump --------------------------------------------------------

TqorForwardPump::TqorForwardPump(TqorSshChannel pcChannel, TqorFd pcSocket, std::string ptLabel)
    : ccChannel(std::move(pcChannel)), ccSocket(std::move(pcSocket)), ctLabel(std::move(ptLabel)) {}

std::unique_ptr<TqorForwardPump> TqorForwardPump::Reverse(TqorSshChannel pcChannel, TqorFd pcSocket,
                                                          std::string ptListenAddress, int plListenPort,
                                                          std::string ptOriginHost, int plOriginPort) {
  // A reverse pump starts in the opening state with a deadline. Service keeps asking libssh about
  // the open until the client answers or clOpenTimeout passes.
  auto lPump = std::make_unique<TqorForwardPump>(
      std::move(pcChannel), std::move(pcSocket),
      ptOriginHost + ":" + std::to_string(plOriginPort) + " -> remote forward " + std::to_string(plListenPort));
  lPump->cbOpening = true;
  lPump->ctListenAddress = std::move(ptListenAddress);
  lPump->clListenPort = plListenPort;
  lPump->ctOriginHost = std::move(ptOriginHost);
  lPump->clOriginPort = plOriginPort;
  lPump->cdtOpenDeadline = std::chrono::steady_clock::now() + clOpenTimeout;
  return lPump;
}

bool TqorForwardPump::Service(bool& pbBusy) {
  if (cbDone) return false;
  if (cbOpening) {
    // libssh keeps the open pending on the channel; calling again with the
    // same arguments only looks whether the client has answered.
    const int lResult = ssh_channel_open_reverse_forward(ccChannel.get(), ctListenAddress.c_str(), clListenPort,
                                                         ctOriginHost.c_str(), clOriginPort);
    if (lResult == SSH_AGAIN) {
      // The deadline is checked only while the open is pending. Once it passes, Finish sets cbDone
      // and this returns false.
      if (std::chrono::steady_clock::now() >= cdtOpenDeadline) Finish("the client did not open the channel in time");
      return !cbDone;
    }
    if (lResult != SSH_OK) {
      Finish("the client refused the channel");
      return false;
    }
    cbOpening = false;
  }
  // Channel data is moved first; the socket direction is skipped if that step ended the pump.
  ChannelToSocket(pbBusy);
  if (!cbDone) SocketToChannel(pbBusy);
  if (cbDone) return false;

  // The first ending needs a closed channel with everything it sent already delivered to the
  // socket. The second needs end of data from both sides, the socket's write side shut, the
  // socket's data all written to the channel, and EOF sent to the client.
  if (ssh_channel_is_closed(ccChannel.get()) && cbChannelEof && ccToSocket.Empty()) {
    Finish("closed by the client");
  } else if (cbChannelEof && cbSocketShut && cbSocketEof && ccToChannel.Empty() && cbChannelEofSent) {
    Finish("both sides finished");
  }
  return !cbDone;
}

void TqorForwardPump::ChannelToSocket(bool& pbBusy) {
  std::array<char, 32 * 1024> laBuffer;
  // lBudget caps channel reads per pass at clPassBudget. When it runs out, pbBusy tells the caller
  // that this pass stopped early rather than for lack of data.
  std::size_t lBudget = clPassBudget;
  while (!cbDone) {
    if (!ccToSocket.Empty()) {
      // The channel is read only once this buffer is empty, so it never holds more than one 32 KiB
      // read.
      const ssize_t lSent = ::send(ccSocket.Get(), ccToSocket.Data(), ccToSocket.Size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (lSent > 0) {
        ccToSocket.Take(nullptr, static_cast<std::size_t>(lSent));
        clBytesToSocket += static_cast<std::uint64_t>(lSent);
        continue;
      }
      if (lSent < 0 && errno == EINTR) continue;
      if (lSent < 0 && WouldBlock(errno)) break;
      Finish(ErrnoText("sending to the destination failed"));
      return;
    }
    if (cbChannelEof) break;
    if (lBudget == 0) {
      pbBusy = true;
      break;
    }
    const int lRead = ssh_channel_read_nonblocking(ccChannel.get(), laBuffer.data(),
                                                   static_cast<std::uint32_t>(std::min(laBuffer.size(), lBudget)), 0);
    if (lRead > 0) {
      ccToSocket.Append(laBuffer.data(), static_cast<std::size_t>(lRead));
      lBudget -= static_cast<std::size_t>(lRead);
      continue;
    }
    // Zero bytes from a channel that is neither at EOF nor closed just means no data yet. Any
    // other result ends this direction.
    if (lRead == 0 && ssh_channel_is_eof(ccChannel.get()) == 0 && ssh_channel_is_closed(ccChannel.get()) == 0) break;
    cbChannelEof = true;  // end of data, a closed channel or an error: nothing more will come
  }
  // Half-closing passes the channel's end on to the destination while its replies can still flow
  // back.
  if (!cbDone && cbChannelEof && ccToSocket.Empty() && !cbSocketShut) {
    ::shutdown(ccSocket.Get(), SHUT_WR);
    cbSocketShut = true;
  }
}

void TqorForwardPump::SocketToChannel(bool& pbBusy) {
  std::array<char, 32 * 1024> laBuffer;
  std::size_t lBudget = clPassBudget;
  while (!cbDone) {
    if (!ccToChannel.Empty()) {
      if (ssh_channel_is_closed(ccChannel.get()) != 0) {
        // Nobody reads this side any more; what the destination still sends is dropped.
        ccToChannel.Clear();
        // Marking the socket's end stops further receives from it.
        cbSocketEof = true;
        break;
      }
      // Writes are capped at the remote window; with no window left the data waits for a later
      // pass.
      const std::uint32_t lWindow = ssh_channel_window_size(ccChannel.get());
      if (lWindow == 0) break;
      const std::uint32_t lCount = static_cast<std::uint32_t>(std::min<std::size_t>(ccToChannel.Size(), lWindow));
      const int lWritten = ssh_channel_write(ccChannel.get(), ccToChannel.Data(), lCount);
      if (lWritten > 0) {
        ccToChannel.Take(nullptr, static_cast<std::size_t>(lWritten));
        clBytesToChannel += static_cast<std::uint64_t>(lWritten);
        continue;
      }
      // Nothing written is not treated as an error; the buffered bytes stay for a later pass.
      if (lWritten == 0) break;  // the session is busy (key re-exchange); later
      Finish("writing to the channel failed");
      return;
    }
    if (cbSocketEof) break;
    if (lBudget == 0) {
      pbBusy = true;
      break;
    }
    // As in the other direction, the socket is read only when ccToChannel is empty.
    const ssize_t lReceived = ::recv(ccSocket.Get(), laBuffer.data(), std::min(laBuffer.size(), lBudget), MSG_DONTWAIT);
    if (lReceived > 0) {
      ccToChannel.Append(laBuffer.data(), static_cast<std::size_t>(lReceived));
      lBudget -= static_cast<std::size_t>(lReceived);
      continue;
    }
    if (lReceived == 0) {
      cbSocketEof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) break;
    Finish(ErrnoText("receiving from the destination failed"));
    return;
  }
  // EOF goes to the client only after everything received from the socket has been written. The
  // flag is set even when the channel is no longer open, so this runs once.
  if (!cbDone && cbSocketEof && ccToChannel.Empty() && !cbChannelEofSent) {
    if (ssh_channel_is_open(ccChannel.get()) != 0) ssh_channel_send_eof(ccChannel.get());
    cbChannelEofSent = true;
  }
}

void TqorForwardPump::Watch(ssh_event pcEvent) {
  short lWanted = 0;
  // A pump that is opening or done watches nothing. POLLIN is wanted only while nothing waits for
  // the channel, matching SocketToChannel's rule for reading, and POLLOUT only while bytes wait
  // for the socket.
  if (!cbDone && !cbOpening) {
    if (!cbSocketEof && ccToChannel.Empty()) lWanted |= POLLIN;
    if (!ccToSocket.Empty()) lWanted |= POLLOUT;
  }
  // The link is rebuilt only when the wanted events change, not on every pass.
  if (lWanted == ccWatch.Events()) return;
  ccWatch.Reset();
  // Nothing wanted means not watched at all: a hung-up socket reports POLLHUP
  // whatever was asked for, and would wake the loop for ever.
  if (lWanted != 0) ccWatch = TqorEventFdLink(pcEvent, ccSocket.Get(), lWanted, &NoteReady, nullptr);
}

// Only the first reason is kept. The watch is reset before the socket, so the event drops the
// descriptor before it is released.
void TqorForwardPump::Finish(std::string ptReason) {
  if (cbDone) return;
  cbDone = true;
  ctEndReason = std::move(ptReason);
  ccWatch.Reset();
  ccSocket.Reset();
  ccToSocket.Clear();
  ccToChannel.Clear();
}

std::string TqorForwardPump::Summary() const {
  return ctLabel + ": " + std::to_string(clBytesToSocket) + " bytes to the destination, " +
         std::to_string(clBytesToChannel) + " bytes back; " + ctEndReason;
}

// ---- TqorProtocolChannel ----------------------------------------------------

TqorProtocolChannel::TqorProtocolChannel(TqorSshChannel pcChannel, std::shared_ptr<TqorWakeSignal> pcWake,
                                         const TqorSessionServerOptions& pcOptions, TqorChannelOwner& pcOwner)
    : ccChannel(std::move(pcChannel)),
      ccOutbox(std::make_shared<TqorProtocolOutbox>(std::this_thread::get_id(), std::move(pcWake))),
      ccEndpoint(std::make_shared<TqorProtocolServerEndpoint>(
          [lOutbox = ccOutbox](const std::uint8_t* ppData, int plSize) { return lOutbox->Write(ppData, plSize); })),
      ccOptions(pcOptions),
      ccOwner(pcOwner),
      ccGuard(pcOptions.clMaxCommandBytes) {
  // The outbox takes the constructing thread's id as its I/O thread, so the channel must be built
  // on the thread that later calls Service.
  ccEndpoint->OnLog = [this](const std::string& ptLine) { ccOwner.ChannelLog("protocol-log", ptLine); };
}

TqorProtocolChannel::~TqorProtocolChannel() { Close(); }

// The hook may install its own OnCommand, which is then wrapped: ciChallenge is always answered
// here, and every other command goes to the hook's handler.
void TqorProtocolChannel::Attach(const std::function<void(TqorProtocolServerEndpoint&)>& pcHook) {
  if (pcHook) pcHook(*ccEndpoint);
  TqorProtocolServerEndpoint::TqorCommandFn lExtension = std::move(ccEndpoint->OnCommand);
  ccEndpoint->OnCommand = [this, lExtension](TqorProtocolServerEndpoint& pcSender, const TqorCommandPtr& pcCommand) {
    if (pcCommand->Command() == ciChallenge) {
      AnswerChallenge(pcSender, pcCommand);
    } else if (lExtension) {
      lExtension(pcSender, pcCommand);
    }
    // Without a handler a request stays unanswered: the endpoint's default
    // would echo it, and an echo is no answer a client could rely on.
  };
}

void TqorProtocolChannel::Close() {
  // Marks the channel and empties the outbox; Service closes the SSH channel on its next pass.
  cbClosing = true;
  ccOutbox->Close();
}

bool TqorProtocolChannel::Service(bool& pbBusy) {
  if (!ctEndReason.empty()) return false;
  // Flushing before the read makes room in the outbox, and flushing after sends what this read
  // produced in the same pass.
  Flush();
  // Reading pauses while the outbox is at clLimit, which holds back a client that sends faster
  // than it takes answers.
  if (!cbClosing && !cbPeerEof && ccOutbox->Pending() < TqorProtocolOutbox::clLimit) Read(pbBusy);
  Flush();

  if (cbClosing) {
    if (ctEndReason.empty()) ctEndReason = "closed by the server";
  } else if (ssh_channel_is_closed(ccChannel.get()) != 0) {
    ctEndReason = "closed by the client";
  } else if (ssh_channel_is_eof(ccChannel.get()) != 0) {
    // The client has said all it will say; answers already queued still go out.
    cbPeerEof = true;
    // After EOF the channel stays until the outbox is empty, so queued answers go out over later
    // passes.
    if (ccOutbox->Pending() == 0) ctEndReason = "ended by the client";
  }
  if (ctEndReason.empty()) return true;
  Close();
  ssh_channel_close(ccChannel.get());
  return false;
}

void TqorProtocolChannel::Read(bool& pbBusy) {
  std::size_t lBudget = clPassBudget;
  bool lOversized = false;
  // Every byte returned has passed ccGuard first. Once the guard refuses, or the budget runs out,
  // the callback returns 0 for the rest of the pass, and the refused bytes are discarded.
  const TqorProtocolServerEndpoint::TqorReadFn lReader = [&](std::uint8_t* ppData, int plSize) -> int {
    if (lOversized || plSize <= 0) return 0;
    if (lBudget == 0) {
      pbBusy = true;
      return 0;
    }
    const int lRead = ssh_channel_read_nonblocking(
        ccChannel.get(), ppData,
        static_cast<std::uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(plSize), lBudget)), 0);
    if (lRead <= 0) return 0;
    if (!ccGuard.Feed(ppData, static_cast<std::size_t>(lRead))) {
      lOversized = true;
      return 0;
    }
    lBudget -= static_cast<std::size_t>(lRead);
    return lRead;
  };

  // A request whose parameters cannot be read is dropped and the pass ends;
  // the commands behind it are still whole, so further passes dispatch them.
  // A header whose size cannot be believed leaves no way to find the next
  // command, so the channel goes.
  constexpr int clMaxRounds = 64;
  // Only round 0 gets a read function. A round repeats only after a non-stream exception, at most
  // 64 rounds, and pbBusy is set if the last one also throws.
  for (int lRound = 0; lRound < clMaxRounds; ++lRound) {
    try {
      ccEndpoint->ClientRead(lRound == 0 ? lReader : TqorProtocolServerEndpoint::TqorReadFn());
      break;
    } catch (const EqorStreamError& lError) {
      ccOwner.ChannelLog("protocol-error", std::string(lError.what()) + "; closing the channel");
      ctEndReason = "unreadable command stream";
      cbClosing = true;
      return;
    } catch (const std::exception& lError) {
      ccOwner.ChannelLog("protocol-error", std::string(lError.what()) + "; command dropped");
      if (lRound + 1 == clMaxRounds) pbBusy = true;
    }
  }
  // lOversized is set inside the callback and acted on only after ClientRead has returned.
  if (lOversized) {
    ccOwner.ChannelLog("protocol-error", "a command announces more than " +
                                             std::to_string(ccOptions.clMaxCommandBytes) +
                                             " parameter bytes; closing the channel");
    ctEndReason = "command too large";
    cbClosing = true;
  }
}

void TqorProtocolChannel::Flush() {
  constexpr std::size_t clChunk = 64 * 1024;
  while (ccOutbox->Pending() > 0 && ssh_channel_is_open(ccChannel.get()) != 0) {
    const std::uint32_t lWindow = ssh_channel_window_size(ccChannel.get());
    // Each write is capped at 64 KiB and at the remote window. A zero window or a refused write
    // leaves the rest for a later pass.
    if (lWindow == 0) return;
    const std::string lChunk = ccOutbox->Peek(std::min<std::size_t>(clChunk, lWindow));
    const int lWritten = ssh_channel_write(ccChannel.get(), lChunk.data(), static_cast<std::uint32_t>(lChunk.size()));
    if (lWritten <= 0) return;
    // Only the accepted count is consumed, so after a partial write the rest stays at the front.
    ccOutbox->Consume(static_cast<std::size_t>(lWritten));
  }
}

void TqorProtocolChannel::AnswerChallenge(TqorProtocolServerEndpoint& pcSender, const TqorCommandPtr& pcCommand) {
  const std::optional<TqorChallengeRequest> lRequest = ReadChallengeRequest(*pcCommand);
  if (!lRequest) {
    ccOwner.ChannelLog("challenge-malformed", "command 100 without a challenge text; not answered");
    return;
  }
  // Silent mode logs and sends nothing. Wrong mode sends the case-swapped text, and one-param mode
  // leaves out the server version. Every other mode adds the version.
  if (ccOptions.ceChallenge == TqorSessionServerOptions::cmSilent) {
    ccOwner.ChannelLog("challenge-ignored", "silent mode");
    return;
  }
  const std::optional<std::string> lPlain = DecodeChallenge(lRequest->ctCode);
  // A code made with another key pair gets an empty answer, which fails the
  // client's comparison at once instead of after its time-out.
  TqorChallengeAnswer lAnswer{lPlain.value_or(std::string()), std::nullopt};
  if (ccOptions.ceChallenge == TqorSessionServerOptions::cmWrong) lAnswer.ctPlain = MisspelledAnswer(lAnswer.ctPlain);
  if (ccOptions.ceChallenge != TqorSessionServerOptions::cmOneParam) {
    lAnswer.ctServerVersion = TextToAnsi(ccOptions.ctVersion);
  }
  SetChallengeAnswer(*pcCommand, lAnswer);
  // In one piece: a host may be writing its own commands from other threads
  // meanwhile, and the answer must not end up between the pieces of one.
  pcCommand->SetIsAnswer(true);
  pcSender.WriteRaw(CommandWireBytes(*pcCommand));
  // The log tag tells whether the code decoded; the detail is empty only in correct mode.
  ccOwner.ChannelLog(lPlain ? "challenge-answered" : "challenge-undecodable",
                     ccOptions.ceChallenge == TqorSessionServerOptions::cmCorrect ? "" : "misbehaving on purpose");
}
