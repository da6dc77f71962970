#pragma once
// The RAIL static channel of one connection: opened once the client is
// active, read whenever its event is set, and the server's two messages
// (handshake, exec result) written on it. What the client sends is decoded
// by qorRailPdu and handed to the owner's handler; a malformed message ends
// the session.
//
// Threads: the session's thread only.

#include "qorRailPdu.h"
#include "qorRdpHandles.h"

#include <functional>
#include <string>

class TqorRdpRailChannel {
 public:
  std::function<void(const TqorRailExec&)> chExec;
  std::function<void(const TqorRailSysCommand&)> chSysCommand;

  // pcServer is the connection's channel manager; false when the client did
  // not ask for the channel (not in remote-program mode).
  bool Open(HANDLE pcServer);
  bool IsOpen() const { return ccChannel != nullptr; }
  // Set while a message waits; nullptr before Open.
  HANDLE Event() const { return ccEvent; }
  // Handles every waiting message. False when the channel broke or the
  // client sent something malformed.
  bool Receive();

  bool SendHandshake();
  bool SendExecResult(std::uint16_t plResult, const std::string& ptProgram);
  void Close();

 private:
  bool Write(const std::vector<std::uint8_t>& pcPdu);
  void Dispatch(const TqorRailPdu& pcPdu);

  TqorChannel ccChannel;
  HANDLE ccEvent = nullptr;  // owned by the channel
};
